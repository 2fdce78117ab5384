// hollis alone with the simulator, for tests of its proxy socket: requests sent as a component
// sends them, the server files written as the agent's measurement writes them.
#pragma once

#include <curl/curl.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/platform_fixture.h"

namespace e2e {

inline constexpr int kProxyPort = 3128;
inline constexpr int kDeadPort = 3999;

std::string StorageHost(const std::string& region);
// The region's direct ingress server text.
std::string Direct(const std::string& region);

// A request over the proxy socket. `target` replaces the request target curl derives from `url`;
// `generatedBytes` streams a body of that many bytes instead of `body`.
struct ProxyRequest {
  std::string method = "PUT";
  std::string url;
  std::vector<std::string> headers;
  std::string body;
  uint64_t generatedBytes = 0;
  std::string target;
  long timeoutMs = 120000;
  bool expectContinue = false;  // send "Expect: 100-continue" and wait up to 10 s for it

  ProxyRequest& Header(std::string h) {
    headers.push_back(std::move(h));
    return *this;
  }
  ProxyRequest& Target(std::string t) {
    target = std::move(t);
    return *this;
  }
  ProxyRequest& TimeoutMs(long ms) {
    timeoutMs = ms;
    return *this;
  }
  ProxyRequest& Generated(uint64_t bytes) {
    generatedBytes = bytes;
    return *this;
  }
  ProxyRequest& AskToContinue() {
    expectContinue = true;
    return *this;
  }
};

// A PUT of `body` to `url`.
ProxyRequest PutTo(std::string url, std::string body);

struct Answer {
  long status = 0;
  std::string body;
  std::string headers;
  CURLcode code = CURLE_OK;
};

Answer Send(const std::filesystem::path& socket, const ProxyRequest& request);

// A header of a request the simulator recorded; empty when absent.
std::string HeaderOf(const nlohmann::json& request, const std::string& name);

class HollisProxyTest : public PlatformTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  void StartSim();
  // SmartSocket.json from (server text, metric) pairs; config.json lists `configured`.
  void WriteServers(const std::vector<std::pair<std::string, double>>& measured,
                    const std::vector<std::string>& configured);
  void StartHollis(std::map<std::string, std::string> env = {});
  std::string HollisLog() const;
  bool HollisLogHas(const std::string& text) const {
    return HollisLog().find(text) != std::string::npos;
  }
  // A component's PUT of `body` to http://host + path.
  Answer Put(const std::string& host, const std::string& path, const std::string& body);
  // tinyproxy on kProxyPort, asking for user "user" with password "pass".
  void StartTinyproxy();
  std::string ProxyLog() const { return proxy_->Stdout() + proxy_->Stderr(); }

  std::string hollisProgram_ = "hollis/hollis";
  std::filesystem::path hollisBinary_;
  std::filesystem::path agentCommon_;
  std::filesystem::path socket_;
  std::unique_ptr<testing_support::ChildProcess> hollis_;
  std::unique_ptr<testing_support::ChildProcess> proxy_;
};

}  // namespace e2e
