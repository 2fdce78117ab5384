/*
 * Tests ServeInProcess and IsValidHeaderName on a real KJ event loop. EchoHandler writes back the
 * method, URL, Host, an "X-In" header and the body as they reached the handler, so each test can
 * see exactly what was delivered. It answers 201 with two headers whose names differ only in case.
 * The tests check the collected answer, the refusal of bad header names and values before the
 * handler runs, and the failure of an answer longer than the body limit.
 */
#include "hollis/proxy/in_process_call.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <kj/async-io.h>
#include <kj/compat/http.h>

#include <string>

namespace hollis::proxy {
namespace {

using ::testing::HasSubstr;

// Echoes the request back: status 201, its method, URL, Host and "X-In" headers, then the body.
class EchoHandler final : public kj::HttpService {
 public:
  // stringToId gives null when "X-In" was not registered in the table; the echo then leaves out
  // the x-in part.
  explicit EchoHandler(const kj::HttpHeaderTable& table, std::size_t bodyRepeat = 1)
      : table_(table), repeat_(bodyRepeat), xIn_(table.stringToId("X-In")) {}

  kj::Promise<void> request(kj::HttpMethod method, kj::StringPtr url,
                            const kj::HttpHeaders& headers, kj::AsyncInputStream& body,
                            Response& response) override {
    std::string seen = std::string(kj::str(method).cStr()) + " " + url.cStr() +
                       " host=" + headers.get(kj::HttpHeaderId::HOST).orDefault("").cStr();
    KJ_IF_MAYBE (id, xIn_) {
      seen += " x-in=" + std::string(headers.get(*id).orDefault("").cStr());
    }
    // The whole request body is read before answering; seen is captured by value because the
    // continuation runs after request() has returned.
    return body.readAllText().then([this, &response, seen](kj::String text) mutable {
      kj::HttpHeaders out(table_);
      out.add("X-Out", "a");
      // Two names that differ only in case check that the writer keeps both headers, in order.
      out.add("x-out", "b");
      std::string answer;
      for (std::size_t i = 0; i < repeat_; ++i) answer += seen + " body=" + text.cStr();
      // The expected size is passed along, but the in-memory writer ignores it.
      auto stream = response.send(201, "Created", out, uint64_t(answer.size()));
      auto copy = kj::heapString(answer.data(), answer.size());
      auto written = stream->write(copy.begin(), copy.size());
      // The stream and the copied text are attached so they stay alive until the write completes.
      return written.attach(kj::mv(stream), kj::mv(copy));
    });
  }

 private:
  const kj::HttpHeaderTable& table_;
  std::size_t repeat_;
  kj::Maybe<kj::HttpHeaderId> xIn_;
};

class InProcessCallTest : public ::testing::Test {
 protected:
  // setupAsyncIo provides the event loop and the waitScope that the tests block on.
  InProcessCallTest() : io_(kj::setupAsyncIo()) {}
  ~InProcessCallTest() noexcept override = default;

  kj::AsyncIoContext io_;
};

TEST_F(InProcessCallTest, CollectsStatusHeadersAndBody) {
  kj::HttpHeaderTable::Builder builder;
  builder.add("X-In");
  auto table = builder.build();
  EchoHandler handler(*table);
  // No Host header is given, so the handler sees "api.example.test", derived from the URL.
  auto result = ServeInProcess(handler, *table,
                               InProcessRequest{.method = kj::HttpMethod::PUT,
                                                .url = "https://api.example.test/v1/x?y=1",
                                                .headers = {{"X-In", "v"}},
                                                .body = "payload"})
                    .wait(io_.waitScope);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->statusCode, 201);
  // The method, the URL unchanged, the derived Host, X-In "v" and the body "payload", each written
  // once.
  EXPECT_EQ(result->body,
            "PUT https://api.example.test/v1/x?y=1 host=api.example.test x-in=v body=payload");
  std::vector<std::pair<std::string, std::string>> want = {{"X-Out", "a"}, {"x-out", "b"}};
  // Order and case survive as the handler wrote them.
  EXPECT_EQ(result->headers, want);
}

TEST_F(InProcessCallTest, RefusesHeadersTheHttpLayerWouldNotSend) {
  kj::HttpHeaderTable table;
  EchoHandler handler(table);
  // A space in the name, an empty name, CR LF in a value, and a NUL in a value; the std::string
  // constructor is given length 3 so the NUL is kept.
  for (auto [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"Bad Name", "v"},
                                                        {"", "v"},
                                                        {"X", "a\r\nInjected: 1"},
                                                        {"X", std::string("a\0b", 3)}}) {
    auto result = ServeInProcess(handler, table,
                                 InProcessRequest{.method = kj::HttpMethod::GET,
                                                  .url = "https://h/",
                                                  .headers = {{name, value}},
                                                  .body = ""})
                      .wait(io_.waitScope);
    EXPECT_FALSE(result.ok()) << name;
  }
}

TEST_F(InProcessCallTest, AnAnswerOverTheLimitFails) {
  kj::HttpHeaderTable table;
  EchoHandler handler(table, /*bodyRepeat=*/1);
  auto result = ServeInProcess(handler, table,
                               InProcessRequest{.method = kj::HttpMethod::GET,
                                                .url = "https://h/",
                                                .headers = {},
                                                .body = std::string(kMaxInProcessBody, 'x')})
                    .wait(io_.waitScope);
  ASSERT_FALSE(result.ok());
  // The text comes from BodyCollector's exception, passed on by ServeInProcess.
  EXPECT_THAT(result.error().message(), HasSubstr("exceeds the limit"));
}

TEST(IsValidHeaderNameTest, TokensOnly) {
  EXPECT_TRUE(IsValidHeaderName("Content-Type"));
  // '_', '.', '~' and '!' are token characters.
  EXPECT_TRUE(IsValidHeaderName("x_a.b~!"));
  EXPECT_FALSE(IsValidHeaderName(""));
  // ':' and ' ' are not token characters, so either one makes a name invalid.
  EXPECT_FALSE(IsValidHeaderName("a:b"));
  EXPECT_FALSE(IsValidHeaderName("a b"));
}

}  // namespace
}  // namespace hollis::proxy
