/*
 * Checks, at capacity two, that keeping a key again replaces its session without growing the
 * cache, that a third key evicts the earliest stored one, and that Forget removes one.
 */
#include "hollis/ingress/tls_session_cache.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

namespace hollis::ingress {
namespace {

TEST(TlsSessionCacheTest, KeepsTheNewestSessionPerKeyAndDropsTheOldestKey) {
  TlsSessionCache cache(2);
  SSL_SESSION* first = SSL_SESSION_new();
  SSL_SESSION* newer = SSL_SESSION_new();
  SSL_SESSION* other = SSL_SESSION_new();
  SSL_SESSION* third = SSL_SESSION_new();

  cache.Keep("a:443", first);
  cache.Keep("a:443", newer);  // replaces (and frees) the first
  EXPECT_EQ(cache.Find("a:443"), newer);
  EXPECT_EQ(cache.size(), 1u);

  cache.Keep("b:443", other);
  // Counters: a was last stored at 2 and b at 3, so a has the lowest.
  cache.Keep("c:443", third);  // over capacity: a's, stored longest ago, goes
  EXPECT_EQ(cache.Find("a:443"), nullptr);
  EXPECT_EQ(cache.Find("b:443"), other);
  EXPECT_EQ(cache.Find("c:443"), third);

  cache.Forget("b:443");
  EXPECT_EQ(cache.Find("b:443"), nullptr);
  EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace hollis::ingress
