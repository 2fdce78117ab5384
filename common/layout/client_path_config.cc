/*
 * Builds the paths a component uses to reach the communicator, from a given communicator folder or
 * from the bootstrap's common folder named in the environment.
 */
#include "common/layout/client_path_config.h"

#include <cstdlib>

#include "common/layout/path_util.h"

namespace common::layout {

ClientPathConfig NewClientPathConfig(const std::string& communicatorFolder) {
  return ClientPathConfig{
      .PipeNameFile = JoinPath({communicatorFolder, "common", "pipe_name.txt"}),
      .SocketFile = JoinPath({communicatorFolder, "common", "communicator.sock"}),
      .RpcSocketFile = JoinPath({communicatorFolder, "common", "hollis.rpc.sock"}),
  };
}

ClientPathConfig DefaultPathConfig() {
  const char* env = std::getenv("BOOTSTRAP_COMPONENT_COMMON");
  // Unset gives an empty base, and the joined paths then stay relative, as in
  // "../../../components/hollis/common/hollis.rpc.sock".
  std::string bootstrapCommon = env != nullptr ? env : "";
  return NewClientPathConfig(
      JoinPath({bootstrapCommon, "..", "..", "..", "components", "hollis"}));
}

}  // namespace common::layout
