#include "tests/e2e/platform_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

namespace e2e {

namespace fs = std::filesystem;

using testing_support::BuiltProgram;
using testing_support::ChildProcess;
using testing_support::DisposableHost;
using testing_support::ReadFileOrEmpty;
using testing_support::WaitUntil;

bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

long PeakRssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void PlatformTest::SetUp() {
  auto host = DisposableHost::Create();
  if (!host) GTEST_SKIP() << "no disposable host here: " << host.error().message();
  host_ = std::move(*host);
  host_->WriteBootstrapCfg(kClientId);
  host_->WriteHeartbeat("us1");
  host_->WriteCredentials();
  host_->SetHosts({ApiHost("us1"), ApiHost("eu1")});
  common_ = host_->componentCommon("brantle");
}

void PlatformTest::TearDown() {
  if (sim_) {
    sim_->Signal(SIGTERM);
    sim_->Wait(std::chrono::seconds(5));
  }
}

void PlatformTest::StartSimulator(int maxPollWaitSeconds) {
  StartSimulatorWith({"--host", ApiHost("us1"), "--host", ApiHost("eu1"), "--max-poll-wait",
                      std::to_string(maxPollWaitSeconds)});
}

void PlatformTest::StartSimulatorWith(const std::vector<std::string>& args) {
  StartPlatformSimulator(*host_, args, sim_, admin_);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(admin_->Get("/admin/health").value("ok", false)) << sim_->Stderr();
}

void StartPlatformSimulator(DisposableHost& host, const std::vector<std::string>& args,
                            std::unique_ptr<ChildProcess>& sim, std::unique_ptr<SimAdmin>& admin) {
  const fs::path state = host.scratch() / "sim";
  fs::create_directories(state);
  std::vector<std::string> argv = {BuiltProgram("tools/platform_sim/platform_sim").string(),
                                   "serve",
                                   "--state",
                                   state.string(),
                                   "--listen",
                                   "127.0.0.1:443",
                                   "--admin",
                                   "127.0.0.1:0",
                                   "--client-id",
                                   kClientId,
                                   "--host-creds",
                                   host.bootstrapCommon().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  sim = std::make_unique<ChildProcess>(ChildProcess::Options{
      .argv = std::move(argv),
      .cwd = {},
      .env = {},
      .outputDir = state,
  });
  nlohmann::json ports;
  ASSERT_TRUE(WaitUntil([&] {
    ports = nlohmann::json::parse(ReadFileOrEmpty(state / "ports.json"), nullptr, false);
    return ports.is_object() && ports.contains("admin");
  })) << sim->Stderr();
  host.SetCaBundle(ReadFileOrEmpty(state / "ca.crt"));
  admin = std::make_unique<SimAdmin>(ports["admin"].get<int>());
}

std::unique_ptr<ChildProcess> PlatformTest::StartBrantle(std::map<std::string, std::string> env) {
  env.try_emplace("ORVANE_INGRESS_DOMAIN", kDomain);
  return std::make_unique<ChildProcess>(ChildProcess::Options{
      .argv = {BuiltProgram("brantle/brantle").string()},
      .cwd = host_->releaseFolder("brantle"),
      .env = std::move(env),
      .outputDir = host_->scratch(),
  });
}

std::unique_ptr<ChildProcess> PlatformTest::StartHollis() {
  const fs::path binary = host_->releaseFolder("hollis") / "hollis";
  if (!fs::exists(binary)) fs::copy_file(BuiltProgram("hollis/hollis"), binary);
  // A restarted hollis appends to the log of the one before.
  const std::string started = "hollis started.";
  auto startedCount = [&] { return Occurrences(HollisLog(), started); };
  const size_t before = startedCount();
  auto hollis = std::make_unique<ChildProcess>(ChildProcess::Options{
      .argv = {binary.string()},
      .cwd = host_->releaseFolder("hollis"),
      .env = {{"BOOTSTRAP_CLIENT_ID", kClientId}, {"ORVANE_INGRESS_DOMAIN", kDomain}},
      .outputDir = host_->scratch(),
  });
  EXPECT_TRUE(WaitUntil([&] { return startedCount() > before; }))
      << HollisLog() << hollis->Stderr();
  return hollis;
}

void PlatformTest::WriteBeaconSettings(const std::string& json) const {
  fs::create_directories(common_);
  std::ofstream(common_ / "beacon_info.json") << json << "\n";
}

std::string PlatformTest::Log() const { return ReadFileOrEmpty(common_ / "brantle.log"); }

std::string PlatformTest::HollisLog() const {
  return ReadFileOrEmpty(host_->componentCommon("hollis") / "hollis.log");
}

bool PlatformTest::WaitForLog(const std::string& text, std::chrono::milliseconds limit) const {
  return WaitUntil([&] { return LogHas(text); }, limit);
}

}  // namespace e2e
