#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "brantle/beacon/configuration_checker.h"
#include "brantle/confmgr/config_beacon.h"
#include "brantle/confmgr/config_file_store.h"
#include "common/fs/atomic_file.h"

namespace brantle::confmgr {

// Configuration management as the beacon loop drives it: on every pass a store is built from
// "confmgr.json" (so a table the platform just sent takes effect on the next pass) over one cache
// kept for the loop's life, and the ConfigBeacon checks when due. Beacon loop thread only.
class ConfigurationManager final : public beacon::ConfigurationChecker {
 public:
  struct Deps {
    std::stop_token ctx;
    platformclient::IngressSDK& sdk;  // the platform communicator's own client
    std::string clientID;
    std::string confmgrFilePath;  // "<base>/components/brantle/common/confmgr.json"
    // The atomic writer; a real one of its own when absent.
    common::fs::FsAtomicProvider* writer = nullptr;
  };

  explicit ConfigurationManager(Deps deps);

  void RunCheckIfDue(std::chrono::system_clock::time_point now,
                     const beacon::CheckSchedule& schedule, const OnComplete& onComplete) override;

  const ConfigCache& cache() const { return cache_; }

 private:
  std::string confmgrFilePath_;
  std::unique_ptr<common::fs::RealAtomicWriter> ownWriter_;
  common::fs::FsAtomicProvider& writer_;
  ConfigCache cache_;
  ConfigBeacon beacon_;
};

}  // namespace brantle::confmgr
