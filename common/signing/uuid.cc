#include "common/signing/uuid.h"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/util/hex.h"

namespace common::signing {
namespace {

// Counts forks, so a child never hands out bytes its parent also holds.
std::atomic<unsigned> forkGeneration{0};
const int forkHandler = pthread_atfork(nullptr, nullptr, []() { ++forkGeneration; });

// Kernel random bytes fetched a block at a time: one system call serves many identifiers. Each
// thread has its own block.
class RandomBlock {
 public:
  Status Take(unsigned char* out, size_t n) {
    if (generation_ != forkGeneration.load() || used_ + n > sizeof(bytes_)) {
      if (auto st = refill(); !st) return st;
    }
    std::memcpy(out, bytes_ + used_, n);
    std::memset(bytes_ + used_, 0, n);
    used_ += n;
    return {};
  }

 private:
  Status refill() {
    size_t got = 0;
    while (got < sizeof(bytes_)) {
      ssize_t r = getrandom(bytes_ + got, sizeof(bytes_) - got, 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Error(std::string("secure random source failed: ") + std::strerror(errno));
      }
      got += static_cast<size_t>(r);
    }
    used_ = 0;
    generation_ = forkGeneration.load();
    return {};
  }

  unsigned char bytes_[1024];
  size_t used_ = sizeof(bytes_);
  unsigned generation_ = 0;
};

}  // namespace

Result<std::string> NewUUID() {
  thread_local RandomBlock block;
  unsigned char b[16];
  if (auto st = block.Take(b, sizeof(b)); !st) return st.error();
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  b[8] = (b[8] & 0x3f) | 0x80;  // RFC 4122 variant
  std::string hex = util::HexEncode(std::string_view(reinterpret_cast<char*>(b), sizeof(b)));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

}  // namespace common::signing
