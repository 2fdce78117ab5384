// ferrow: turns an installation token into the host's CA bundle, client certificate and key, and
// agent configuration. See README.md.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <random>

#include "common/cli/console_line.h"
#include "common/cli/flag_set.h"
#include "common/settings.h"
#include "ferrow/curl_http_client.h"
#include "ferrow/ferrow_app.h"

#ifndef FERROW_FIPS
#define FERROW_FIPS 0
#endif

namespace {

// Diagnostic lines on standard error, prefixed with the local date and time.
void LogLine(std::string_view line) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::cerr << stamp << line << "\n";
}

common::Result<std::string> Resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return common::Error("lookup " + host + ": " + gai_strerror(rc));
  }
  std::string out = "[";
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {0};
    const void* addr =
        a->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if (inet_ntop(a->ai_family, addr, buf, sizeof buf) == nullptr) continue;
    if (out.size() > 1) out += " ";
    out += buf;
  }
  freeaddrinfo(res);
  return out + "]";
}

}  // namespace

int main(int argc, char** argv) {
  const auto defs = ferrow::FerrowFlags();
  auto parsed = common::cli::ParseFlags(defs, std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.outcome != common::cli::FlagParse::Outcome::kOk) {
    if (parsed.outcome == common::cli::FlagParse::Outcome::kError)
      std::cerr << parsed.error << "\n";
    std::cerr << common::cli::Usage("ferrow", defs);
    return parsed.outcome == common::cli::FlagParse::Outcome::kHelp ? 0 : 2;
  }
  // libcurl is told not to touch signals (CURLOPT_NOSIGNAL), so a peer that closes a connection
  // while TLS writes to it, or a console that went away, must not end the tool by SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::random_device seed;
  std::mt19937 rng(seed());

  ferrow::FerrowEnvironment env;
  env.console = &std::cout;
  env.colour = common::cli::TagColourWanted(std::getenv("NO_COLOR"));
  env.log = LogLine;
  env.clients = ferrow::NewCurlHttpClient;
  env.randomInt = [&rng](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng);
  };
  env.getenv = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v != nullptr ? v : "");
  };
  env.resolve = Resolve;
  env.domain = common::IngressDomain();
  env.fips = FERROW_FIPS != 0;
  const int status = ferrow::RunFerrow(ferrow::OptionsFrom(parsed), env);
  std::cout.flush();
  curl_global_cleanup();
  return status;
}
