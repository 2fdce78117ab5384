/*
 * Test double for the platform client. Only GetComponentConfig does anything: it records each
 * component's name and hex-encoded hash as one entry of checks, then returns answer. The other
 * calls return an empty text, nothing, or an error.
 */
#pragma once

#include <string>
#include <vector>

#include "brantle/platformclient/ingress_sdk.h"
#include "common/util/hex.h"

namespace brantle::confmgr::testing {

// For tests (header only). Answers configuration checks with a fixed list and records the hashes it
// was sent.
class FakeConfigPlatform final : public platformclient::IngressSDK {
 public:
  // Defaults to success with an empty list, so a check gets no configurations until a test sets
  // one.
  common::Result<std::vector<platformclient::ComponentConfig>> answer{
      std::vector<platformclient::ComponentConfig>{}};
  // One entry per check: "name=<64 hex digits>" for each component, in order.
  std::vector<std::vector<std::string>> checks;

  common::Result<std::string> ConsumeRequestForwardAPI(std::stop_token, const std::string&,
                                                       const std::string&, int) override {
    return std::string();
  }
  common::Result<std::string> ConsumeRequestForwardAPIWithURL(
      std::stop_token, const std::string&, const std::string&, const std::string&,
      const std::string&, const platformclient::HeaderFields&) override {
    return std::string();
  }
  common::Result<std::vector<platformclient::ComponentConfig>> GetComponentConfig(
      std::stop_token, const std::string& clientID,
      const std::vector<platformclient::ComponentConfigHash>& hashes,
      const std::string& productName) override {
    std::vector<std::string> sent;
    for (const auto& h : hashes) {
      sent.push_back(h.ComponentName + "=" + common::util::HexEncode(h.ConfigFileHash));
    }
    // One entry is appended per call, even when no hashes were sent.
    checks.push_back(std::move(sent));
    return answer;
  }
  void ReportInvocationStatus(
      std::stop_token, const std::string&, const std::string&, const std::string&,
      const std::string&,
      const std::optional<std::vector<platformclient::StorageResponse>>&) override {}
  void SetDebugEnabled(bool) override {}
  common::Result<platformclient::StorageResponse> UploadDataToS3(
      std::stop_token, const std::string&, const std::string&, const std::string&,
      const std::string&, const std::string&, const std::string&, bool) override {
    // Always fails.
    return common::Error("not used");
  }
};

}  // namespace brantle::confmgr::testing
