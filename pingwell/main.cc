// pingwell: tests whether a provisioned host reaches every configured platform server. See
// README.md.
#include <signal.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>

#include "common/cli/console_line.h"
#include "common/cli/flag_set.h"
#include "common/settings.h"
#include "pingwell/pingwell_app.h"

namespace {

// Writes one diagnostic line to stderr behind a local-time stamp, adding a newline only when the
// line does not already end in one.
void LogLine(const std::string& line) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::cerr << stamp << line << (line.empty() || line.back() != '\n' ? "\n" : "");
}

}  // namespace

int main(int argc, char** argv) {
  // Ignored so that writing to a closed socket fails with an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  const auto defs = pingwell::PingwellFlags();
  auto parsed = common::cli::ParseFlags(defs, std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.outcome != common::cli::FlagParse::Outcome::kOk) {
    if (parsed.outcome == common::cli::FlagParse::Outcome::kError)
      std::cerr << parsed.error << "\n";
    std::cerr << common::cli::Usage("pingwell", defs);
    // Help exits 0; any other outcome that is not ok, errors included, prints usage and exits 2.
    return parsed.outcome == common::cli::FlagParse::Outcome::kHelp ? 0 : 2;
  }
  pingwell::PingwellEnvironment env;
  env.console = &std::cout;
  env.colour = common::cli::TagColourWanted(std::getenv("NO_COLOR"));
  env.log = LogLine;
  const auto options = pingwell::OptionsFrom(parsed);
  // `options` is captured by reference, which holds because env.probes is only called inside
  // RunPingwell, within main's scope. The debug flag chooses LogLine or a no-op as the probes'
  // diagnostic sink.
  env.probes = [&options](const std::string& folder,
                          const std::optional<pingwell::ProxyUrl>& proxy) {
    return pingwell::NewNetProbes(
        folder, proxy,
        options.debug ? std::function<void(const std::string&)>(LogLine)
                      : [](const std::string&) {});
  };
  env.domain = common::IngressDomain();
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  // A failed current_path is kept as an error, and RunPingwell reports it only when no filepath
  // was given.
  if (ec) {
    env.workingDir = common::Error(ec.message());
  } else {
    env.workingDir = cwd.string();
  }
  const int status = pingwell::RunPingwell(options, env);
  std::cout.flush();
  return status;
}
