/*
 * Turns bytes into lower-case hex and converts Base64 both ways through OpenSSL's block routines,
 * with no line breaks.
 */
#include "common/util/hex.h"

#include <openssl/evp.h>

namespace common::util {

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // The high nibble comes first: byte 0x3A becomes "3a".
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  // Four characters for each started group of three bytes, so 5 bytes give 8.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  // Lengths that are not whole four-character groups are refused before OpenSSL sees them. Empty
  // text passes and gives an empty result.
  if (text.size() % 4 != 0) return Error("illegal base64 data: length is not a multiple of 4");
  std::string out(3 * text.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return Error("illegal base64 data");
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  // "Zm8=" decodes to n = 3 with one pad, which leaves the two bytes of "fo".
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace common::util
