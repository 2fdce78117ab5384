/*
 * Declares hex and Base64 codecs; Base64 decoding reports malformed text as an error.
 */
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace common::util {

std::string HexEncode(std::string_view bytes);
std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);

}  // namespace common::util
