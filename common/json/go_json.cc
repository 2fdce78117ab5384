#include "common/json/go_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "common/json/member_name.h"
#include "common/text/utf8.h"

namespace common::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Go's float64 text: the shortest digits that read back as `f`, laid out as %f for
// 1e-6 <= |f| < 1e21 and as %e otherwise, with a one-digit negative exponent kept short (1e-7).
void AppendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  char buf[64];
  auto end = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific).ptr;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  double a = std::fabs(f);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string s(sci);
    std::size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    out += s;
    return;
  }
  // Lay the shortest digits out in fixed notation ourselves: std::to_chars in fixed notation may
  // print more digits than the shortest round-trip form for large values.
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  auto int_len = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
  } else {
    out.append(digits, 0, int_len);
    out.push_back('.');
    out.append(digits, int_len);
  }
}

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      s.remove_prefix(1);
      continue;
    }
    auto [r, size] = text::DecodeRune(s);
    if (r == text::kRuneError && size == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      // Valid JSON but line breaks to JavaScript.
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(0, size));
    }
    s.remove_prefix(size);
  }
  out.push_back('"');
}

// Writes values with an explicit stack rather than by recursion: decoded input may nest as deep
// as the parser allows, and a thread's stack must not be what bounds it.
class Encoder final {
 public:
  Encoder(std::string& out, std::string_view prefix, std::string_view indent, bool pretty)
      : out_(out), prefix_(prefix), indent_(indent), pretty_(pretty) {}

  void Encode(const Json& root) {
    struct Frame {
      const Json* container;
      Json::const_iterator next;
      bool first;
    };
    std::vector<Frame> stack;
    auto start = [this, &stack](const Json& v) {
      if (v.is_array() || v.is_object()) {
        out_.push_back(v.is_array() ? '[' : '{');
        stack.push_back({&v, v.cbegin(), true});
      } else {
        Scalar(v);
      }
    };
    start(root);
    while (!stack.empty()) {
      Frame& top = stack.back();
      const int depth = static_cast<int>(stack.size()) - 1;
      const bool isArray = top.container->is_array();
      if (top.next == top.container->cend()) {
        if (!top.first) Newline(depth);
        out_.push_back(isArray ? ']' : '}');
        stack.pop_back();
        continue;
      }
      if (!top.first) out_.push_back(',');
      top.first = false;
      Newline(depth + 1);
      auto item = top.next++;
      if (!isArray) {
        AppendString(out_, item.key());
        out_ += pretty_ ? ": " : ":";
      }
      start(*item);  // may grow the stack: `top` is not used after this
    }
  }

 private:
  void Scalar(const Json& v) {
    using T = Json::value_t;
    switch (v.type()) {
      case T::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        break;
      case T::number_integer:
        out_ += std::to_string(v.get<std::int64_t>());
        break;
      case T::number_unsigned:
        out_ += std::to_string(v.get<std::uint64_t>());
        break;
      case T::number_float:
        AppendFloat(out_, v.get<double>());
        break;
      case T::string:
        AppendString(out_, v.get_ref<const std::string&>());
        break;
      default:
        out_ += "null";
    }
  }

  void Newline(int depth) {
    if (!pretty_) return;
    out_.push_back('\n');
    out_ += prefix_;
    for (int i = 0; i < depth; ++i) out_ += indent_;
  }

  std::string& out_;
  std::string_view prefix_;
  std::string_view indent_;
  bool pretty_;
};

// Whether arrays and objects in `text` nest deeper than `limit`. Brackets inside strings do not
// count; the text need not be valid JSON (the parser judges that).
bool NestsDeeperThan(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at the start of `s`, or -1.
int EscapedUnit(std::string_view s) {
  if (s.size() < 6 || s[0] != '\\' || s[1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = 2; i < 6; ++i) {
    int digit = HexValue(s[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool IsHighSurrogate(int unit) { return unit >= 0xD800 && unit < 0xDC00; }
bool IsSurrogate(int unit) { return unit >= 0xD800 && unit < 0xE000; }

// Go's decoder reads each byte of invalid UTF-8 in a string, and each surrogate escape that is
// not half of a pair, as U+FFFD; the parser below refuses both. Returns the text with those
// replaced, or nullopt when it has none. Outside strings nothing changes (the parser refuses any
// such byte there, as Go does).
std::optional<std::string> WithGoReplacements(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  bool changed = false;
  auto replace = [&](std::size_t at, std::size_t length, std::string_view with) {
    out.append(text, copied, at - copied);
    out += with;
    copied = at + length;
    changed = true;
  };
  bool inString = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!inString) {
      inString = c == '"';
      ++i;
    } else if (c == '"') {
      inString = false;
      ++i;
    } else if (c == '\\') {
      const int unit = EscapedUnit(text.substr(i));
      if (!IsSurrogate(unit)) {
        i += 2;  // any other escape: the parser judges it
      } else if (IsHighSurrogate(unit) && EscapedUnit(text.substr(i + 6)) >= 0xDC00 &&
                 EscapedUnit(text.substr(i + 6)) < 0xE000) {
        i += 12;
      } else {
        replace(i, 6, "\\ufffd");
        i += 6;
      }
    } else if (c >= 0x80) {
      auto [rune, size] = text::DecodeRune(text.substr(i));
      if (rune == text::kRuneError && size == 1) replace(i, 1, "\xEF\xBF\xBD");
      i += size;
    } else {
      ++i;
    }
  }
  if (!changed) return std::nullopt;
  out.append(text, copied);
  return out;
}

}  // namespace

std::string Marshal(const Json& v) {
  std::string out;
  Encoder(out, "", "", false).Encode(v);
  return out;
}

std::string MarshalIndent(const Json& v, std::string_view prefix, std::string_view indent) {
  std::string out;
  Encoder(out, prefix, indent, true).Encode(v);
  return out;
}

Json SortKeys(const Json& v) {
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(SortKeys(item));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<const std::string*> keys;
  for (const auto& [key, value] : v.items()) keys.push_back(&key);
  // std::string compares bytes as unsigned values, which is Go's string order.
  std::sort(keys.begin(), keys.end(), [](const auto* a, const auto* b) { return *a < *b; });
  Json out = Json::object();
  for (const auto* key : keys) out[*key] = SortKeys(v.at(*key));
  return out;
}

Result<Json> Parse(std::string_view text) {
  if (NestsDeeperThan(text, kMaxNestingDepth)) return Error("invalid JSON: exceeded max depth");
  // The parser takes a NUL byte for the end of the text and skips a leading byte order mark; Go
  // refuses both.
  if (text.find('\0') != std::string_view::npos) {
    return Error("invalid JSON: invalid character '\\x00' in the text");
  }
  if (text.starts_with("\xEF\xBB\xBF")) {
    return Error("invalid JSON: invalid character '\u00ef' looking for beginning of value");
  }
  std::optional<std::string> replaced = WithGoReplacements(text);
  if (replaced) text = *replaced;
  // Go refuses a number beyond float64's range; the parser would make it an infinity.
  bool outOfRange = false;
  auto noteRange = [&outOfRange](int, Json::parse_event_t event, Json& value) {
    if (event == Json::parse_event_t::value && value.is_number_float() &&
        !std::isfinite(value.get<double>())) {
      outOfRange = true;
    }
    return true;
  };
  try {
    Json parsed = Json::parse(text.begin(), text.end(), noteRange);
    if (outOfRange) return Error("invalid JSON: number out of the range of float64");
    return parsed;
  } catch (const Json::exception& e) {
    std::string_view what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto pos = what.find("] "); what.starts_with('[') && pos != std::string_view::npos) {
      what.remove_prefix(pos + 2);
    }
    return Error("invalid JSON: " + std::string(what));
  }
}

const Json* FindMember(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const Json* found = nullptr;
  for (const auto& [key, value] : obj.items()) {
    if (!SameMemberName(key, name)) continue;
    if (found == nullptr || !value.is_null()) found = &value;
  }
  return found;
}

std::optional<std::string> StringMember(const Json& obj, std::string_view name) {
  const Json* m = FindMember(obj, name);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::optional<std::int64_t> IntMember(const Json& obj, std::string_view name) {
  const Json* m = FindMember(obj, name);
  if (m == nullptr) return std::nullopt;
  if (m->is_number_unsigned()) {
    auto u = m->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (m->is_number_integer()) return m->get<std::int64_t>();
  return std::nullopt;
}

std::string_view KindName(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

Error FieldTypeError(const Json& v, std::string_view field, std::string_view type) {
  return Error("json: cannot unmarshal " + std::string(KindName(v)) + " into field " +
               std::string(field) + " of type " + std::string(type));
}

Status ReadString(const Json& obj, std::string_view name, std::string& out) {
  const Json* m = FindMember(obj, name);
  if (m == nullptr || m->is_null()) return Status::Ok();
  if (!m->is_string()) return FieldTypeError(*m, name, "string");
  out = m->get<std::string>();
  return Status::Ok();
}

Status ReadBool(const Json& obj, std::string_view name, bool& out) {
  const Json* m = FindMember(obj, name);
  if (m == nullptr || m->is_null()) return Status::Ok();
  if (!m->is_boolean()) return FieldTypeError(*m, name, "bool");
  out = m->get<bool>();
  return Status::Ok();
}

Status ReadInt(const Json& obj, std::string_view name, std::int64_t& out, std::string_view type) {
  const Json* m = FindMember(obj, name);
  if (m == nullptr || m->is_null()) return Status::Ok();
  auto v = IntMember(obj, name);
  if (!v) return FieldTypeError(*m, name, type);
  out = *v;
  return Status::Ok();
}

}  // namespace common::json
