// The built `hollis` program, run from a temporary install layout: its start, its sockets and its
// fatal ends.

#include <capnp/rpc-twoparty.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <kj/async-io.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/layout/hollis_path_config.h"
#include "common/rpc/api.capnp.h"
#include "common/settings.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace hollis::service {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// A 32-character hexadecimal id that the program accepts. Start() supplies it unless a test passes
// its own BOOTSTRAP_CLIENT_ID.
constexpr char kClientId[] = "0123456789abcdef0123456789ABCDEF";

// <tmp>/components/hollis/r1/hollis with the bootstrap's files beside it. The base folder comes
// from the executable's own path, so the program is linked or copied in, not symlinked.
class InstallLayout {
 public:
  // dir_ is declared before paths_, so the temporary directory exists when paths_ is built from
  // its path.
  InstallLayout() : paths_(common::layout::NewHollisPathConfig(dir_.path().string())) {
    fs::path release = dir_.path() / "components/hollis/r1";
    fs::create_directories(release);
    fs::create_directories(paths_.HollisCommonFolder);
    binary_ = release / "hollis";
    std::error_code ec;
    // A hard link fails across filesystems, for example when the temporary directory is on another
    // device. A copy is then made instead.
    fs::create_hard_link(HOLLIS_BINARY, binary_, ec);
    if (ec) fs::copy_file(HOLLIS_BINARY, binary_);
    // Gives the program a heartbeat to read at start. ProxyAnswers later sends its request to this
    // URL's host, and UnreadableRegionIsRetriedWithoutSockets removes the file.
    WriteHeartbeat(R"({"URL":"https://t1.api.example.test","ServerType":"x","Region":"t1"})");
  }

  void WriteHeartbeat(const std::string& content) {
    dir_.WriteFile("components/bootstrap/common/last_successful_heartbeat_info.json", content);
  }
  void RemoveHeartbeat() { fs::remove(paths_.BootstrapHeartbeatFile); }

  std::unique_ptr<testing_support::ChildProcess> Start(
      std::map<std::string, std::string> env = {}) {
    // try_emplace leaves any value the test passed untouched, so a test can override either
    // default, even with an empty string.
    env.try_emplace("BOOTSTRAP_CLIENT_ID", kClientId);
    // The empty default keeps the log in hollis.log, which Log() and WaitForLog read. Only the
    // exact word CONSOLE sends it to stderr.
    env.try_emplace("HOLLIS_LOGGING_OUTPUT_PIPE", "");
    return std::make_unique<testing_support::ChildProcess>(testing_support::ChildProcess::Options{
        .argv = {binary_.string()},
        .cwd = binary_.parent_path(),
        .env = std::move(env),
        .outputDir = dir_.path() / ("out" + std::to_string(++starts_)),
    });
  }

  std::string Log() const {
    // An absent log file reads as empty text, so the polls below simply keep waiting until it
    // appears.
    return testing_support::ReadFileOrEmpty(fs::path(paths_.HollisCommonFolder) / "hollis.log");
  }
  bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }
  bool WaitForLog(const std::string& text) const {
    return testing_support::WaitUntil([this, &text]() { return LogHas(text); });
  }

  const common::layout::HollisPathConfig& paths() const { return paths_; }

 private:
  testing_support::TempDir dir_;
  common::layout::HollisPathConfig paths_;
  fs::path binary_;
  int starts_ = 0;
};

// symlink_status counts a socket or a dangling link as existing without following it.
bool Exists(const std::string& path) { return fs::exists(fs::symlink_status(path)); }

// Only the permission bits are kept. A failed stat gives 0, which matches none of the modes the
// tests expect.
unsigned Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

int ConnectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than sun_path, and the zeroed address keeps the path terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  // A path with nobody accepting, or with no file at all, gives -1.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Leaves a socket file with nobody listening, as a killed instance does.
void LeaveStaleSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  // bind creates the socket file; closing without listen leaves it in place with no listener.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
}

TEST(HollisProcessTest, StartsInOrderAndServesBothSockets) {
  InstallLayout layout;
  const auto& paths = layout.paths();
  // Both a stale RPC socket file and a leftover directory at the proxy path must be cleared for
  // the program to start.
  LeaveStaleSocket(paths.RpcSocketFile);
  fs::create_directories(fs::path(paths.SocketFile) / "left/over");
  // The stale file is checked to refuse connections before the start, so the later connections
  // show new listeners.
  ASSERT_EQ(ConnectUnix(paths.RpcSocketFile), -1);

  auto hollis = layout.Start();
  ASSERT_TRUE(layout.WaitForLog("hollis started. Version: 1.3.1.4")) << layout.Log();

  std::string log = layout.Log();
  std::vector<std::string> inOrder = {
      "Created a lock-file for RPC listener: " + paths.LockFile,
      "Registered component: hollis with sessionId: 1",
      "Serving capnproto RPC on listener address: " + paths.RpcSocketFile,
      "Starting proxy listener " + paths.SocketFile,
      "hollis started. Version: 1.3.1.4",
  };
  // Each line is searched for from where the previous one was found, so the log must hold them in
  // this order.
  size_t at = 0;
  for (const auto& line : inOrder) {
    size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found;
  }
  // Both sockets must be readable and writable by the owner only.
  EXPECT_EQ(Mode(paths.RpcSocketFile), 0600u);
  EXPECT_EQ(Mode(paths.SocketFile), 0600u);
  EXPECT_TRUE(fs::is_socket(paths.SocketFile));

  // An independent client built from the schema registers and gets an id of the broker's range.
  auto io = kj::setupAsyncIo();
  auto address = io.provider->getNetwork()
                     .parseAddress(kj::str("unix:", paths.RpcSocketFile.c_str()))
                     .wait(io.waitScope);
  auto stream = address->connect().wait(io.waitScope);
  auto rpc = kj::heap<capnp::TwoPartyClient>(*stream);
  auto hub = rpc->bootstrap().castAs<common::rpc::Hollis>();
  auto request = hub.registerRequest();
  request.setComponentName("brantle");
  auto reply = request.send().wait(io.waitScope);
  EXPECT_EQ(reply.getRes(), common::rpc::AccErrorCode::ACC_SUCCESS);
  // The returned id must lie between 21,000,000 and 29,999,998. The service's own session takes id
  // 1, as the log above shows.
  EXPECT_GE(reply.getSessionId(), 21'000'000);
  EXPECT_LE(reply.getSessionId(), 29'999'998);
  ASSERT_TRUE(layout.WaitForLog("Registered component: brantle with sessionId: " +
                                std::to_string(reply.getSessionId())));
  // Its connection closes; its session stays.
  hub = nullptr;
  rpc = nullptr;
  stream = nullptr;
  ASSERT_TRUE(layout.WaitForLog("Connection has been closed"));
  // Closing the connection must not unregister the component.
  EXPECT_FALSE(layout.LogHas("Unregistered component: brantle"));

  // The proxy socket speaks HTTP.
  int fd = ConnectUnix(paths.SocketFile);
  ASSERT_GE(fd, 0);
  // A storage-host request needs no signature; with no server list the proxy has no route.
  std::string get = "GET /x HTTP/1.1\r\nHost: t1.storage." + common::IngressDomain() + "\r\n\r\n";
  ASSERT_EQ(::write(fd, get.data(), get.size()), static_cast<ssize_t>(get.size()));
  char buf[256] = {};
  // A single read is enough, since only the status line at the start of the answer is checked.
  ssize_t n = ::read(fd, buf, sizeof(buf) - 1);
  ::close(fd);
  ASSERT_GT(n, 0);
  EXPECT_THAT(std::string(buf, static_cast<size_t>(n)), HasSubstr("HTTP/1.1 504"));
}

// "Max open files" soft and hard limits of a process, from /proc.
std::pair<std::string, std::string> OpenFileLimits(pid_t pid) {
  // /proc/<pid>/limits has a line such as "Max open files  1024  4096  files". The 14 skipped
  // characters are the label, and the first two words after it are taken, giving {"1024", "4096"}.
  // A missing line gives an empty pair.
  std::string limits = testing_support::ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/limits");
  size_t at = limits.find("Max open files");
  if (at == std::string::npos) return {};
  std::istringstream line(limits.substr(at + 14, limits.find('\n', at) - at - 14));
  std::pair<std::string, std::string> out;
  line >> out.first >> out.second;
  return out;
}

size_t OpenDescriptors(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  // Counts the entries under /proc/<pid>/fd. An error while opening or stepping stops the count,
  // and a directory that cannot be read gives 0.
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// A registration over a fresh connection; true when the hub answered.
bool RegistersOver(const std::string& socket) {
  // Each call has its own event loop and connection, so one call's failure does not affect the
  // next.
  auto io = kj::setupAsyncIo();
  auto address =
      io.provider->getNetwork().parseAddress(kj::str("unix:", socket.c_str())).wait(io.waitScope);
  auto stream = address->connect().wait(io.waitScope);
  capnp::TwoPartyClient rpc(*stream);
  auto hub = rpc.bootstrap().castAs<common::rpc::Hollis>();
  auto request = hub.registerRequest();
  request.setComponentName("Quillon");
  // exclusiveJoin keeps whichever finishes first. A hub that stays silent for 10 seconds makes the
  // timer branch throw, and the catch below turns that into false.
  auto reply = request.send().exclusiveJoin(
      io.provider->getTimer()
          .afterDelay(10 * kj::SECONDS)
          .then([]() -> capnp::Response<common::rpc::Hollis::RegisterResults> {
            KJ_FAIL_REQUIRE("no answer");
          }));
  try {
    return reply.wait(io.waitScope).getRes() == common::rpc::AccErrorCode::ACC_SUCCESS;
  } catch (const kj::Exception&) {
    return false;
  }
}

bool ProxyAnswers(const std::string& socket) {
  int fd = ConnectUnix(socket);
  if (fd < 0) return false;
  // A 10-second receive timeout makes a silent proxy end the read with an error instead of
  // blocking the test.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::string get = "GET /x HTTP/1.1\r\nHost: t1.api.example.test\r\n\r\n";
  bool sent = ::write(fd, get.data(), get.size()) == static_cast<ssize_t>(get.size());
  char buf[64] = {};
  ssize_t n = sent ? ::read(fd, buf, sizeof(buf) - 1) : -1;
  ::close(fd);
  // Any HTTP status line counts as an answer; only the prefix is checked.
  return n > 0 && std::string(buf, static_cast<size_t>(n)).starts_with("HTTP/1.1 ");
}

TEST(HollisProcessTest, SoftDescriptorLimitIsRaisedToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The test lowers its own soft limit to 256, which needs a higher hard limit to show a raise.
  if (saved.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to tell";
  rlimit low = saved;
  low.rlim_cur = 256;
  // The child inherits the lowered soft limit when it starts.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  InstallLayout layout;
  auto hollis = layout.Start();
  // The test's own limit is restored straight after the start; the child keeps the low limit it
  // inherited.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(layout.WaitForLog("hollis started."));
  auto [soft, hard] = OpenFileLimits(hollis->pid());
  EXPECT_EQ(soft, hard);
  // /proc prints the limits as decimal text, so the hard limit is compared as a string.
  EXPECT_EQ(hard, std::to_string(saved.rlim_max));
}

TEST(HollisProcessTest, RunningOutOfDescriptorsPassesAndBothSocketsServeAgain) {
#ifdef __SANITIZE_ADDRESS__
  // UBSan checks a type it has not met before by probing memory through a fresh pipe; with no
  // descriptor left the probe fails and it reports a false "invalid vptr" and aborts. The normal
  // build runs this test.
  GTEST_SKIP() << "descriptor exhaustion defeats the sanitizers' own checks";
#endif
  InstallLayout layout;
  const auto& paths = layout.paths();
  auto hollis = layout.Start();
  ASSERT_TRUE(layout.WaitForLog("hollis started."));
  // Room for a few more descriptors only, then many idle clients on both sockets.
  rlimit tight{};
  // Both limits are set on the running child, so it cannot raise the soft one back. Example: 30
  // open descriptors give a limit of 38.
  tight.rlim_cur = tight.rlim_max = OpenDescriptors(hollis->pid()) + 8;
  ASSERT_EQ(::prlimit(hollis->pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  std::vector<int> idle;
  // 40 connections alternate between the RPC socket (even i) and the proxy socket (odd i). That is
  // far more than the 8 spare descriptors, so accepts must fail.
  for (int i = 0; i < 40; ++i) {
    int fd = ConnectUnix(i % 2 == 0 ? paths.RpcSocketFile : paths.SocketFile);
    if (fd >= 0) idle.push_back(fd);
  }
  // Running out of descriptors must be logged as an accept error with a retry, and the process
  // must keep running.
  ASSERT_TRUE(layout.WaitForLog("Accept error: ")) << layout.Log() << hollis->Stderr();
  EXPECT_TRUE(layout.LogHas("; retrying in "));
  EXPECT_TRUE(hollis->Running());
  // Closing the idle clients frees the hub's descriptors; both sockets must then serve again under
  // the same tight limit.
  for (int fd : idle) ::close(fd);

  EXPECT_TRUE(RegistersOver(paths.RpcSocketFile)) << layout.Log();
  EXPECT_TRUE(ProxyAnswers(paths.SocketFile)) << layout.Log();
  EXPECT_TRUE(hollis->Running());
  // The proxy's HTTP server must have survived the accept errors rather than failed.
  EXPECT_FALSE(layout.LogHas("Failed to start HTTP server"));
}

TEST(HollisProcessTest, SecondInstanceExitsBeforeCreatingSockets) {
  InstallLayout layout;
  const auto& paths = layout.paths();
  // Hold the lock as a running instance would.
  int lock = ::open(paths.LockFile.c_str(), O_WRONLY | O_CREAT, 0666);
  ASSERT_GE(lock, 0);
  // LOCK_NB makes the test fail at once, rather than block, if the lock is already held.
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

  auto second = layout.Start();
  // The second instance must exit with status 1 and leave neither socket behind.
  EXPECT_EQ(second->Wait(), 1);
  ::close(lock);
  EXPECT_TRUE(layout.LogHas("Failed to create a lock-file for RPC listener. Already running? " +
                            paths.LockFile));
  EXPECT_FALSE(Exists(paths.RpcSocketFile));
  EXPECT_FALSE(Exists(paths.SocketFile));
}

TEST(HollisProcessTest, SecondInstanceLeavesTheFirstServing) {
  InstallLayout layout;
  auto first = layout.Start();
  ASSERT_TRUE(layout.WaitForLog("hollis started."));
  auto second = layout.Start();
  // A second instance started beside a running one exits with 1, and the first keeps accepting RPC
  // connections.
  EXPECT_EQ(second->Wait(), 1);
  EXPECT_TRUE(first->Running());
  int fd = ConnectUnix(layout.paths().RpcSocketFile);
  EXPECT_GE(fd, 0);
  ::close(fd);
}

TEST(HollisProcessTest, MissingOrInvalidClientIdIsFatal) {
  // The two cases are an empty id and one of 31 characters. Each gets its own layout, so their
  // logs stay apart.
  for (std::string id : {"", "0123456789abcdef0123456789abcde"}) {
    SCOPED_TRACE(id);
    InstallLayout layout;
    auto hollis = layout.Start({{"BOOTSTRAP_CLIENT_ID", id}});
    EXPECT_EQ(hollis->Wait(), 1);
    std::string error = id.empty() ? "CLIENT_ID cannot be found" : "CLIENT_ID is not valid md5";
    EXPECT_TRUE(layout.LogHas("HttpsUrlTransformer could not read ClientID: " + error));
    EXPECT_TRUE(layout.LogHas("Failed to create proxy handler: " + error)) << layout.Log();
    // Neither the lock file nor the RPC socket may exist, since the start fails before either is
    // created.
    EXPECT_FALSE(Exists(layout.paths().LockFile));
    EXPECT_FALSE(Exists(layout.paths().RpcSocketFile));
  }
}

TEST(HollisProcessTest, UnreadableRegionIsRetriedWithoutSockets) {
  InstallLayout layout;
  // Without the heartbeat file the region cannot be read. The program must keep running and retry,
  // but create no sockets.
  layout.RemoveHeartbeat();
  auto hollis = layout.Start();
  ASSERT_TRUE(layout.WaitForLog(
      "The next attempt to fetch the region info will happen in 5 seconds. Retry counter: 0."));
  EXPECT_TRUE(layout.LogHas("Failed to create metrics server: "));
  EXPECT_TRUE(hollis->Running());
  EXPECT_FALSE(Exists(layout.paths().RpcSocketFile));
  EXPECT_FALSE(Exists(layout.paths().SocketFile));
}

// Only the exact upper-case word moves the log to stderr. The lower-case form still writes
// hollis.log and leaves stderr without the start line.
TEST(HollisProcessTest, ConsoleLoggingNeedsTheExactWord) {
  {
    InstallLayout layout;
    auto hollis = layout.Start({{"HOLLIS_LOGGING_OUTPUT_PIPE", "CONSOLE"}});
    ASSERT_TRUE(testing_support::WaitUntil([&hollis]() {
      return hollis->Stderr().find("hollis started. Version: 1.3.1.4") != std::string::npos;
    }));
    EXPECT_EQ(layout.Log(), "");
  }
  {
    InstallLayout layout;
    auto hollis = layout.Start({{"HOLLIS_LOGGING_OUTPUT_PIPE", "console"}});
    ASSERT_TRUE(layout.WaitForLog("hollis started. Version: 1.3.1.4"));
    EXPECT_THAT(hollis->Stderr(), Not(HasSubstr("hollis started")));
  }
}

// The peak resident set of a process (VmHWM of /proc/<pid>/status), in bytes; 0 if unreadable.
size_t PeakResidentBytes(pid_t pid) {
  std::istringstream status(
      testing_support::ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    // VmHWM is given in kB after the label. stoul skips the leading spaces and stops at " kB", and
    // the value is multiplied by 1024.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// A component's callbacks: configurations are counted, commands are never answered.
class StuckComponent final : public common::rpc::ComponentCallbacks::Server {
 public:
  // The counter is shared with the test, which reads it after polling its own event loop.
  explicit StuckComponent(std::shared_ptr<int> configs) : configs_(std::move(configs)) {}
  kj::Promise<void> onConfig(OnConfigContext context) override {
    ++*configs_;
    context.getResults().setRes(common::rpc::AccErrorCode::ACC_SUCCESS);
    return kj::READY_NOW;
  }
  kj::Promise<void> onCommand(OnCommandContext) override { return kj::NEVER_DONE; }

 private:
  std::shared_ptr<int> configs_;
};

// One peer's own connection to the running hub.
struct Peer {
  static kj::Own<kj::AsyncIoStream> Dial(kj::AsyncIoContext& io, const std::string& socket) {
    auto address =
        io.provider->getNetwork().parseAddress(kj::str("unix:", socket.c_str())).wait(io.waitScope);
    return address->connect().wait(io.waitScope);
  }

  // The members are declared stream, rpc, hub and built in that order, so rpc wraps a stream that
  // already exists.
  Peer(kj::AsyncIoContext& io, const std::string& socket)
      : stream(Dial(io, socket)),
        rpc(kj::heap<capnp::TwoPartyClient>(*stream)),
        hub(rpc->bootstrap().castAs<common::rpc::Hollis>()) {}

  common::rpc::AccErrorCode Register(kj::WaitScope& ws, const char* name, const char* initContext,
                                     std::shared_ptr<int> configs) {
    auto request = hub.registerRequest();
    request.setComponentName(name);
    request.setCallbacks(kj::heap<StuckComponent>(std::move(configs)));
    // The init context is sent as raw bytes without the terminating NUL. An empty string sends
    // empty data.
    request.setInitContext(capnp::Data::Reader(reinterpret_cast<const kj::byte*>(initContext),
                                               std::strlen(initContext)));
    return request.send().wait(ws).getRes();
  }

  kj::Own<kj::AsyncIoStream> stream;
  kj::Own<capnp::TwoPartyClient> rpc;
  common::rpc::Hollis::Client hub;
};

// A peer floods a component whose onCommand never returns with 20,000 commands of 64 KiB: the
// hub's memory stays bounded (the queue's byte budget, the bound on waiting callers, the
// connection's flow limit), the calls past the bounds are refused, and other components are
// served meanwhile.
TEST(HollisProcessTest, AFloodAtAStuckComponentLeavesTheHubsMemoryBounded) {
#ifdef __SANITIZE_ADDRESS__
  // AddressSanitizer's quarantine and shadow memory say nothing of hollis's own use; the normal
  // build measures it.
  GTEST_SKIP() << "memory figures are the sanitizer's under AddressSanitizer";
#endif
  constexpr int kCommands = 20'000;
  constexpr size_t kCommandBytes = 64 * 1024;
  // Once more than 1,000 calls are unanswered, the loop below waits for answers before sending the
  // next.
  constexpr int kInFlight = 1'000;  // what the test itself holds unanswered at most
  // The 64 MiB peak limit compares with 20,000 × 64 KiB = 1,250 MiB of payload, so the hub must
  // hold only a small part of the flood.
  constexpr size_t kPeakLimit = 64 * 1024 * 1024;
  InstallLayout layout;
  auto hollis = layout.Start();
  ASSERT_TRUE(layout.WaitForLog("hollis started."));
  const std::string& socket = layout.paths().RpcSocketFile;
  ASSERT_TRUE(testing_support::WaitUntil([&socket]() { return fs::exists(socket); }));

  auto io = kj::setupAsyncIo();
  auto stuckConfigs = std::make_shared<int>(0);
  auto otherConfigs = std::make_shared<int>(0);
  Peer stuck(io, socket);
  // The init context lists "scan", the command type that every flood command carries.
  ASSERT_EQ(stuck.Register(io.waitScope, "Ostrel", R"({"CommandTypes":["scan"]})", stuckConfigs),
            common::rpc::AccErrorCode::ACC_SUCCESS);
  Peer other(io, socket);
  ASSERT_EQ(other.Register(io.waitScope, "Quillon", "", otherConfigs),
            common::rpc::AccErrorCode::ACC_SUCCESS);
  // The peak before the flood is printed with the one after it; only the later peak is checked
  // against the limit.
  const size_t before = PeakResidentBytes(hollis->pid());

  Peer flooder(io, socket);
  const std::string payload(kCommandBytes, 'x');
  int answered = 0, queued = 0, refused = 0;
  // A call that fails with an exception fails the test rather than counting as refused.
  struct FailOnError final : kj::TaskSet::ErrorHandler {
    void taskFailed(kj::Exception&& e) override { ADD_FAILURE() << e.getDescription().cStr(); }
  } onError;
  kj::TaskSet calls(onError);
  bool stalled = false;
  for (int sent = 0; sent < kCommands; ++sent) {
    auto request = flooder.hub.notifyCommandRequest();
    auto command = request.initCommand();
    command.setCmdType("scan");
    command.setInvocationID(kj::str("inv-", sent));
    command.setCmdData(
        capnp::Data::Reader(reinterpret_cast<const kj::byte*>(payload.data()), payload.size()));
    // Every reply counts as answered. Only ACC_SUCCESS and ACC_ERROR_NOT_ALLOWED are also counted
    // as queued or refused, and other codes count as answered only.
    calls.add(request.send().then([&](auto&& r) {
      ++answered;
      if (r.getRes() == common::rpc::AccErrorCode::ACC_SUCCESS) ++queued;
      if (r.getRes() == common::rpc::AccErrorCode::ACC_ERROR_NOT_ALLOWED) ++refused;
    }));
    // Callers that wait for room stay unanswered. A hub that keeps every caller waiting stalls
    // the flood: ten seconds without an answer end it.
    for (int idle = 0; sent + 1 - answered > kInFlight && !stalled; ++idle) {
      int seen = answered;
      // Waiting on the timer also runs this event loop, so replies that arrive meanwhile are
      // counted.
      io.provider->getTimer().afterDelay(1 * kj::MILLISECONDS).wait(io.waitScope);
      if (answered != seen) idle = 0;
      stalled = idle > 10'000;
    }
    if (stalled) {
      ADD_FAILURE() << "no answers after " << answered << " of " << sent + 1 << " commands";
      break;
    }
  }
  // Another component is served meanwhile.
  auto config = flooder.hub.notifyConfigRequest();
  // The config goes over the flooder's own connection; it must get through while Ostrel's queue is
  // full.
  config.setTargetComponent("Quillon");
  EXPECT_EQ(config.send().wait(io.waitScope).getRes(), common::rpc::AccErrorCode::ACC_SUCCESS);
  ASSERT_TRUE(testing_support::WaitUntil([&]() {
    // Polling runs this process's loop, so Quillon's callback object, which lives here, can handle
    // the onConfig it is sent.
    io.waitScope.poll();
    return *otherConfigs == 1;
  }));

  const size_t peak = PeakResidentBytes(hollis->pid());
  std::cout << "hollis peak RSS: " << before / 1024 << " KiB before, " << peak / 1024
            << " KiB after " << kCommands << " commands of " << kCommandBytes << " bytes ("
            << queued << " queued, " << refused << " refused, " << kCommands - answered
            << " waiting)\n";
  // The flood must have been both partly accepted and partly refused, with the hub's peak under 64
  // MiB and the process still running.
  EXPECT_GT(refused, 0);
  EXPECT_GT(queued, 0);
  EXPECT_LT(peak, kPeakLimit);
  EXPECT_TRUE(hollis->Running());
}

}  // namespace
}  // namespace hollis::service
