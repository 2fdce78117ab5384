#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "brantle/metrics/metrics_recorder.h"
#include "brantle/packet/command_request_packet.h"
#include "brantle/queue/communicator.h"
#include "brantle/runtime/wait_group.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/fs/atomic_file.h"

namespace brantle::setconfig {

// The extensions a configuration file may have, compared case and all.
inline const std::vector<std::string> kDefaultAllowedFileExtensions = {".json", ".xml",  ".txt",
                                                                       ".cfg",  ".yaml", ".yml"};

// Runs "set-config" packets: writes the given text to a file below the install base folder,
// keeping the previous version as "<file>.bak". The path is resolved beneath the base without
// following any link, folders on the way are made 0755, and the file is replaced through a temp
// file beside it that carries the old file's mode and owner (0644 for a new file), so a failure
// leaves the old file whole. Runs on the incoming listener's thread.
class ExecutorConfigSetter final : public queue::Executor {
 public:
  struct Deps {
    std::stop_token ctx;
    metrics::MetricsRecorder& metricsHandler;
    WaitGroup& wg;  // shutdown waits for a running write
    common::Clock& clock;
    std::function<common::Result<std::string>()> getBasePath;
    std::function<std::string()> readClientID;
    std::vector<std::string> allowedFileExtensions = kDefaultAllowedFileExtensions;
    // The writer to use; nullptr uses the production one.
    common::fs::FsAtomicProvider* atomicWriter = nullptr;
  };
  explicit ExecutorConfigSetter(Deps deps);

  // Always succeeds; failures live in the packet.
  common::Status ExecuteIncomingCRP(packet::CommandRequestPacket& crp) override;

  // Checks the path's shape against the base folder and the extension list; returns the path
  // relative to the base.
  common::Result<std::string> validatePath(const std::string& path) const;

 private:
  struct Item {
    std::string path;
    std::string rel;
    std::string content;
  };
  void processSetConfig(packet::CommandRequestPacket& crp);
  void runSingleSetConfig(packet::CommandRequestPacket& crp,
                          const std::map<std::string, std::string>& item);
  common::Result<Item> validCmdData(const std::map<std::string, std::string>& item) const;
  common::Status backupExistingFile(int dirFd, const std::string& name, const std::string& path,
                                    const struct stat& st);
  void updateMetrics(const std::string& crpError);
  common::Error notUnderBase(const std::string& path) const;

  Deps d_;
  std::unique_ptr<common::fs::RealAtomicWriter> ownWriter_;
  common::fs::FsAtomicProvider& writer_;
  std::mutex setConfigMutex_;
};

}  // namespace brantle::setconfig
