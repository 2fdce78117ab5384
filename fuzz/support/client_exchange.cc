#include "fuzz/support/client_exchange.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

void PlayClient(kj::AsyncIoStream& client, kj::ArrayPtr<const kj::byte> bytes, kj::Timer& timer,
                kj::WaitScope& waitScope) {
  constexpr std::uint64_t kMaxAnswerRead = 1 << 20;
  auto writing = client.write(bytes.begin(), bytes.size())
                     .then([&client]() { client.shutdownWrite(); }, [](kj::Exception&&) {})
                     .eagerlyEvaluate(nullptr);
  bool finished = false;
  auto reading = client.readAllBytes(kMaxAnswerRead)
                     .then([&finished](kj::Array<kj::byte>) { finished = true; },
                           [&finished](kj::Exception&&) { finished = true; });
  reading.exclusiveJoin(timer.afterDelay(10 * kj::SECONDS)).wait(waitScope);
  if (!finished) {
    std::fprintf(stderr, "the server did not close its side within 10 s of the client's end\n");
    std::abort();
  }
}

}  // namespace fuzz
