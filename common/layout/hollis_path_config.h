#pragma once

#include <string>

#include "common/error.h"

namespace common::layout {

// The communicator's files, built once at its start from its base folder.
struct HollisPathConfig {
  std::string CertFolder;
  std::string BootstrapCfgFile;
  std::string BootstrapHeartbeatFile;
  std::string HollisCommonFolder;
  std::string SmartSocketFile;
  std::string AgentConfigFilePath;
  std::string MetricsFile;
  std::string PipeNameFile;
  std::string SocketFile;
  std::string ProxyConfigFile;
  std::string RpcSocketFile;
  std::string LockFile;
};

HollisPathConfig NewHollisPathConfig(const std::string& baseFolder);

// The base folder of a running communicator: its executable's absolute path less four elements
// (file, release folder, component folder, "components").
Result<std::string> BaseFolderFromExecutable();

// The communicator's identity: client ID from the environment, region from the heartbeat file.
class AllConfig final {
 public:
  explicit AllConfig(const HollisPathConfig* paths) : paths_(paths) {}

  // BOOTSTRAP_CLIENT_ID, which must be 32 hexadecimal digits.
  Result<std::string> GetClientID() const;
  // "Region" of the heartbeat file; empty when missing or null. A region that is not a text, or a
  // file that is not an object (or null), is a decoding error.
  Result<std::string> GetRegion() const;
  // "https://<region>.api.<ingress domain>".
  Result<std::string> GetIngressAPIServerName() const;

 private:
  const HollisPathConfig* paths_;
};

}  // namespace common::layout
