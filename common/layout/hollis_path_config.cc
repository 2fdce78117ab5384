/*
 * Lays out the communicator's files under a base folder and reads its identity.
 * NewHollisPathConfig joins fixed names under three common folders, and BaseFolderFromExecutable
 * finds the base from the running executable. AllConfig reads the client ID from the environment
 * and the region from the heartbeat file named in the paths it points to, then builds the ingress
 * address from that region.
 */
#include "common/layout/hollis_path_config.h"

#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/json/go_json.h"
#include "common/layout/json_file.h"
#include "common/layout/path_util.h"
#include "common/log/logger.h"
#include "common/settings.h"

namespace common::layout {

HollisPathConfig NewHollisPathConfig(const std::string& baseFolder) {
  const std::string bootstrap = JoinPath({baseFolder, "components", "bootstrap", "common"});
  const std::string hollis = JoinPath({baseFolder, "components", "hollis", "common"});
  const std::string agent = JoinPath({baseFolder, "components", "vantor_agent", "common"});
  return HollisPathConfig{
      .CertFolder = JoinPath({bootstrap, "ssl"}),
      .BootstrapCfgFile = JoinPath({bootstrap, "bootstrap.cfg"}),
      .BootstrapHeartbeatFile = JoinPath({bootstrap, "last_successful_heartbeat_info.json"}),
      .HollisCommonFolder = hollis,
      .SmartSocketFile = JoinPath({agent, "config", "SmartSocket.json"}),
      .AgentConfigFilePath = JoinPath({agent, "config.json"}),
      .MetricsFile = JoinPath({hollis, "hollis_metrics.log"}),
      .PipeNameFile = JoinPath({hollis, "pipe_name.txt"}),
      .SocketFile = JoinPath({hollis, "communicator.sock"}),
      .ProxyConfigFile = JoinPath({bootstrap, "proxy.config"}),
      .RpcSocketFile = JoinPath({hollis, "hollis.rpc.sock"}),
      .LockFile = JoinPath({hollis, "hollis.lock"}),
  };
}

Result<std::string> BaseFolderFromExecutable() {
  std::vector<char> buf(4096);
  // readlink does not terminate what it writes, so the returned length bounds the string.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return Error(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
  return DropLastElements(std::string(buf.data(), static_cast<size_t>(n)), 4);
}

Result<std::string> AllConfig::GetClientID() const {
  const char* env = std::getenv("BOOTSTRAP_CLIENT_ID");
  if (env == nullptr || *env == '\0') return Error("CLIENT_ID cannot be found");
  // Compiled once, on the first call. With the anchors, FullMatch accepts exactly 32 hex digits of
  // either case, so 31 or 33 digits, or a "g", fail.
  static const RE2 kMd5("^[a-fA-F0-9]{32}$");
  if (!RE2::FullMatch(env, kMd5)) return Error("CLIENT_ID is not valid md5");
  return std::string(env);
}

Result<std::string> AllConfig::GetRegion() const {
  auto doc = JsonFile{paths_->BootstrapHeartbeatFile}.Read();
  if (!doc) return doc.error();
  std::string region;
  // A file holding just null gives an empty region without error.
  if (doc->is_null()) return region;
  // A region of the wrong kind must fail here: read as empty it would make "https://.api.<domain>"
  // the platform's address.
  if (!doc->is_object()) {
    return Error("json: cannot unmarshal " + std::string(json::KindName(*doc)) +
                 " into Go value of type HeartbeatInfo");
  }
  // As the heartbeat tests show, this finds "region" in any case and fails on a member that is not
  // text, with a message naming the field.
  if (auto st = json::ReadString(*doc, "Region", region); !st) return st.error();
  return region;
}

Result<std::string> AllConfig::GetIngressAPIServerName() const {
  auto region = GetRegion();
  if (!region) {
    log::Logf("Failed to get region from Bootstrap Heartbeat File. err: {}",
              region.error().message());
    return region.error();
  }
  return "https://" + *region + ".api." + IngressDomain();
}

}  // namespace common::layout
