#pragma once

#include <string_view>

#include "common/error.h"
#include "skelmer/service/service_controller.h"

namespace skelmer {

// How the service is managed, which decides the status command and how its output reads.
enum class ServiceKind { kGeneric, kSystemd, kChkconfig, kLsb };

// Reads a status command's standard output: line ends trimmed from both ends, lower-cased, then
// searched for the kind's texts. Fails with "output does not contain any known status strings %s"
// when none is found. For the lsb kind the stopped texts are tested first, since its running text
// "running" is also part of "not running".
common::Result<ServiceState> ParseServiceStatus(ServiceKind kind, std::string_view output);

}  // namespace skelmer
