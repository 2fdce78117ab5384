#pragma once

#include <string>

#include "common/error.h"

namespace brantle {

// A command the platform sent for another component, handed to hollis.
struct CommandStruct {
  std::string CommandType;
  std::string CommandData;  // bytes
  std::string InvocationId;
  std::string InvocationType;
  std::string Destination;
  std::string Parameters;
  std::string Metadata;
};

// Hands configurations and commands for other components to hollis. Called from the beacon
// loop's thread only.
class HollisNotifier {
 public:
  virtual ~HollisNotifier() = default;
  // `hash` is the raw SHA-256 digest of the untrimmed content. Failures are logged.
  virtual void NotifyConfig(const std::string& componentName, const std::string& content,
                            const std::string& hash, bool reRegister) = 0;
  virtual common::Status NotifyCommand(bool reRegister, const CommandStruct& command) = 0;
  // A new pass of the beacon loop begins: notifications kept back from earlier passes go out now.
  virtual void BeginPass() {}
};

}  // namespace brantle
