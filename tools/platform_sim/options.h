#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/error.h"

namespace platform_sim {

// Command-line flags: "--name value", "--name=value", one or two dashes. A name may repeat.
struct Flags {
  std::string command;  // first word that is not a flag ("serve" when none)
  std::map<std::string, std::vector<std::string>> values;

  // Last value of `name`, or `fallback`.
  std::string Get(const std::string& name, const std::string& fallback = "") const;
  std::vector<std::string> All(const std::string& name) const;
  bool Has(const std::string& name) const { return values.count(name) != 0; }
};

// Every flag must be in `known`, and each takes a value.
common::Result<Flags> ParseFlags(const std::vector<std::string>& args,
                                 const std::vector<std::string>& known);

}  // namespace platform_sim
