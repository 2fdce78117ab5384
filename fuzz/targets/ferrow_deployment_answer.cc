// The deployment endpoint's answer that ferrow turns into the host's certificate, key and
// configuration files.

#include "ferrow/agent_files.h"
#include "fuzz/support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)ferrow::DecodeAgentFiles(fuzz::AsText(data, size));
  return 0;
}
