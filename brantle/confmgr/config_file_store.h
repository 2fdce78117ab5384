#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "brantle/confmgr/config_store.h"
#include "common/error.h"
#include "common/fs/atomic_file.h"

namespace brantle::confmgr {

// The largest configuration file (and component table) read; a longer one counts as unreadable.
inline constexpr std::size_t kMaxConfigFileSize = 16 * 1024 * 1024;

// Configurations as files below the install base folder. Every path of the table was checked to
// lie beneath the base when the table was loaded, and every file is read and written through a
// resolution that follows no link, so a platform-sent table cannot reach outside the base.
// Beacon loop thread only.
class configFileStore final : public ConfigStore {
 public:
  configFileStore(std::string basePath, std::map<std::string, std::string> componentConfigPaths,
                  ConfigCache& configCache, common::fs::FsAtomicProvider& appFs);

  std::map<std::string, ComponentConfigInfo> GetComponentConfigs() override;
  std::vector<std::string> ManagedComponents() override;
  common::Status WriteConfig(const std::string& componentName, const std::string& config) override;

  const std::string& basePath() const { return basePath_; }
  const std::map<std::string, std::string>& componentConfigPaths() const {
    return componentConfigPaths_;
  }

 private:
  // Reads one component's file into the cache, as far as it can be read.
  void readIntoCache(const std::string& component, const std::string& path, int baseFd);
  common::Status writeFile(const std::string& path, const std::string& config);

  std::string basePath_;
  std::map<std::string, std::string> componentConfigPaths_;
  ConfigCache& configCache_;
  common::fs::FsAtomicProvider& appFs_;
};

// A store and, when "confmgr.json" could not be used, why. The store is always usable: on error
// it carries the built-in table. The error of a missing file is recognisable with
// Is(common::fs::kErrNotFound).
struct StoreFromFile {
  std::unique_ptr<configFileStore> store;
  common::Status error;
};

// `filePath` is "<base>/components/brantle/common/confmgr.json"; the base is the path four
// elements up. Entries whose path is not a relative path beneath the base are logged and left out.
StoreFromFile NewConfigStoreFromFile(const std::string& filePath, common::fs::FsAtomicProvider& fs,
                                     ConfigCache& configCache);

// The whole content of a regular file `rel` beneath `baseFd`, opened without following links and
// without blocking on a FIFO, at most `maxSize` bytes.
common::Result<std::string> ReadRegularFileBeneath(int baseFd, const std::string& rel,
                                                   std::size_t maxSize);

}  // namespace brantle::confmgr
