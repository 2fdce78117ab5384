#pragma once

#include <functional>
#include <string>

#include "common/error.h"

namespace common::layout {

// The broker's view of the install layout. The broker runs with its working directory one folder
// below <base>/components/brantle, so the base folder is the working directory less three
// elements. Every call asks for the working directory again.
class BrokerPaths final {
 public:
  using WorkingDirFn = std::function<Result<std::string>()>;

  // Uses the process's working directory.
  BrokerPaths();
  explicit BrokerPaths(WorkingDirFn workingDir);

  Result<std::string> GetBaseFolderPath() const;
  Result<std::string> GetBootstrapCommonFolderPath() const;
  Result<std::string> GetBootstrapCfgPath() const;
  Result<std::string> GetLastSuccessfulCommunicationPath() const;
  // Empty text (and no error) when the working directory is unknown.
  std::string GetCertFilePath() const;
  Result<std::string> GetBrantleCommonFolderPath() const;
  Result<std::string> GetBrantleTempFolderPath() const;
  Result<std::string> GetMetricsFilePath() const;
  Result<std::string> GetBrantleConfigFilePath() const;
  Result<std::string> GetBeaconConfigPath() const;

 private:
  Result<std::string> Below(std::initializer_list<std::string_view> rest) const;
  WorkingDirFn workingDir_;
};

Result<std::string> CurrentWorkingDir();

}  // namespace common::layout
