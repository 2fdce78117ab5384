// The beacon settings file: read, held within bounds, written back; what is written reads back
// to the same settings.

#include <cstdlib>

#include "brantle/beacon/beacon_config.h"
#include "fuzz/support/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SilenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto config = brantle::beacon::NewBeaconConfigWithConstraints(fuzz::AsText(data, size));
  if (!config) return 0;
  auto again =
      brantle::beacon::NewBeaconConfigWithConstraints(brantle::beacon::BeaconConfigToJson(*config));
  if (!again || !(*again == *config)) std::abort();
  return 0;
}
