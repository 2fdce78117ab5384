/*
 * Parses command-line words into a command name and a map from each flag name to every value
 * given, in order. Get reads the last value and All the whole list.
 */
#include "tools/platform_sim/options.h"

#include <fmt/format.h>

#include <algorithm>

namespace platform_sim {

std::string Flags::Get(const std::string& name, const std::string& fallback) const {
  auto it = values.find(name);
  // A flag given as "--x=" stores an empty string, and Get returns that string rather than the
  // fallback.
  return it == values.end() || it->second.empty() ? fallback : it->second.back();
}

std::vector<std::string> Flags::All(const std::string& name) const {
  auto it = values.find(name);
  return it == values.end() ? std::vector<std::string>{} : it->second;
}

common::Result<Flags> ParseFlags(const std::vector<std::string>& args,
                                 const std::vector<std::string>& known) {
  Flags flags;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A word shorter than two characters, such as "-", or one not starting with a dash is the
    // command; a second such word is an error.
    if (a.size() < 2 || a[0] != '-') {
      if (!flags.command.empty()) return common::Error(fmt::format("unexpected argument {:?}", a));
      flags.command = a;
      continue;
    }
    // For example, {"--host=a", "-host", "b"} gives host = [a, b]. Without '=', the next word is
    // taken as the value even if it starts with a dash.
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return common::Error(fmt::format("flag --{} needs a value", name));
    }
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      return common::Error(fmt::format("unknown flag --{}", name));
    }
    flags.values[name].push_back(value);
  }
  if (flags.command.empty()) flags.command = "serve";
  return flags;
}

}  // namespace platform_sim
