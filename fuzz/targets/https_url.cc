// Platform URLs as hollis's URL module reads them. The input's parts: a URL, then a Host header
// value and an origin-form request target. Whatever parses must join back to text that parses to
// the same parts and carries nothing that could end a request line early.

#include "hollis/ingress/https_url.h"

#include <cstdlib>

#include "fuzz/support/fuzz_support.h"

namespace {

using hollis::ingress::HttpsUrl;

bool Blank(char c) {
  auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f;
}

void CheckRoundTrip(const HttpsUrl& url) {
  auto text = hollis::ingress::BuildHttpsUrl(url);
  if (!text || *text != hollis::ingress::ToString(url)) std::abort();
  for (char c : *text) {
    if (Blank(c)) std::abort();
  }
  auto again = hollis::ingress::ParseHttpsUrl(*text);
  if (!again || !(*again == url)) std::abort();
  auto split =
      hollis::ingress::SplitAuthority(url.port.empty() ? url.host : url.host + ":" + url.port);
  if (!split || split->host != url.host || split->port != url.port) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = fuzz::SplitParts(fuzz::AsText(data, size), 3);
  if (auto url = hollis::ingress::ParseHttpsUrl(parts[0])) CheckRoundTrip(*url);
  if (auto url = hollis::ingress::ParseOriginForm(parts[1], parts[2])) CheckRoundTrip(*url);
  return 0;
}
