// The floor for hollis's proxy socket: kj::HttpServer on a unix socket answering every request
// itself with the upstream's 16-byte answer, after reading the body.
#include <kj/async-io.h>
#include <kj/compat/http.h>
#include <kj/main.h>

#include <iostream>

namespace {

class Answer final : public kj::HttpService {
 public:
  explicit Answer(const kj::HttpHeaderTable& table) : table_(table) {}

  kj::Promise<void> request(kj::HttpMethod, kj::StringPtr, const kj::HttpHeaders&,
                            kj::AsyncInputStream& body, Response& response) override {
    // The body is read to its end before the answer, so each request's timing includes taking in
    // the upload.
    return body.readAllBytes().ignoreResult().then([this, &response]() {
      kj::HttpHeaders headers(table_);
      static constexpr char kBody[] = "0123456789abcdef";
      // The length is given up front: 16 bytes, without the string's terminating NUL. The answer
      // is therefore framed by Content-Length rather than sent chunked.
      auto out = response.send(200, "OK", headers, sizeof(kBody) - 1);
      auto write = out->write(kBody, sizeof(kBody) - 1);
      // The output stream is attached so it lives until the write finishes.
      return write.attach(kj::mv(out));
    });
  }

 private:
  // Borrowed from main, whose table must outlive the service.
  const kj::HttpHeaderTable& table_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: bare_kj_server SOCKET\n";
    return 2;
  }
  auto io = kj::setupAsyncIo();
  kj::HttpHeaderTable table;
  Answer service(table);
  auto address =
      io.provider->getNetwork().parseAddress(kj::str("unix:", argv[1])).wait(io.waitScope);
  auto listener = address->listen();
  kj::HttpServer server(io.provider->getTimer(), table, service);
  server.listenHttp(*listener).wait(io.waitScope);
  return 0;
}
