/*
 * Brings up the whole simulator on the caller's event loop. It loads or creates the authority,
 * writes the server certificate and reads it back, then builds the TLS context, the shared
 * PlatformState, an optional ping server, the deployment endpoint, the platform routes and the
 * admin API. API requests arrive over TLS and go to the deployment endpoint or the routes by host;
 * admin requests arrive over plain HTTP. After both ports are bound, ports.json is written and
 * onReady is called, it waits until stop resolves or a listener ends. RunServer turns any kj
 * exception thrown on the way into an error.
 */
#include "tools/platform_sim/server.h"

#include <fmt/format.h>
#include <kj/compat/http.h>
#include <kj/compat/tls.h>
#include <kj/debug.h>

#include <nlohmann/json.hpp>

#include "common/log/logger.h"
#include "tools/platform_sim/admin_api.h"
#include "tools/platform_sim/deployment.h"
#include "tools/platform_sim/file_util.h"
#include "tools/platform_sim/host_identity.h"
#include "tools/platform_sim/http_adapter.h"
#include "tools/platform_sim/ping_server.h"
#include "tools/platform_sim/pki.h"
#include "tools/platform_sim/platform_routes.h"
#include "tools/platform_sim/platform_state.h"
#include "tools/platform_sim/script_signer.h"
#include "tools/platform_sim/tls_listener.h"

namespace platform_sim {

namespace {

// A failed handshake or a dropped connection concerns that connection only.
class ConnectionErrors final : public kj::TaskSet::ErrorHandler {
 public:
  // Disconnects are routine client behaviour and are dropped silently; other per-connection
  // failures are logged, and none of them ends the server.
  void taskFailed(kj::Exception&& e) override {
    if (e.getType() == kj::Exception::Type::DISCONNECTED) return;
    common::log::Logf("connection ended: {}", e.getDescription().cStr());
  }
};

common::Status Serve(const ServerConfig& config, kj::AsyncIoContext& io, const common::Clock& clock,
                     kj::Promise<void> stop, const std::function<void(BoundPorts)>& onReady) {
  // The authority comes first: the server certificate for config.hosts is issued from it into
  // stateDir, then both PEM files are read back for the TLS keypair.
  auto pki = Pki::LoadOrCreate(config.stateDir);
  if (!pki)
    return common::Error::Wrap("certificate authority: " + pki.error().message(), pki.error());
  if (auto st = pki->WriteServerCert(config.stateDir, config.hosts); !st) return st;
  auto certPem = ReadWholeFile(config.stateDir / "server.crt");
  if (!certPem) return certPem.error();
  auto keyPem = ReadWholeFile(config.stateDir / "server.key");
  if (!keyPem) return keyPem.error();

  kj::Timer& timer = io.provider->getTimer();
  kj::TlsKeypair keypair{kj::TlsPrivateKey(keyPem->c_str()), kj::TlsCertificate(certPem->c_str())};
  kj::TlsContext::Options tlsOptions;
  // Only the given keypair matters here; the system trust store is not loaded.
  tlsOptions.useSystemTrustStore = false;
  tlsOptions.defaultKeypair = keypair;
  tlsOptions.timer = timer;
  // A client that connects but does not finish the TLS handshake within 30 seconds is dropped.
  tlsOptions.acceptTimeout = 30 * kj::SECONDS;
  kj::TlsContext tls(kj::mv(tlsOptions));

  // One state object is shared by reference by the routes, the deployment, the admin API and the
  // TLS listener's connection log, so it must outlive the serving wait below.
  PlatformState state(timer);
  std::unique_ptr<PingServer> ping;
  if (!config.pingListen.empty()) {
    auto started = PingServer::Start({config.pingListen, *certPem, *keyPem, pki->RootCertPem()});
    if (!started) return started.error();
    ping = std::move(*started);
  }
  // The deployment advertises the ping port, or 0 when no ping listener runs.
  Deployment deployment(*pki, state, clock,
                        {config.deployToken, ping ? ping->port() : 0, config.collectors});
  const std::filesystem::path credsDir = config.hostCredsDir;
  // The lambda captures its own copy of the path and reads the host identity from it whenever the
  // routes call it.
  PlatformRoutes routes(
      state, timer, clock, [credsDir]() { return LoadHostIdentity(credsDir); },
      RoutesConfig{config.clientId, config.maxPollWait});
  ScriptSigner signer(*pki);
  AdminApi admin(state, &signer, clock);

  kj::HttpHeaderTable table;
  HttpAdapter apiService(
      table, timer,
      [&routes, &deployment](SimRequest r) -> kj::Promise<SimResponse> {
        // Requests for a deployment host go to the deployment endpoint; everything else on the API
        // port goes to the platform routes.
        if (IsDeploymentHost(r.host)) return deployment.Handle(r);
        return routes.Handle(kj::mv(r));
      },
      config.maxBodyBytes);
  HttpAdapter adminService(
      table, timer, [&admin](SimRequest r) -> kj::Promise<SimResponse> { return admin.Handle(r); });
  kj::HttpServerSettings settings;
  // Keep idle connections longer than the agent's clients do, so that the client, not the
  // server, closes them and no request races a closing connection.
  settings.pipelineTimeout = 90 * kj::SECONDS;
  // apiServer gets the longer pipeline timeout; adminServer below uses kj's default settings.
  kj::HttpServer apiServer(timer, table, apiService, settings);
  kj::HttpServer adminServer(timer, table, adminService);

  auto& network = io.provider->getNetwork();
  // A port of 0 in the config binds a free port; getPort reports the real one, and ports.json and
  // onReady carry it.
  auto apiPort = network.parseAddress(config.listen).wait(io.waitScope)->listen();
  auto adminPort = network.parseAddress(config.admin).wait(io.waitScope)->listen();
  BoundPorts ports{apiPort->getPort(), adminPort->getPort()};

  // Written atomically, and before onReady, so whoever onReady notifies can read a complete
  // ports.json.
  if (auto st = WriteFileAtomic(config.stateDir / "ports.json",
                                nlohmann::json{{"api", ports.api}, {"admin", ports.admin}}.dump());
      !st) {
    return st;
  }
  common::log::Logf("platform simulator: https on {} (port {}), admin on {} (port {})",
                    config.listen, ports.api, config.admin, ports.admin);

  ConnectionErrors errors;
  kj::TaskSet connections(errors);
  // onReady runs after both ports are bound, so clients may connect at once; their connections
  // wait in the backlog until the accept loop below starts.
  if (onReady) onReady(ports);

  TlsListener listener{tls, apiServer, io.unixEventPort, timer, state.connections, connections};
  // exclusiveJoin resolves when any of the three resolves (stop, the TLS accept loop or the admin
  // server) and cancels the others; leaving the wait then destroys this function's objects in
  // reverse order.
  stop.exclusiveJoin(AcceptTls(*apiPort, listener))
      .exclusiveJoin(adminServer.listenHttp(*adminPort))
      .wait(io.waitScope);
  common::log::Log("platform simulator stopping");
  return common::Status::Ok();
}

}  // namespace

common::Status RunServer(const ServerConfig& config, kj::AsyncIoContext& io,
                         const common::Clock& clock, kj::Promise<void> stop,
                         std::function<void(BoundPorts)> onReady) {
  common::Status result;
  // Exceptions thrown anywhere in Serve, such as a bad listen address in parseAddress, become an
  // error Status instead of escaping to the caller.
  KJ_IF_MAYBE (e, kj::runCatchingExceptions(
                      [&]() { result = Serve(config, io, clock, kj::mv(stop), onReady); })) {
    return common::Error(e->getDescription().cStr());
  }
  return result;
}

}  // namespace platform_sim
