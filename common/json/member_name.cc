/*
 * Folds JSON member names for case-insensitive matching. NextFolded reads one letter at a time,
 * lowering ASCII capitals and turning the two multi-byte sequences marked below into single ASCII
 * letters; every other byte passes through unchanged, and both public functions walk names through
 * it.
 */
#include "common/json/member_name.h"

namespace common::json {
namespace {

// The folded letter at `i`, advancing `i` past the bytes it took.
char NextFolded(std::string_view name, std::size_t& i) {
  if (name.compare(i, 2, "\xc5\xbf") == 0) {  // U+017F
    i += 2;
    return 's';
  }
  if (name.compare(i, 3, "\xe2\x84\xaa") == 0) {  // U+212A
    i += 3;
    return 'k';
  }
  const char c = name[i++];
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string FoldMemberName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) out.push_back(NextFolded(name, i));
  return out;
}

bool SameMemberName(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (NextFolded(a, i) != NextFolded(b, j)) return false;
  }
  // Either name may run out first. This check makes a name that folds to a prefix of the other a
  // mismatch, so "ab" against "ABc" stops with j at 2 of 3 and gives false.
  return i == a.size() && j == b.size();
}

}  // namespace common::json
