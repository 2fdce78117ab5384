#pragma once

#include <string>
#include <string_view>

namespace common::json {

// A member name as Go's decoder matches it against a record's field names: ASCII letters without
// regard to case, and the two characters outside ASCII whose simple case folding is an ASCII
// letter (U+017F, the long s, and U+212A, the Kelvin sign) taken as "s" and "k".
std::string FoldMemberName(std::string_view name);

// Whether two member names match as FoldMemberName compares them (without building either).
bool SameMemberName(std::string_view a, std::string_view b);

}  // namespace common::json
