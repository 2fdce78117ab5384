#include "hollis/proxy/proxy_handler.h"

#include <gtest/gtest.h>
#include <kj/async-io.h>
#include <kj/compat/http.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "testing/log_capture.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace hollis::proxy {
namespace {

using testing_support::ScopedEnv;

TEST(ProxyHandlerTest, ConstructionNeedsAValidClientId) {
  testing_support::TempDir dir;
  auto paths = common::layout::NewHollisPathConfig(dir.path().string());
  common::layout::AllConfig config(&paths);
  kj::HttpHeaderTable table;
  struct Case {
    const char* value;
    std::string error;
  };
  // The null case expects the not-found error; the other value ends in 'g', which is outside hex.
  for (const Case& c : {Case{nullptr, "CLIENT_ID cannot be found"},
                        Case{"0123456789abcdef0123456789abcdeg", "CLIENT_ID is not valid md5"}}) {
    ScopedEnv env("BOOTSTRAP_CLIENT_ID", c.value);
    testing_support::LogCapture logs;
    auto handler = NewProxyHandler(config, table);
    ASSERT_FALSE(handler.ok());
    EXPECT_EQ(handler.error().message(), c.error);
    EXPECT_TRUE(logs.Contains("HttpsUrlTransformer could not read ClientID: " + c.error));
  }
}

TEST(ProxyHandlerTest, StandInAnswersThatThePlatformIsUnavailable) {
  testing_support::TempDir dir;
  auto paths = common::layout::NewHollisPathConfig(dir.path().string());
  common::layout::AllConfig config(&paths);
  // Uppercase hex digits pass the client ID check.
  ScopedEnv env("BOOTSTRAP_CLIENT_ID", "0123456789abcdef0123456789ABCDEF");
  auto io = kj::setupAsyncIo();
  kj::HttpHeaderTable table;
  auto handler = NewProxyHandler(config, table);
  ASSERT_TRUE(handler.ok()) << handler.error().message();
  EXPECT_TRUE((*handler)->StartConfMonitor().ok());

  auto client = kj::newHttpClient(**handler);
  kj::HttpHeaders headers(table);
  auto request = client->request(kj::HttpMethod::PUT, "http://r1.api.example.test/v1/forward/x",
                                 headers, uint64_t(4));
  request.body->write("body", 4).wait(io.waitScope);
  request.body = nullptr;
  auto response = request.response.wait(io.waitScope);
  EXPECT_EQ(response.statusCode, 504u);
  auto body = response.body->readAllText().wait(io.waitScope);
  EXPECT_EQ(std::string(body.cStr()), "Server Error: connection to the platform is unavailable\n");
  KJ_IF_MAYBE (type, response.headers->get(kj::HttpHeaderId::CONTENT_TYPE)) {
    EXPECT_EQ(std::string(type->cStr()), "text/plain; charset=utf-8");
  } else {
    ADD_FAILURE() << "no content type";
  }
}

}  // namespace
}  // namespace hollis::proxy
