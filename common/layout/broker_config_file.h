#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/layout/broker_paths.h"

namespace common::layout {

// Makes sure brantle_config.json exists, writing the defaults when it does not. An existing file
// is left untouched whatever it holds.
Status CreateConfigFileIfNotExists(const BrokerPaths& paths);

Status WriteDefaultValuesToConfigFile(const std::string& path);

// Writes `values` (an object; its keys come out in byte order) tab-indented, mode 0644.
Status WriteNewValuesAsJson(const std::string& path, const nlohmann::ordered_json& values);

}  // namespace common::layout
