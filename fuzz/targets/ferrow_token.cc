// ferrow's installation token (REGION:SECRET), in both editions, and its masked form.

#include "ferrow/token.h"
#include "fuzz/support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  for (bool fips : {false, true}) {
    (void)ferrow::ParseToken(text, fips);
    (void)ferrow::RegionLabel(text, fips);
  }
  (void)ferrow::MaskToken(text);
  return 0;
}
