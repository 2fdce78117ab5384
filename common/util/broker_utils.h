#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace common::util {

// SHA-256 of `data` as 64 lower-case hexadecimal characters.
std::string GetSHA256ChecksumHexEncoded(std::string_view data);

// Makes an error text safe for a status report: pieces between commas lose quotes, line breaks
// and "[]"; pieces that were empty to begin with are dropped.
std::string CleanupErrorMessage(std::string_view errorMessage);

// True when `b` occurs in `a`, letter case ignored.
bool CaseInsensitiveStringContains(std::string_view a, std::string_view b);

// A seed for pseudo-random generators: eight secure random bytes, or the time in nanoseconds.
int64_t GetPRNGSeed();

// Milliseconds since 1970 (UTC).
int64_t GetCurrentEpochTime();

// Heap bytes in use by live objects, in KiB.
uint64_t GetMemUsage();

}  // namespace common::util
