#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

typedef struct ssl_session_st SSL_SESSION;

namespace hollis::ingress {

// The newest TLS session each "host:port" gave, for resuming the next connection there. Bounded:
// past `capacity` keys, the one stored longest ago goes. Loop thread.
class TlsSessionCache final {
 public:
  explicit TlsSessionCache(size_t capacity) : capacity_(capacity) {}
  ~TlsSessionCache();
  TlsSessionCache(const TlsSessionCache&) = delete;
  TlsSessionCache& operator=(const TlsSessionCache&) = delete;

  // The session kept for `key` (still owned by the cache), or null.
  SSL_SESSION* Find(const std::string& key) const;
  // Takes over the caller's reference to `session`, replacing what `key` had.
  void Keep(const std::string& key, SSL_SESSION* session);
  void Forget(const std::string& key);
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string key;
    SSL_SESSION* session;
    uint64_t storedAt;  // a counter, not a clock: only the order matters
  };

  size_t capacity_;
  uint64_t stores_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace hollis::ingress
