// ferrow's proxy option: the validated URL, its printable form and the masked text.

#include "common/cli/masked_url.h"
#include "ferrow/proxy_option.h"
#include "fuzz/support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  if (auto proxy = ferrow::ParseProxy(text)) (void)proxy->Address();
  (void)common::cli::MaskUrlCredentials(text);
  return 0;
}
