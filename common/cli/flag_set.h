#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace common::cli {

// One command-line option of a tool: a flag (true when present) or an option taking a text.
struct FlagDef {
  std::string name;
  bool isBool = false;
  std::string help;
};

// What a command line asked for. Options take one or two dashes ("-name", "--name"), a value as
// the next argument or after "=" ("-name=value"); flags may be written "-name=false". Parsing
// stops at the first argument that is no option, or after "--".
struct FlagParse {
  enum class Outcome { kOk, kHelp, kError };
  Outcome outcome = Outcome::kOk;
  std::string error;  // kError: the reason, e.g. "flag provided but not defined: -x"
  std::map<std::string, std::string> texts;
  std::map<std::string, bool> flags;
  std::vector<std::string> rest;

  // The option's value; empty when absent.
  std::string Text(const std::string& name) const;
  bool Flag(const std::string& name) const;
};

// "-h" and "-help" ask for the option list unless an option of that name exists.
FlagParse ParseFlags(const std::vector<FlagDef>& defs, const std::vector<std::string>& args);

// "Usage of <program>:" followed by each option, sorted by name, with its help text.
std::string Usage(std::string_view program, std::vector<FlagDef> defs);

}  // namespace common::cli
