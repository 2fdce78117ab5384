/*
 * Runs the connectivity check end to end. It reads flags into options and loads the server list
 * from config.json under the chosen folder. It then probes the ingress server and then the
 * collectors, each through socket connect, Orvane ping, TLS handshake and agent ping. Results are
 * compared by pass count and the best is kept; when a proxy run fails, the run is repeated without
 * the proxy and the result with more passes wins. The console gets tagged PASS/FAIL lines, and the
 * exit status tells whether all, some or none of the four checks passed.
 */
#include "pingwell/pingwell_app.h"

#include "common/cli/console_line.h"
#include "common/cli/masked_url.h"
#include "pingwell/pingwell_error.h"

namespace pingwell {
namespace {

using common::cli::ConsoleLine;
using common::cli::MaskUrlCredentials;
using common::cli::TagColour;

// Sends the probes' diagnostic lines to the log only with `debug`.
std::function<void(const std::string&)> DebugSink(const PingwellOptions& o,
                                                  const PingwellEnvironment& env) {
  if (!o.debug) return [](const std::string&) {};
  return env.log;
}

}  // namespace

std::vector<common::cli::FlagDef> PingwellFlags() {
  return {
      {"filepath", false, "Manually set output file path"},
      {"debug", true, "Enable debug mode"},
      {"proxyAddress", false,
       "Specify proxyAddress to be used for connectivity test. EG: --proxyAddress "
       "//10.0.0.1:8888 or --proxyAddress http://10.0.0.1:8888"},
      {"runAllTests", true, "Specify whether to run all tests for all collectors."},
      {"reportPath", false, "Specify the location where connectivity test results will output to."},
  };
}

PingwellOptions OptionsFrom(const common::cli::FlagParse& parsed) {
  PingwellOptions o;
  o.filepath = parsed.Text("filepath");
  o.debug = parsed.Flag("debug");
  o.proxyAddress = parsed.Text("proxyAddress");
  o.runAllTests = parsed.Flag("runAllTests");
  o.reportPath = parsed.Text("reportPath");
  return o;
}

TestResult RunTestCases(const std::string& address, Probes& probes, const Domain& domain,
                        const std::function<void(const std::string&)>& debug) {
  debug("Beginning tests for addr " + address + "\n");
  TestResult r;
  r.Address = address;
  auto conn = probes.SocketConnect(address);
  r.SocketConnectRes = conn.ok();
  // A failed socket connect returns at once, leaving every other result at TestResult's defaults,
  // so no TLS attempt is made.
  if (!conn) return r;
  r.OrvPingRes = probes.OrvPing(**conn).ok();
  // The plain connection is closed before the bootstrap, storage and TLS connects are opened.
  conn->reset();
  if (domain.NeedsOtherChecks(address)) {
    for (const char* kind : {"bootstrap", "storage"}) {
      const std::string other = GetOtherAddress(address, kind, domain);
      debug(std::string("Checking connection to ") + kind + " " + other + "\n");
      auto c = probes.SocketConnect(other);
      // Both steps must pass; a connect failure skips the ping and marks that address as failed.
      const bool passed = c.ok() && probes.OrvPing(**c).ok();
      (std::string_view(kind) == "bootstrap" ? r.BootstrapURLFail : r.StorageURLFail) = !passed;
    }
  }
  // TLS is tried whatever the Orvane ping gave, and the agent ping runs only on a TLS connection
  // that was made.
  auto tls = probes.TlsConnect(address);
  r.TLSConnectRes = tls.ok();
  if (tls) r.AgentPingRes = probes.AgentPing(**tls).ok();
  return r;
}

TestResult RunConnectivityTest(const ServerList& servers, Probes& probes, const Domain& domain,
                               const std::function<void(const std::string&)>& debug) {
  // Every collector is tested even when the ingress server passed all four (runAllTests is
  // always set); the ingress result still wins ties.
  TestResult best = RunTestCases(servers.ingress, probes, domain, debug);
  for (const auto& collector : servers.collectors) {
    TestResult r = RunTestCases(collector, probes, domain, debug);
    // Example: the ingress passes 2 and a collector 3, so the collector is kept; a later collector
    // that also passes 3 does not replace it.
    if (r.getPassCount() > best.getPassCount()) best = r;
    if (r.isAllPassed()) break;
  }
  return best;
}

int RunPingwell(PingwellOptions o, const PingwellEnvironment& env) {
  // Forced on, so the debug line always shows true whatever the flag said.
  o.runAllTests = true;
  auto debug = DebugSink(o, env);
  auto line = [&env](const std::string& message, const char* tag, TagColour colour) {
    *env.console << ConsoleLine(message, tag, colour, env.colour);
  };
  auto warn = [&line](const std::string& m) { line(m, "WARNING", TagColour::kYellow); };
  auto info = [&line](const std::string& m) { line(m, "INFO", TagColour::kGreen); };

  if (o.filepath.empty() && !env.workingDir) {
    // Without a folder the files would be looked for under "/".
    warn("Connectivity test failed: can't open config file");
    warn("Unable to get current working directory: " + env.workingDir.error().message());
    return 1;
  }
  const std::string folder = o.filepath.empty() ? *env.workingDir : o.filepath;
  // Parsed here, but an invalid address is reported only after the server list has loaded, so
  // config errors take precedence.
  auto proxy = ParseProxyAddress(o.proxyAddress);
  debug("File path     : " + o.filepath);
  debug(std::string("Debug option  : ") + (o.debug ? "true" : "false"));
  debug("Proxy Address : " + MaskUrlCredentials(o.proxyAddress));
  debug(std::string("runAllTests   : ") + (o.runAllTests ? "true" : "false"));
  if (!o.reportPath.empty()) debug("Report Path   : " + o.reportPath);

  const Domain domain = Domain::From(env.domain);
  auto servers = ReadServerList(folder + "/config.json", domain, debug);
  if (!servers) {
    // A multi-line error becomes one warning per line, and the exit status comes from ExitStatusOf
    // for that error.
    std::string_view lines = servers.error().message();
    while (!lines.empty()) {
      auto nl = lines.find('\n');
      warn(std::string(lines.substr(0, nl)));
      lines = nl == std::string_view::npos ? "" : lines.substr(nl + 1);
    }
    return ExitStatusOf(servers.error());
  }
  if (!proxy) {
    warn("Connectivity test failed: invalid proxy address");
    return 2;
  }
  if (*proxy) {
    info("Proxy Configuration Configured: " + (*proxy)->Redacted());
  } else {
    info("No Proxy URL detected.");
  }

  auto probes = env.probes(folder, *proxy);
  TestResult best = RunConnectivityTest(*servers, *probes, domain, debug);
  // The direct retry replaces the proxied result only with strictly more passes, so a tie keeps
  // the proxied one.
  if (*proxy && !best.isAllPassed()) {
    warn("Connectivity Tests with Proxy did not pass. Testing again without proxy configuration.");
    auto direct = env.probes(folder, std::nullopt);
    TestResult second = RunConnectivityTest(*servers, *direct, domain, debug);
    if (second.getPassCount() > best.getPassCount()) best = second;
  }

  if (best.isAllPassed()) {
    info("All Connectivity Tests Passed");
  } else {
    warn("No endpoint passed all connectivity tests, displaying the best test result for " +
         best.Address);
    auto outcome = [&line](const char* name, bool passed) {
      if (passed) {
        line(name, "PASS", TagColour::kGreen);
      } else {
        line(name, "FAIL", TagColour::kRed);
      }
    };
    outcome("Socket connect result", best.SocketConnectRes);
    outcome("Orvane Ping result", best.OrvPingRes);
    outcome("TLS hand-shake result", best.TLSConnectRes);
    outcome("Agent Ping result", best.AgentPingRes);
  }
  // The full result goes out as JSON only through the debug sink.
  debug(best.ToJson());
  const int passed = best.getPassCount();
  // Example: 4 passes exit 0, 0 passes exit 20, and 1 to 3 passes exit 10.
  return passed == 4 ? 0 : (passed == 0 ? 20 : 10);
}

}  // namespace pingwell
