#pragma once

#include <kj/compat/http.h>
#include <kj/function.h>
#include <kj/timer.h>

#include <cstdint>

#include "tools/platform_sim/sim_types.h"

namespace platform_sim {

// Serves kj-http requests through a transport-free handler: reads the whole body, hands over a
// SimRequest and writes the SimResponse back.
class HttpAdapter final : public kj::HttpService {
 public:
  using Handler = kj::Function<kj::Promise<SimResponse>(SimRequest)>;

  // `timer` paces trickled answers.
  HttpAdapter(const kj::HttpHeaderTable& table, kj::Timer& timer, Handler handler,
              uint64_t maxBodyBytes = uint64_t{512} << 20)
      : table_(table), timer_(timer), handler_(kj::mv(handler)), maxBodyBytes_(maxBodyBytes) {}

  kj::Promise<void> request(kj::HttpMethod method, kj::StringPtr url,
                            const kj::HttpHeaders& headers, kj::AsyncInputStream& requestBody,
                            Response& response) override;

 private:
  kj::Promise<void> send(Response& response, SimResponse r);
  kj::Promise<void> trickle(kj::AsyncOutputStream& stream, const std::string& body, size_t from);

  const kj::HttpHeaderTable& table_;
  kj::Timer& timer_;
  Handler handler_;
  uint64_t maxBodyBytes_;
};

// "OK", "Not Found", ... ("Status" for codes without a common phrase).
kj::StringPtr StatusText(int status);

}  // namespace platform_sim
