#include "tools/platform_sim/client_hello.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <string>

namespace platform_sim {
namespace {

// The first record a real TLS client sends when it asks for `host`.
std::string FirstRecordOfClient(const char* host) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);  // owned by `ssl` from here
  SSL_set_tlsext_host_name(ssl, host);
  SSL_connect(ssl);  // wants the server's answer; the hello is written by then
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  std::string bytes(data, static_cast<size_t>(size));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return bytes;
}

TEST(ClientHelloTest, ReadsTheHostAFreshClientAsksFor) {
  const std::string record = FirstRecordOfClient("us1.api.example.test");
  auto size = FirstRecordSize(record);
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(*size, record.size());
  auto hello = ReadClientHello(record);
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->serverName, "us1.api.example.test");
  EXPECT_FALSE(hello->offersSession);
}

TEST(ClientHelloTest, RefusesWhatIsNoWholeClientHello) {
  const std::string record = FirstRecordOfClient("host.example.test");
  EXPECT_FALSE(FirstRecordSize(record.substr(0, 4)).has_value());
  EXPECT_FALSE(FirstRecordSize("GET / HTTP/1.1\r\n").has_value());
  for (size_t cut : {size_t{0}, size_t{5}, size_t{43}, record.size() - 1}) {
    EXPECT_FALSE(ReadClientHello(record.substr(0, cut)).has_value()) << cut;
  }
  std::string notHello = record;
  notHello[5] = 2;  // a ServerHello's type
  EXPECT_FALSE(ReadClientHello(notHello).has_value());
}

}  // namespace
}  // namespace platform_sim
