/*
 * Builds system error text with a lower-case first letter, for path messages.
 */
#include "common/fs/errno_text.h"

#include <cctype>
#include <cstring>

namespace common::fs {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // Casting to unsigned char keeps tolower defined for bytes above 127.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string PathErrorText(std::string_view op, std::string_view path, int err) {
  std::string out(op);
  out += ' ';
  out += path;
  out += ": ";
  out += ErrnoText(err);
  return out;
}

}  // namespace common::fs
