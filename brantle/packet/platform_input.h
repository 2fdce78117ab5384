#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace brantle::packet {

// The signed record of a run-script command.
struct Security {
  std::string sha256Checksum;  // hex SHA-256 of the script document
  int64_t expiry = 0;          // seconds since the Unix epoch
  bool operator==(const Security&) const = default;
};

struct Parameters {
  bool disableEncryption = false;
  std::string path;
  std::string content;
  std::string signature;
  Security security;
  int64_t timeoutSeconds = 0;
  int64_t maxCpu = 0;
  int64_t maxMemory = 0;
  bool operator==(const Parameters&) const = default;
};

struct CommandBody {
  std::string cmdType;
  std::string invocationType;
  // The value's bytes exactly as received; nullopt when the member is absent. A JSON null is
  // present and kept as "null".
  std::optional<std::string> commandData;
  Parameters parameters;
};

// The command input document: the body of a beacon response.
struct PlatformInputJson {
  std::string metadata;
  std::string invocationID;
  std::string destination;
  CommandBody command;
};

// Reads a command input document the lenient way: member names match without regard to case,
// unknown members are ignored, absent or null members keep zero values. A value of the wrong type
// or text that is not JSON is an error. A top-level null gives the empty document.
common::Result<PlatformInputJson> ParsePlatformInputJson(std::string_view body);

// True when the document carries nothing to act on (destination, signature and numbers do not
// count).
bool IsEmpty(const PlatformInputJson& input);

// The parameters written back as compact JSON: disableEncryption only when true, path, content
// and signature only when not empty, the rest always.
std::string ParametersToJson(const Parameters& parameters);

}  // namespace brantle::packet
