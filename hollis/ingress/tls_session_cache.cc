/*
 * Keeps one owned SSL_SESSION per key in a vector searched linearly: Keep replaces or inserts,
 * evicting the entry with the lowest store counter when full; Find only lends the pointer, while
 * Forget and the destructor free it.
 */
#include "hollis/ingress/tls_session_cache.h"

#include <openssl/ssl.h>

#include <algorithm>

namespace hollis::ingress {

TlsSessionCache::~TlsSessionCache() {
  for (Entry& entry : entries_) SSL_SESSION_free(entry.session);
}

SSL_SESSION* TlsSessionCache::Find(const std::string& key) const {
  for (const Entry& entry : entries_) {
    if (entry.key == key) return entry.session;
  }
  return nullptr;
}

void TlsSessionCache::Keep(const std::string& key, SSL_SESSION* session) {
  for (Entry& entry : entries_) {
    if (entry.key == key) {
      SSL_SESSION_free(entry.session);
      entry.session = session;
      // A replacement counts as a fresh store, so a key rewritten often is evicted last.
      entry.storedAt = ++stores_;
      return;
    }
  }
  // With capacity 0 the empty check lets the first key in, and the cache then keeps one entry.
  if (entries_.size() >= capacity_ && !entries_.empty()) {
    auto oldest =
        std::min_element(entries_.begin(), entries_.end(),
                         [](const Entry& a, const Entry& b) { return a.storedAt < b.storedAt; });
    SSL_SESSION_free(oldest->session);
    entries_.erase(oldest);
  }
  entries_.push_back(Entry{key, session, ++stores_});
}

void TlsSessionCache::Forget(const std::string& key) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&key](const Entry& entry) { return entry.key == key; });
  if (it == entries_.end()) return;
  SSL_SESSION_free(it->session);
  entries_.erase(it);
}

}  // namespace hollis::ingress
