#pragma once

#include <string>

namespace common::layout {

// Where a component finds the communicator's files. Built once at program start.
struct ClientPathConfig {
  std::string PipeNameFile;
  std::string SocketFile;
  std::string RpcSocketFile;
};

// From the communicator folder (<base>/components/hollis).
ClientPathConfig NewClientPathConfig(const std::string& communicatorFolder);

// From BOOTSTRAP_COMPONENT_COMMON (the bootstrap's common folder); when it is unset or empty,
// relative to the working directory: ../../../components/hollis.
ClientPathConfig DefaultPathConfig();

}  // namespace common::layout
