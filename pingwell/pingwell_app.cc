#include "pingwell/pingwell_app.h"

#include "common/cli/console_line.h"
#include "common/cli/percent_decode.h"
#include "pingwell/pingwell_error.h"

namespace pingwell {
namespace {

using common::cli::ConsoleLine;
using common::cli::PercentDecode;
using common::cli::TagColour;

bool CleanText(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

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

common::Result<std::optional<ProxyUrl>> ParseProxyAddress(const std::string& text) {
  if (text.empty()) return std::optional<ProxyUrl>();
  const common::Error bad("invalid proxy address");
  ProxyUrl p;
  std::string_view rest = text;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    p.scheme = std::string(rest.substr(0, scheme));
    rest.remove_prefix(scheme + 3);
  } else if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
  }
  if (p.scheme.empty()) p.scheme = "http";
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    auto colon = userinfo.find(':');
    p.hasUser = true;
    if (!PercentDecode(userinfo.substr(0, colon), p.username)) return bad;
    if (colon != std::string_view::npos && !PercentDecode(userinfo.substr(colon + 1), p.password)) {
      return bad;
    }
    authority.remove_prefix(at + 1);
  }
  if (authority.empty() || !CleanText(authority) || !CleanText(p.scheme)) return bad;
  std::string host(authority);
  std::string port;
  if (host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return bad;
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return bad;
      port = host.substr(close + 2);
    }
    host = host.substr(1, close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(':') == colon) {
    port = host.substr(colon + 1);
    host.resize(colon);
  }
  if (host.empty()) return bad;
  if (port.empty()) port = "8443";
  p.hostPort = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  return std::optional<ProxyUrl>(std::move(p));
}

TestResult RunTestCases(const std::string& address, Probes& probes, const Domain& domain,
                        const std::function<void(const std::string&)>& debug) {
  debug("Beginning tests for addr " + address + "\n");
  TestResult r;
  r.Address = address;
  auto conn = probes.SocketConnect(address);
  r.SocketConnectRes = conn.ok();
  if (!conn) return r;
  r.OrvPingRes = probes.OrvPing(**conn).ok();
  conn->reset();
  if (domain.NeedsOtherChecks(address)) {
    for (const char* kind : {"bootstrap", "storage"}) {
      const std::string other = GetOtherAddress(address, kind, domain);
      debug(std::string("Checking connection to ") + kind + " " + other + "\n");
      auto c = probes.SocketConnect(other);
      const bool passed = c.ok() && probes.OrvPing(**c).ok();
      (std::string_view(kind) == "bootstrap" ? r.BootstrapURLFail : r.StorageURLFail) = !passed;
    }
  }
  auto tls = probes.TlsConnect(address);
  r.TLSConnectRes = tls.ok();
  if (tls) r.AgentPingRes = probes.AgentPing(**tls).ok();
  return r;
}

TestResult RunConnectivityTest(const ServerList& servers, Probes& probes, const Domain& domain,
                               const std::function<void(const std::string&)>& debug) {
  TestResult best = RunTestCases(servers.ingress, probes, domain, debug);
  if (best.isAllPassed()) return best;
  for (const auto& collector : servers.collectors) {
    TestResult r = RunTestCases(collector, probes, domain, debug);
    if (r.getPassCount() > best.getPassCount()) best = r;
    if (r.isAllPassed()) break;
  }
  return best;
}

int RunPingwell(PingwellOptions o, const PingwellEnvironment& env) {
  o.runAllTests = true;
  auto debug = DebugSink(o, env);
  auto line = [&env](const std::string& message, const char* tag, TagColour colour) {
    *env.console << ConsoleLine(message, tag, colour, env.colour);
  };
  auto warn = [&line](const std::string& m) { line(m, "WARNING", TagColour::kYellow); };
  auto info = [&line](const std::string& m) { line(m, "INFO", TagColour::kGreen); };

  const std::string folder = o.filepath.empty() ? env.workingDir : o.filepath;
  auto proxy = ParseProxyAddress(o.proxyAddress);
  debug("File path     : " + o.filepath);
  debug(std::string("Debug option  : ") + (o.debug ? "true" : "false"));
  debug("Proxy Address : " + (!proxy   ? std::string("(not a URL)")
                              : *proxy ? (*proxy)->Redacted()
                                       : ""));
  debug(std::string("runAllTests   : ") + (o.runAllTests ? "true" : "false"));
  if (!o.reportPath.empty()) debug("Report Path   : " + o.reportPath);

  const Domain domain = Domain::From(env.domain);
  auto servers = ReadServerList(folder + "/config.json", domain, debug);
  if (!servers) {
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
  debug(best.ToJson());
  const int passed = best.getPassCount();
  return passed == 4 ? 0 : (passed == 0 ? 20 : 10);
}

}  // namespace pingwell
