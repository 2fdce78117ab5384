#include "brantle/confmgr/config_store.h"

#include <set>

namespace brantle::confmgr {

const std::map<std::string, std::string>& DefaultComponentTable() {
  // "ostrel" is the key the platform knows this component's configuration by; the component itself
  // registers with hollis as "Ostrel".
  static const std::map<std::string, std::string> table = {
      {"ostrel", "components/ostrel/common/ostrel_config.json"},
      {"sysmon_installer", "components/sysmon_installer/common/sysmon_installer_config.json"},
      {"sysmon_service", "components/sysmon_installer/common/orvane_sysmon_config.xml"},
      {"brx_beacon", "components/brantle/common/beacon_info.json"},
      {"confmgr", "components/brantle/common/confmgr.json"},
  };
  return table;
}

bool IsMemOnlyComponent(const std::string& componentName) {
  static const std::set<std::string> memOnly = {"bastil", "bastil_linux", "bastil_darwin"};
  return memOnly.count(componentName) != 0;
}

}  // namespace brantle::confmgr
