#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace pingwell {

// The ingress domain D and the markers derived from it. A marker that comes out empty (D has two
// labels or fewer) matches nothing.
struct Domain {
  std::string hostname;            // DEFAULT_HOSTNAME
  std::string ingressMarker;       // D without its last two labels
  std::string ingressCheckMarker;  // D without its first and its last label

  static Domain From(std::string hostname);
  bool IsIngress(std::string_view serverName) const;
  bool NeedsOtherChecks(std::string_view address) const;
};

inline constexpr const char* kDefaultRegion = "us";

// getOtherAddress: the region's "bootstrap" or "storage" server beside an ingress address
// ("<label>.<D>:443" -> "<label>.bootstrap.<D>:443"); empty for another kind or a host outside D.
std::string GetOtherAddress(std::string_view address, std::string_view kind, const Domain& domain);

struct ServerList {
  std::string ingress;  // empty when there is none
  std::vector<std::string> collectors;
};

// Reads "servers" from the folder's config.json and splits it. Failures carry the exit status and
// console lines (see PingwellError).
common::Result<ServerList> ReadServerList(const std::string& configPath, const Domain& domain,
                                          const std::function<void(const std::string&)>& debug);

}  // namespace pingwell
