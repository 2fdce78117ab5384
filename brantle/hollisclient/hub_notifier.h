#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "brantle/beacon/hollis_notifier.h"
#include "brantle/hollisclient/hollis_client.h"

namespace brantle::hollisclient {

// Go's strings.TrimSpace: leading and trailing Unicode white space removed.
std::string TrimSpace(std::string_view s);

// The hub's notifier: builds the documents notifyConfig carries, registers once more when hollis
// says the broker is not connected, and logs a run of identical failures once. Called from the
// beacon loop's thread only.
class HubNotifier final : public HollisNotifier {
 public:
  explicit HubNotifier(HollisRpcInterface& client) : client_(client) {}

  void NotifyConfig(const std::string& componentName, const std::string& content,
                    const std::string& hash, bool reRegister) override;
  common::Status NotifyCommand(bool reRegister, const CommandStruct& command) override;

  // configData: [{"<component>":"<content trimmed>"}].
  static std::string ConfigDataDocument(const std::string& componentName,
                                        const std::string& content);
  // configChecksum: [{"<component>":"<hash as lower-case hex>"}].
  static std::string ConfigChecksumDocument(const std::string& componentName,
                                            const std::string& hash);

 private:
  bool sameAsRemembered(const common::Error& err) const;

  HollisRpcInterface& client_;
  std::optional<common::Error> lastErr_;
};

}  // namespace brantle::hollisclient
