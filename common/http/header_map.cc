/*
 * Stores header fields as a vector of name-value pairs that every method searches linearly,
 * matching names through EqualsIgnoreCase. Set overwrites the first match in place and removes
 * later matches, so the name keeps its first position. Add appends without looking, so duplicates
 * can exist; Get then returns the earliest one.
 */
#include "common/http/header_map.h"

#include <algorithm>
#include <cctype>

namespace common::http {

// Sizes are compared first so std::equal never reads past the end of b. The bytes go to
// std::tolower as unsigned char, since a negative char argument is undefined for it.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

void HeaderMap::Set(std::string_view name, std::string_view value) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const auto& e) { return EqualsIgnoreCase(e.first, name); });
  if (it == entries_.end()) {
    Add(name, value);
    return;
  }
  // The first match is overwritten in place rather than erased and re-added, so the field's
  // position among the others does not change.
  it->second = value;
  // Drop the later duplicates so the name holds exactly one value.
  entries_.erase(std::remove_if(std::next(it), entries_.end(),
                                [&](const auto& e) { return EqualsIgnoreCase(e.first, name); }),
                 entries_.end());
}

void HeaderMap::Add(std::string_view name, std::string_view value) {
  entries_.emplace_back(std::string(name), std::string(value));
}

void HeaderMap::Del(std::string_view name) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const auto& e) { return EqualsIgnoreCase(e.first, name); }),
                 entries_.end());
}

// An empty result means either a missing name or an empty value; Has tells them apart.
std::string HeaderMap::Get(std::string_view name) const {
  for (const auto& e : entries_) {
    if (EqualsIgnoreCase(e.first, name)) return e.second;
  }
  return {};
}

bool HeaderMap::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const auto& e) { return EqualsIgnoreCase(e.first, name); });
}

}  // namespace common::http
