// pingwell's config.json: the server list split into the ingress server and the collectors.

#include "fuzz/support/fuzz_support.h"
#include "pingwell/server_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const pingwell::Domain domain = pingwell::Domain::From("orvane.example");
  const std::string path = fuzz::WriteScratchFile("config.json", fuzz::AsText(data, size));
  auto list = pingwell::ReadServerList(path, domain, [](const std::string&) {});
  if (!list) return 0;
  for (const auto& address : list->collectors) {
    (void)domain.NeedsOtherChecks(address);
    (void)pingwell::GetOtherAddress(address, "bootstrap", domain);
  }
  return 0;
}
