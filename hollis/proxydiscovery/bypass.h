#pragma once

#include <string>

#include "hollis/proxydiscovery/url.h"

namespace hollis::proxydiscovery {

// Shell-style match of a whole name: "*" (not crossing "/"), "?", "[...]" classes with ranges
// and "^" negation, "\" escapes. Empty when the pattern is malformed.
std::optional<bool> MatchPattern(const std::string& pattern, const std::string& name);

// Whether `target` is exempt from the proxy by the comma-separated `list`: "<local>" names any
// loopback host; a domain entry covers the name itself and every name below it; a leading "."
// covers only the names below. A malformed pattern ends the check with no bypass.
bool IsBypassed(const Url& target, const std::string& list);

}  // namespace hollis::proxydiscovery
