#include "common/cli/flag_set.h"

#include <algorithm>

namespace common::cli {
namespace {

const FlagDef* Find(const std::vector<FlagDef>& defs, std::string_view name) {
  for (const auto& s : defs) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

bool ParseBool(std::string_view v, bool& out) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (v == t) return out = true, true;
  }
  for (const char* f : kFalse) {
    if (v == f) return out = false, true;
  }
  return false;
}

FlagParse Failed(FlagParse p, std::string why) {
  p.outcome = FlagParse::Outcome::kError;
  p.error = std::move(why);
  return p;
}

}  // namespace

std::string FlagParse::Text(const std::string& name) const {
  auto it = texts.find(name);
  return it == texts.end() ? std::string() : it->second;
}

bool FlagParse::Flag(const std::string& name) const {
  auto it = flags.find(name);
  return it != flags.end() && it->second;
}

FlagParse ParseFlags(const std::vector<FlagDef>& defs, const std::vector<std::string>& args) {
  FlagParse p;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    std::size_t dashes = (a[1] == '-') ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {
      ++i;
      break;
    }
    std::string_view body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return Failed(std::move(p), "bad flag syntax: " + std::string(a));
    }
    std::string name(body.substr(0, body.find('=')));
    const bool hasValue = body.find('=') != std::string_view::npos;
    std::string value = hasValue ? std::string(body.substr(body.find('=') + 1)) : std::string();
    const FlagDef* def = Find(defs, name);
    if (def == nullptr) {
      if (name == "h" || name == "help") {
        p.outcome = FlagParse::Outcome::kHelp;
        return p;
      }
      return Failed(std::move(p), "flag provided but not defined: -" + name);
    }
    if (def->isBool) {
      bool b = true;
      if (hasValue && !ParseBool(value, b)) {
        return Failed(std::move(p),
                      "invalid boolean value \"" + value + "\" for -" + name + ": parse error");
      }
      p.flags[name] = b;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return Failed(std::move(p), "flag needs an argument: -" + name);
      value = args[++i];
    }
    p.texts[name] = value;
  }
  p.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return p;
}

std::string Usage(std::string_view program, std::vector<FlagDef> defs) {
  std::sort(defs.begin(), defs.end(),
            [](const FlagDef& a, const FlagDef& b) { return a.name < b.name; });
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const auto& s : defs) {
    out += "  -" + s.name;
    if (!s.isBool) out += " string";
    out += (s.isBool && s.name.size() == 1) ? "\t" : "\n    \t";
    out += s.help + "\n";
  }
  return out;
}

}  // namespace common::cli
