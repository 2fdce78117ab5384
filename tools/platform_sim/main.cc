// platform_sim: a stand-in for the cloud platform, for tests and the demo. See README.md.
#include <fmt/format.h>
#include <kj/async-io.h>
#include <kj/async-unix.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/clock.h"
#include "tools/platform_sim/file_util.h"
#include "tools/platform_sim/options.h"
#include "tools/platform_sim/pki.h"
#include "tools/platform_sim/script_signer.h"
#include "tools/platform_sim/server.h"

namespace {

using platform_sim::Flags;

// Printed for the "help" command and appended to every usage error.
constexpr char kUsage[] = R"(usage:
  platform_sim [serve] --state DIR --listen ADDR:PORT [--admin ADDR:PORT]
               --client-id ID --host-creds DIR [--host NAME]... [--max-poll-wait SECONDS]
               [--max-body-bytes N]
               [--ping-listen ADDR:PORT] [--deploy-token SECRET] [--collector HOST:PORT]...
  platform_sim make-host-creds --out DIR [--state DIR] [--cn NAME]
  platform_sim sign-script --state DIR [--in FILE] [--expiry UNIX_SECONDS]
)";

// Reports to stderr with a program prefix and returns exit status 1, so callers can write `return
// Fail(...)`.
int Fail(const std::string& message) {
  std::cerr << "platform_sim: " << message << "\n";
  return 1;
}

int Serve(const Flags& flags) {
  // Checks the required flags before any parsing, so the first missing one is named along with the
  // usage text.
  for (const char* required : {"state", "listen", "client-id", "host-creds"}) {
    if (!flags.Has(required)) return Fail(fmt::format("--{} is required\n{}", required, kUsage));
  }
  platform_sim::ServerConfig config;
  config.stateDir = flags.Get("state");
  config.listen = flags.Get("listen");
  config.admin = flags.Get("admin", "127.0.0.1:0");
  config.clientId = flags.Get("client-id");
  config.hostCredsDir = flags.Get("host-creds");
  config.hosts = flags.All("host");
  config.pingListen = flags.Get("ping-listen");
  config.deployToken = flags.Get("deploy-token");
  config.collectors = flags.All("collector");
  if (flags.Has("max-poll-wait")) {
    try {
      // Accepts whole seconds only. std::stoll throws on text without a leading number or on a
      // value out of range, and that becomes a usage error; for example, "30" gives 30 *
      // kj::SECONDS.
      config.maxPollWait = std::stoll(flags.Get("max-poll-wait")) * kj::SECONDS;
    } catch (const std::exception&) {
      return Fail("--max-poll-wait takes whole seconds");
    }
  }
  if (flags.Has("max-body-bytes")) {
    try {
      config.maxBodyBytes = std::stoull(flags.Get("max-body-bytes"));
    } catch (const std::exception&) {
      return Fail("--max-body-bytes takes a number of bytes");
    }
  }

  // captureSignal routes SIGINT and SIGTERM to kj's event port instead of the default action,
  // which would end the process; `stop` resolves on whichever of the two arrives first.
  kj::UnixEventPort::captureSignal(SIGINT);
  kj::UnixEventPort::captureSignal(SIGTERM);
  auto io = kj::setupAsyncIo();
  kj::Promise<void> stop = io.unixEventPort.onSignal(SIGINT).ignoreResult().exclusiveJoin(
      io.unixEventPort.onSignal(SIGTERM).ignoreResult());
  common::RealClock clock;
  auto st = platform_sim::RunServer(config, io, clock, kj::mv(stop), nullptr);
  // A failed RunServer status is reported and gives exit status 1.
  if (!st) return Fail(st.error().message());
  return 0;
}

int MakeHostCreds(const Flags& flags) {
  if (!flags.Has("out")) return Fail(fmt::format("--out is required\n{}", kUsage));
  // With --state, the CA is loaded from that folder or created and saved there, so later runs with
  // the same folder reuse that root. Without it, the CA lives in memory only and is gone once the
  // command exits.
  auto pki = flags.Has("state") ? platform_sim::Pki::LoadOrCreate(flags.Get("state"))
                                : platform_sim::Pki::CreateEphemeral();
  if (!pki) return Fail(pki.error().message());
  auto st =
      platform_sim::WriteHostCreds(*pki, flags.Get("out"), flags.Get("cn", "platform-sim-host"));
  if (!st) return Fail(st.error().message());
  return 0;
}

int SignScript(const Flags& flags) {
  if (!flags.Has("state")) return Fail(fmt::format("--state is required\n{}", kUsage));
  auto pki = platform_sim::Pki::LoadOrCreate(flags.Get("state"));
  if (!pki) return Fail(pki.error().message());
  std::string document;
  // When --in is absent or "-", the document is read from stdin.
  if (flags.Get("in", "-") == "-") {
    document.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    auto read = platform_sim::ReadWholeFile(flags.Get("in"));
    if (!read) return Fail(read.error().message());
    document = std::move(*read);
  }
  int64_t expiry = 0;
  try {
    // The default expiry is one hour from now in Unix seconds; for example, now = 1,000,000 gives
    // 1,003,600.
    expiry = flags.Has("expiry") ? std::stoll(flags.Get("expiry"))
                                 : std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                           .count() +
                                       3600;
  } catch (const std::exception&) {
    return Fail("--expiry takes seconds since 1970");
  }
  auto signed_ = platform_sim::ScriptSigner(*pki).Sign(document, expiry);
  if (!signed_) return Fail(signed_.error().message());
  // The signing result is printed as a single JSON object on one line of stdout, so it can be
  // piped into other tools.
  std::cout << nlohmann::json{{"sha256Checksum", signed_->sha256Checksum},
                              {"expiry", signed_->expiry},
                              {"signature", signed_->signature}}
                   .dump()
            << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // SIGPIPE is ignored so that a write to a closed peer socket fails with an error instead of
  // killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Every flag that any command accepts is listed; a flag meant for another command parses fine
  // and is simply never read.
  auto flags = platform_sim::ParseFlags(
      std::vector<std::string>(argv + 1, argv + argc),
      {"state", "listen", "admin", "client-id", "host-creds", "host", "max-poll-wait",
       "max-body-bytes", "out", "cn", "in", "expiry", "ping-listen", "deploy-token", "collector"});
  if (!flags) return Fail(flags.error().message() + "\n" + kUsage);
  // A command line with no bare word has already become "serve" inside ParseFlags.
  if (flags->command == "serve") return Serve(*flags);
  if (flags->command == "make-host-creds") return MakeHostCreds(*flags);
  if (flags->command == "sign-script") return SignScript(*flags);
  if (flags->command == "help") {
    std::cout << kUsage;
    return 0;
  }
  return Fail(fmt::format("unknown command {:?}\n{}", flags->command, kUsage));
}
