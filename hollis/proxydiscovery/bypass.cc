/*
 * Matches shell-style host patterns and applies a comma-separated proxy bypass list. Match walks
 * the pattern and the name together, recursing at each '*' and calling MatchClass for '[...]'.
 * Once a miss is known, WellFormed scans the rest of the pattern, so a malformed pattern yields
 * nullopt rather than a match or a miss.
 */
#include "hollis/proxydiscovery/bypass.h"

#include <optional>
#include <sstream>

namespace hollis::proxydiscovery {
namespace {

std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  return b == std::string::npos ? "" : s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Matches one class "[...]" at pattern[p] against c. Returns the index after the class, or npos
// when malformed; `matched` receives the outcome.
size_t MatchClass(const std::string& pat, size_t p, char c, bool& matched) {
  ++p;  // '['
  bool negate = p < pat.size() && pat[p] == '^';
  if (negate) ++p;
  bool found = false;
  // A ']' right after '[' or '[^' is a member, not the end: "[]a]" matches ']' or 'a'.
  bool first = true;
  while (true) {
    if (p >= pat.size()) return std::string::npos;
    if (pat[p] == ']' && !first) break;
    first = false;
    char lo = pat[p];
    if (lo == '\\') {
      if (++p >= pat.size()) return std::string::npos;
      lo = pat[p];
    }
    ++p;
    char hi = lo;
    // A '-' forms a range only when something other than ']' follows it: in "[a-]" the '-' is a
    // literal member.
    if (p + 1 < pat.size() && pat[p] == '-' && pat[p + 1] != ']') {
      ++p;
      hi = pat[p];
      if (hi == '\\') {
        if (++p >= pat.size()) return std::string::npos;
        hi = pat[p];
      }
      ++p;
      if (hi < lo) return std::string::npos;
    }
    if (lo <= c && c <= hi) found = true;
  }
  matched = found != negate;
  return p + 1;
}

// Checks that the rest of the pattern is well formed (a malformed pattern must fail even when an
// earlier part already decided the match).
bool WellFormed(const std::string& pat, size_t p) {
  while (p < pat.size()) {
    if (pat[p] == '\\') {
      if (p + 1 >= pat.size()) return false;
      p += 2;
    } else if (pat[p] == '[') {
      bool m = false;
      // The class is parsed only to find its end and check it; the character tested does not
      // matter.
      p = MatchClass(pat, p, 'a', m);
      if (p == std::string::npos) return false;
    } else {
      ++p;
    }
  }
  return true;
}

std::optional<bool> Match(const std::string& pat, size_t p, const std::string& s, size_t i) {
  while (p < pat.size()) {
    char pc = pat[p];
    if (pc == '*') {
      while (p < pat.size() && pat[p] == '*') ++p;
      if (!WellFormed(pat, p)) return std::nullopt;
      // Tries the rest of the pattern at each start j from i, so '*' takes s[i..j); it stops after
      // trying a '/' or the end, so '*' never spans a '/'. For "*.com" against "a.com", j=0 fails
      // and j=1 matches.
      for (size_t j = i;; ++j) {
        auto r = Match(pat, p, s, j);
        if (!r) return std::nullopt;
        if (*r) return true;
        if (j >= s.size() || s[j] == '/') return false;
      }
    }
    if (i >= s.size()) return WellFormed(pat, p) ? std::optional<bool>(false) : std::nullopt;
    if (pc == '?') {
      // Neither '?' nor a class below matches '/', even when the class lists it.
      if (s[i] == '/') return WellFormed(pat, p + 1) ? std::optional<bool>(false) : std::nullopt;
      ++p;
      ++i;
    } else if (pc == '[') {
      bool matched = false;
      size_t next = MatchClass(pat, p, s[i], matched);
      if (next == std::string::npos) return std::nullopt;
      if (!matched || s[i] == '/')
        return WellFormed(pat, next) ? std::optional<bool>(false) : std::nullopt;
      p = next;
      ++i;
    } else {
      if (pc == '\\') {
        if (++p >= pat.size()) return std::nullopt;
        pc = pat[p];
      }
      if (s[i] != pc) return WellFormed(pat, p + 1) ? std::optional<bool>(false) : std::nullopt;
      ++p;
      ++i;
    }
  }
  return i == s.size();
}

}  // namespace

std::optional<bool> MatchPattern(const std::string& pattern, const std::string& name) {
  return Match(pattern, 0, name, 0);
}

bool IsBypassed(const Url& target, const std::string& list) {
  auto hp = SplitHostPort(&target);
  std::string host = hp ? hp->first : target.host;
  std::stringstream entries(list);
  std::string entry;
  while (std::getline(entries, entry, ',')) {
    entry = Trim(entry);
    if (entry.empty()) continue;
    if (entry == "<local>" && IsLoopbackHost(host)) return true;
    auto m = MatchPattern(entry, host);
    // A malformed entry stops the whole list with no bypass, even when a later entry would match.
    if (!m) return false;
    if (*m) return true;
    // "example.com" and ".example.com" both widen to "*.example.com", which matches
    // "a.example.com" and "a.b.example.com" but not "example.com"; entries beginning with '*' are
    // used only as written.
    if (entry[0] != '*') {
      std::string wide = "*" + (entry[0] == '.' ? entry : "." + entry);
      m = MatchPattern(wide, host);
      if (!m) return false;
      if (*m) return true;
    }
  }
  return false;
}

}  // namespace hollis::proxydiscovery
