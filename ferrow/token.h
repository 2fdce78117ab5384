#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace ferrow {

// An installation token REGION:SECRET, split. Only the secret goes to the platform.
struct Token {
  std::string region;  // the token's region part, e.g. "us1"
  std::string label;   // the host label it maps to, e.g. "us"
  std::string secret;
};

// parseToken and parseRegion: exactly one colon with both parts non-empty (else status 7), a
// region part of two to four characters (else status 8) that the region table (or, in the FIPS
// edition, "usg1" alone) knows (else status 8).
common::Result<Token> ParseToken(std::string_view token, bool fips);

// The host label of a token region, or an empty text for an unknown region. Exact, case-sensitive.
std::string RegionLabel(std::string_view region, bool fips);

// The token for logs: the region part and a fixed mask in place of the secret, so that neither
// the secret nor its length shows.
std::string MaskToken(std::string_view token);

}  // namespace ferrow
