#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace ferrow {

// AgentData: what the deployment endpoint answers, ready to be written.
struct AgentFiles {
  std::string cafilePem;
  std::string clientCrt;
  std::string clientKey;
  std::string configJson;  // re-encoded, see EncodeIndented
};

// Decodes the answer. All four members must be there: the three PEM texts as non-empty strings
// and "config.json" as an object; anything less (or no JSON object at all) is status 11
// ("Unable to format and parse json"), so that a partial answer never replaces a host's files.
common::Result<AgentFiles> DecodeAgentFiles(std::string_view body);

}  // namespace ferrow
