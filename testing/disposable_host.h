#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "testing/temp_dir.h"
#include "testing/test_credentials.h"

namespace testing_support {

// A throw-away host for end-to-end tests: the calling process moves into new network and mount
// namespaces (loopback only, brought up), gets a private /etc/hosts, CA bundle and /run (so
// /var/run too), and an install folder of its own. Children started afterwards share all of it.
// Needs root. Create it before any thread starts: namespaces belong to the calling thread.
class DisposableHost final {
 public:
  static common::Result<std::unique_ptr<DisposableHost>> Create();

  // The agent's base folder and the folders below it.
  std::filesystem::path base() const { return dir_.path() / "base"; }
  std::filesystem::path bootstrapCommon() const;
  std::filesystem::path componentCommon(const std::string& component) const;
  // The release folder a component's executable runs from (created).
  std::filesystem::path releaseFolder(const std::string& component) const;
  // Scratch space outside the install folder.
  std::filesystem::path scratch() const { return dir_.path() / "scratch"; }

  // A fresh empty folder of ours mounted over the existing folder `target` (e.g. "/etc/init.d"):
  // what is put there is seen only inside this host. Returns our folder.
  common::Result<std::filesystem::path> PrivateFolder(const std::string& target) const;

  // Names that resolve to 127.0.0.1.
  void SetHosts(const std::vector<std::string>& names) const;
  // The host's trusted roots, as seen by every program started in it.
  void SetCaBundle(const std::string& pem) const;

  void WriteBootstrapCfg(const std::string& clientId) const;
  void WriteHeartbeat(const std::string& region, const std::string& url = "",
                      const std::string& serverType = "") const;
  HostCredentials WriteCredentials() const;

 private:
  DisposableHost() = default;
  common::Status Enter();

  TempDir dir_;
};

}  // namespace testing_support
