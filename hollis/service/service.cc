/*
 * Runs the service from start to exit on one kj event loop. It finds the base folder, sets up
 * logging and the descriptor limit, and builds the proxy handler. It then starts config monitoring
 * in the background, creates the metrics server with blocking retries, takes the single-instance
 * lock, and opens the RPC and proxy Unix sockets. RPC is served as a background task, while the
 * HTTP proxy server blocks the thread in wait. Setup errors log and call _Exit, which skips all
 * destructors.
 */
#include "hollis/service/service.h"

#include <kj/async-io.h>
#include <kj/compat/http.h>
#include <unistd.h>

#include <cstdlib>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/layout/path_util.h"
#include "common/log/logger.h"
#include "hollis/listener/batched_write_stream.h"
#include "hollis/listener/retrying_receiver.h"
#include "hollis/listener/rpc_listener.h"
#include "hollis/listener/unix_listener.h"
#include "hollis/metrics/metrics_server.h"
#include "hollis/proxy/caller_connection.h"
#include "hollis/proxy/proxy_handler.h"
#include "hollis/server/hollis_server.h"
#include "hollis/service/descriptor_limit.h"
#include "hollis/service/retry.h"

namespace hollis::service {
namespace {

// Delay between attempts to start config monitoring. Each failed attempt logs, then waits this
// long.
constexpr std::chrono::seconds kConfMonitorRetryInterval{10};

// Logs the line and ends the process at once: no way-out step runs.
[[noreturn]] void Fatal(std::string_view line) {
  common::log::Log(line);
  // _Exit runs neither local destructors nor atexit handlers, so the Close on the log writer at
  // the end of Run is never reached from here.
  std::_Exit(1);
}

class LogTaskErrors final : public kj::TaskSet::ErrorHandler {
 public:
  // Failures of background tasks, such as config-monitor retries and RPC serving, are only logged;
  // the event loop keeps running.
  void taskFailed(kj::Exception&& exception) override {
    common::log::Log(exception.getDescription().cStr());
  }
};

kj::Own<kj::ConnectionReceiver> WrapListener(kj::LowLevelAsyncIoProvider& provider,
                                             kj::AutoCloseFd fd) {
  // release hands the descriptor to kj, which then owns and closes it. The flags tell kj the
  // socket is already close-on-exec and non-blocking, so kj leaves those settings alone.
  return provider.wrapListenSocketFd(fd.release(),
                                     kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP |
                                         kj::LowLevelAsyncIoProvider::ALREADY_CLOEXEC |
                                         kj::LowLevelAsyncIoProvider::ALREADY_NONBLOCK);
}

}  // namespace

std::shared_ptr<common::log::RotatingFileWriter> SetupLogging(
    const common::layout::HollisPathConfig& paths) {
  const char* pipe = std::getenv("HOLLIS_LOGGING_OUTPUT_PIPE");
  // Only the exact value CONSOLE selects stderr; any other value, or an unset variable, selects
  // the file.
  if (pipe != nullptr && std::string_view(pipe) == "CONSOLE") {
    common::log::Default().SetOutput(std::make_shared<common::log::StderrWriter>());
    // Stderr output has no file to close, so null is returned, and Run checks for null before
    // calling Close.
    return nullptr;
  }
  auto file =
      std::make_shared<common::log::RotatingFileWriter>(common::log::RotatingFileWriter::Options{
          .filename = common::layout::JoinPath({paths.HollisCommonFolder, "hollis.log"}),
          .max_size_mb = 10,
          .max_backups = 5,
          .max_age_days = 365,
          .compress = true,
      });
  common::log::Default().SetOutput(file);
  return file;
}

int Run() { return Run(RunOptions{}); }

int Run(const RunOptions& options) {
  std::stop_source root;
  common::RealClock clock;

  // This can fail before SetupLogging runs, so Run returns 1 directly instead of calling Fatal.
  auto base = common::layout::BaseFolderFromExecutable();
  if (!base) {
    common::log::Log("Failed to find the base folder: " + base.error().message());
    return 1;
  }
  const common::layout::HollisPathConfig paths = common::layout::NewHollisPathConfig(*base);
  const common::layout::AllConfig config(&paths);

  auto logFile = SetupLogging(paths);
  // A failed raise is not fatal. The retrying receivers below are what cope when descriptors run
  // out.
  if (auto st = RaiseDescriptorLimit(); !st) {
    common::log::Log("Failed to raise the descriptor limit: " + st.error().message());
  }

  // setupAsyncIo makes this thread the event loop thread. The timer, TaskSet and listeners below
  // all depend on it, so they must be created after it.
  auto io = kj::setupAsyncIo();
  kj::Timer& timer = io.provider->getTimer();
  LogTaskErrors taskErrors;
  kj::TaskSet background(taskErrors);
  kj::HttpHeaderTable headerTable;

  auto coreRegistry = std::make_shared<registry::Registry>(kComponentName);
  auto proxy =
      proxy::NewProxyHandler(paths, config, headerTable, io.unixEventPort,
                              io.provider->getNetwork(), timer, coreRegistry);
  if (!proxy) Fatal("Failed to create proxy handler: " + proxy.error().message());
  proxy::ProxyHandler& handler = **proxy;

  // The first attempt runs now. Later attempts need the event loop, which only runs inside the
  // wait near the end of Run, so none can happen during the blocking metrics retries.
  Retry([&handler]() { return handler.StartConfMonitor(); }, kConfMonitorRetryInterval, timer,
        background);

  // Blocks for up to 900 seconds. The sleep watches root's stop token, but stop is requested only
  // at the very end of Run, so nothing cuts these sleeps short.
  auto metricsServer = CreateMetricsServerWithRetry(
      [&]() {
        return metrics::NewMetricsServer(paths, config, handler, coreRegistry, kVersion, timer,
                                         options.metricsTiming);
      },
      [&clock, &root](std::chrono::seconds d) { clock.SleepFor(d, root.get_token()); });
  if (!metricsServer) Fatal(metricsServer.error().message());
  (*metricsServer)->Start();

  // The lock is taken before either socket is created, so a second instance stops here without
  // touching the socket files.
  auto lock = listener::CreateSingleAppLock(paths);
  if (!lock)
    Fatal("Failed to create a lock-file for RPC listener. Already running? " + paths.LockFile);
  common::log::Logf("Created a lock-file for RPC listener: {}", paths.LockFile);

  auto rpcFd = listener::createUnixSocketListener(paths.RpcSocketFile);
  if (!rpcFd) Fatal("Unexpected error creating RPC listener:" + rpcFd.error().message());

  auto hollisServer = server::NewHollisServer(
      config, handler, **metricsServer,
      server::HollisServer::Options{
          .random = nullptr, .headerTable = &headerTable, .timer = &timer});
  if (!hollisServer)
    Fatal("Unexpected error creating Hollis server:" + hollisServer.error().message());
  server::HollisServer& hub = **hollisServer;

  // If no session id can be generated, the error is only logged and the component enters its
  // session with id 0.
  int32_t ownId = 0;
  if (auto id = hub.GenerateSessionId(kComponentName); id) {
    ownId = *id;
  } else {
    common::log::Log(id.error().message());
  }
  hub.EnterSession(kComponentName, ownId);
  common::log::Logf("Registered component: {} with sessionId: {}", kComponentName, ownId);

  auto rpcListener = WrapListener(*io.lowLevelProvider, kj::mv(*rpcFd));
  // Both listeners outlive running out of descriptors (idle clients can cause it).
  listener::RetryingConnectionReceiver rpcAccept(*rpcListener, timer, "rpc: ");
  listener::RpcListener rpc(rpcAccept, paths.RpcSocketFile, hub);
  // When accepting fails RPC service ends (the error is logged); the proxy goes on.
  background.add(rpc.Serve().ignoreResult());

  auto proxyFd = listener::createUnixSocketListener(paths.SocketFile);
  if (!proxyFd) Fatal("Failed to create proxy listener: " + proxyFd.error().message());
  common::log::Logf("Starting proxy listener {}", paths.SocketFile);
  auto proxyListener = WrapListener(*io.lowLevelProvider, kj::mv(*proxyFd));
  listener::RetryingConnectionReceiver proxyRetry(*proxyListener, timer, "http: ");
  // Each proxy accept passes first through the descriptor-exhaustion retry, then through batching,
  // before kj's HttpServer sees it.
  listener::BatchingReceiver proxyAccept(proxyRetry, timer);

  common::log::Logf("{} started. Version: {}", kComponentName, kVersion);

  // Idle and slow-header connections are closed; kj bounds the header size itself.
  kj::HttpServerSettings httpSettings;
  httpSettings.headerTimeout = 15 * kj::SECONDS;
  httpSettings.pipelineTimeout = 60 * kj::SECONDS;
  proxy::CallerErrorHandler callerErrors(headerTable);
  httpSettings.errorHandler = callerErrors;
  kj::HttpServer http(
      timer, headerTable,
      [&handler](kj::AsyncIoStream& connection) {
        return proxy::ServeCallerConnection(handler, connection);
      },
      httpSettings);
  try {
    // Runs the event loop here. Background tasks, RPC serving and every proxy connection all
    // execute inside this wait, and an exception escaping it is fatal.
    http.listenHttp(proxyAccept).wait(io.waitScope);
  } catch (const kj::Exception& e) {
    Fatal(std::string("Failed to start HTTP server: ") + e.getDescription().cStr());
  }

  proxyListener = nullptr;
  hub.StopWorkers();
  hub.RemoveSession(kComponentName);
  if (logFile) (void)logFile->Close();
  root.request_stop();
  return 0;
}

}  // namespace hollis::service
