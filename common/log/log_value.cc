#include "common/log/log_value.h"

#include "common/text/go_format.h"
#include "common/text/utf8.h"

namespace common::log {
namespace {

// C0 controls and DEL, C1 controls, and the Unicode line and paragraph separators that some
// viewers break lines at.
bool HasControl(std::string_view value) {
  std::size_t pos = 0;
  while (pos < value.size()) {
    auto [rune, size] = common::text::DecodeRune(value.substr(pos));
    if (rune < 0x20 || rune == 0x7f || (rune >= 0x80 && rune < 0xa0) || rune == 0x2028 ||
        rune == 0x2029) {
      return true;
    }
    pos += size;
  }
  return false;
}

}  // namespace

std::string LogValue(std::string_view value) {
  return HasControl(value) ? common::text::Quote(value) : std::string(value);
}

}  // namespace common::log
