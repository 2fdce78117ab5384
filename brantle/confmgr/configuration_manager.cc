/*
 * Runs one configuration check per call. It sets the schedule on the beacon, rebuilds the store
 * from the table file, logs why a default table is used, and sends. The completion callback hands
 * the caller only each configuration's contents and takes the next schedule from its answer.
 */
#include "brantle/confmgr/configuration_manager.h"

#include "common/fs/beneath.h"
#include "common/log/logger.h"

namespace brantle::confmgr {

ConfigurationManager::ConfigurationManager(Deps deps)
    : confmgrFilePath_(std::move(deps.confmgrFilePath)),
      ownWriter_(deps.writer == nullptr ? std::make_unique<common::fs::RealAtomicWriter>()
                                        : nullptr),
      writer_(deps.writer != nullptr ? *deps.writer : ownWriter_->writer) {
  beacon_.Context = deps.ctx;
  beacon_.ClientID = std::move(deps.clientID);
  beacon_.IngressSDK = &deps.sdk;
}

void ConfigurationManager::RunCheckIfDue(std::chrono::system_clock::time_point now,
                                         const beacon::CheckSchedule& schedule,
                                         const OnComplete& onComplete) {
  beacon_.BeaconIntervalMinutes = schedule.intervalMinutes;
  beacon_.ExpireTimeDuration = schedule.expireTimeDuration;
  beacon_.OnBeaconComplete =
      [this, &onComplete](const std::map<std::string, ComponentConfigInfo>& configs) {
        beacon::ComponentConfigs handed;
        for (const auto& [name, info] : configs) handed[name] = info.Contents;
        beacon::CheckSchedule next = onComplete(handed);
        beacon_.BeaconIntervalMinutes = next.intervalMinutes;
        beacon_.ExpireTimeDuration = next.expireTimeDuration;
      };

  // The store is rebuilt on every call, but cache_ persists, so already cached components are not
  // reread.
  StoreFromFile built = NewConfigStoreFromFile(confmgrFilePath_, writer_, cache_);
  if (!built.error.ok()) {
    if (built.error.error().Is(common::fs::kErrNotFound)) {
      common::log::Logf("{}: Using default configruation, as {} does not exist.", kSubsystem,
                        confmgrFilePath_);
    } else {
      common::log::Logf(
          "{}: Using default configuration, as there was an error reading config file at {}: {}",
          kSubsystem, confmgrFilePath_, built.error.error().message());
    }
  }
  beacon_.Send(*built.store, now);
  // Cleared after Send because the callback holds references to onComplete, which lives only for
  // this call.
  beacon_.OnBeaconComplete = nullptr;
}

}  // namespace brantle::confmgr
