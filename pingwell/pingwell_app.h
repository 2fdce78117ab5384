#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/cli/flag_set.h"
#include "common/error.h"
#include "pingwell/probes.h"
#include "pingwell/proxy.h"
#include "pingwell/proxy_address.h"
#include "pingwell/server_list.h"
#include "pingwell/test_result.h"

namespace pingwell {

struct PingwellOptions {
  std::string filepath;
  bool debug = false;
  std::string proxyAddress;
  bool runAllTests = false;
  std::string reportPath;
};

std::vector<common::cli::FlagDef> PingwellFlags();
PingwellOptions OptionsFrom(const common::cli::FlagParse& parsed);

// runTestCases and runConnectivityTest, on the given probes.
TestResult RunTestCases(const std::string& address, Probes& probes, const Domain& domain,
                        const std::function<void(const std::string&)>& debug);
TestResult RunConnectivityTest(const ServerList& servers, Probes& probes, const Domain& domain,
                               const std::function<void(const std::string&)>& debug);

struct PingwellEnvironment {
  std::ostream* console = nullptr;
  bool colour = false;                          // tags in colour (NO_COLOR not set)
  std::function<void(const std::string&)> log;  // diagnostic line; called only with `debug`
  // The tests through `proxy` (none: direct), reading certificates from `folder`.
  std::function<std::unique_ptr<Probes>(const std::string& folder,
                                        const std::optional<ProxyUrl>& proxy)>
      probes;
  std::string domain;                                      // DEFAULT_HOSTNAME
  common::Result<std::string> workingDir = std::string();  // the folder when `filepath` is empty
};

// The whole run; returns the exit status.
int RunPingwell(PingwellOptions options, const PingwellEnvironment& env);

}  // namespace pingwell
