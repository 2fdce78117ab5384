#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/cli/flag_set.h"
#include "common/error.h"
#include "ferrow/http_client.h"

namespace ferrow {

struct FerrowOptions {
  std::string token;
  std::string httpsProxy;
  std::string filepath;
  bool debug = false;
  bool curlMode = false;
};

// The command line's options with their help texts.
std::vector<common::cli::FlagDef> FerrowFlags();
FerrowOptions OptionsFrom(const common::cli::FlagParse& parsed);

// What the tool works with; main() wires the real ones, tests their own.
struct FerrowEnvironment {
  std::ostream* console = nullptr;            // result lines
  bool colour = false;                        // tags in colour (NO_COLOR not set)
  std::function<void(std::string_view)> log;  // one diagnostic line (no line end)
  HttpClientFactory clients;
  std::function<int(int lo, int hi)> randomInt;  // uniform, both ends included
  std::function<std::string(const char* name)> getenv;
  // Addresses of a host name as "[a b ...]", or the lookup's error.
  std::function<common::Result<std::string>(const std::string& host)> resolve;
  std::string domain;  // hostPostfix, the platform's ingress domain
  bool fips = false;
};

// The endpoint settings.
inline constexpr int kMaxRetries = 20;
inline constexpr int kMinTimeoutSeconds = 1;
inline constexpr int kMaxTimeoutSeconds = 10;

// Runs the tool once and returns its exit status; every outcome prints its console line.
int RunFerrow(const FerrowOptions& options, const FerrowEnvironment& env);

}  // namespace ferrow
