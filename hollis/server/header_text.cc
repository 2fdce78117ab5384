/*
 * Turns header names and JSON values into the text sent in HTTP headers. A name is checked byte by
 * byte against the token characters before its letters are recased. A number is printed with
 * std::to_chars, in fixed or exponent form depending on the exponent of its shortest digits.
 */
#include "hollis/server/header_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace hollis::server {
namespace {

bool IsHeaderNameByte(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // OR-ing with 0x20 folds ASCII upper case onto lower case, for example 'A' (0x41) to 'a' (0x61),
  // so one range covers both.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string ShortestText(double v, std::chars_format format) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v, format);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

std::string NumberText(double v) {
  // Zero is handled on its own path, which keeps the sign of negative zero.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // The decimal exponent of the shortest digits decides the form.
  std::string scientific = ShortestText(v, std::chars_format::scientific);
  auto e = scientific.find('e');
  int exponent = std::atoi(scientific.c_str() + e + 1);
  // Exponents from -4 through 5 print in fixed form. For example, 123456 is 1.23456e+05 and prints
  // as 123456, while 0.00001 is 1e-05 and stays in exponent form.
  if (exponent < -4 || exponent >= 6) return scientific;
  return ShortestText(v, std::chars_format::fixed);
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsHeaderNameByte(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Only a hyphen makes the next byte upper case, so "a_b" becomes "A_b".
    upper = c == '-';
  }
  return out;
}

std::string HeaderValueText(const common::json::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  // Integers also pass through double; 12345 prints as 12345 in fixed form.
  if (value.is_number()) return NumberText(value.get<double>());
  return common::json::Marshal(value);
}

}  // namespace hollis::server
