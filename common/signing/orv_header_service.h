#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/credentials/credential_loader.h"
#include "common/error.h"
#include "common/http/header_map.h"

namespace common::signing {

// A request on its way to the platform through the communicator, body held in memory.
struct OutgoingRequest {
  std::string url;   // empty: no URL
  std::string host;  // host name of the URL, no port
  http::HeaderMap headers;
  std::optional<std::string> body;  // nullopt: the request has no body at all
};

// Adds identity headers (and, for API hosts, the signature) to requests components send through
// the communicator. One instance for the life of the process; safe for concurrent requests once
// the providers are registered.
class OrvHeaderService final {
 public:
  struct Provider {
    std::string name;
    int priority = 0;  // lower is tried first
    std::function<bool(const OutgoingRequest&)> matches;
    std::function<Status(OrvHeaderService&, OutgoingRequest&)> process;
  };

  OrvHeaderService(std::shared_ptr<const credentials::CredentialLoader> loader,
                   std::string clientId)
      : localCredentialsLoader_(std::move(loader)), clientId_(std::move(clientId)) {}

  Status setDomainID(OutgoingRequest& req) const;
  void setClientID(OutgoingRequest& req) const;
  Status setMessageID(OutgoingRequest& req) const;
  Status setAuthorization(OutgoingRequest& req) const;
  void delComponentID(OutgoingRequest& req) const;

  // Registration happens at start, before requests flow.
  void AddProvider(Provider provider);
  // Runs the first provider (by priority) whose match test accepts the request.
  Status SetAll(OutgoingRequest& req);

 private:
  std::shared_ptr<const credentials::CredentialLoader> localCredentialsLoader_;
  std::string clientId_;
  std::vector<Provider> providers_;
};

}  // namespace common::signing
