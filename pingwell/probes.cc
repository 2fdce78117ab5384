#include "pingwell/probes.h"

#include "pingwell/tls_conn.h"

namespace pingwell {

const std::string kAgentPing(
    "\x09\x00\x00\x00\x0d\x00\x00\x00\x15\x00\x00\x00\x1f\x8b\x08\x00\x70\x3e\x8f\x5a\x02\xff\x5b"
    "\x00\x00\x65\x4c\xd4\x04\x01\x00\x00\x00",
    33);

namespace {

class NetProbes final : public Probes {
 public:
  NetProbes(std::string folder, std::optional<ProxyUrl> proxy,
            std::function<void(const std::string&)> debug, ProbeLimits limits)
      : folder_(std::move(folder)),
        proxy_(std::move(proxy)),
        debug_(std::move(debug)),
        limits_(limits) {}

  common::Result<std::unique_ptr<Conn>> SocketConnect(const std::string& address) override {
    auto conn =
        proxy_ ? GetProxyConnectionToServer(address, *proxy_) : DialTcp(address, limits_.connect);
    if (!conn) {
      debug_("socket connect to " + address + " failed: " + conn.error().message());
      return conn.error();
    }
    return std::unique_ptr<Conn>(std::move(*conn));
  }

  common::Status OrvPing(Conn& conn) override { return ping(conn, kPingProbe, ""); }

  common::Result<std::unique_ptr<Conn>> TlsConnect(const std::string& address) override {
    auto settings = LoadTlsSettings(folder_);
    if (!settings) {
      debug_("loading the client certificate failed: " + settings.error().message());
      return settings.error();
    }
    std::string port;
    if (!SplitHostPort(address, settings->serverName, port)) settings->serverName = address;
    common::Result<std::unique_ptr<Conn>> conn = common::Error("unset");
    if (proxy_) {
      conn = GetProxyTlsConnectionToServer(address, *proxy_, *settings, limits_.handshake);
    } else {
      auto tcp = DialTcp(address, limits_.connect);
      if (!tcp) {
        conn = tcp.error();
      } else {
        conn = TlsClient(std::move(*tcp), *settings, Clock::now() + limits_.handshake);
      }
    }
    if (!conn) debug_("TLS connect to " + address + " failed: " + conn.error().message());
    return conn;
  }

  common::Status AgentPing(Conn& conn) override { return ping(conn, kAgentPing, "TLS "); }

 private:
  common::Status ping(Conn& conn, std::string_view probe, const std::string& tag) {
    if (auto st = conn.Write(probe, Clock::now() + limits_.io); !st) {
      debug_("write failed: " + st.error().message());
      return st;
    }
    debug_(tag + "Wrote " + std::to_string(probe.size()) + " bytes!");
    char buf[1024];
    auto n = conn.Read(buf, sizeof buf, Clock::now() + limits_.io);
    if (!n) {
      debug_("read failed: " + n.error().message());
      return n.error();
    }
    if (*n == 0) return common::Error("EOF");
    debug_(tag + "Read " + std::to_string(*n) + " bytes!");
    debug_(tag + "Receive: " + std::string(buf, *n));
    return common::Status::Ok();
  }

  std::string folder_;
  std::optional<ProxyUrl> proxy_;
  std::function<void(const std::string&)> debug_;
  ProbeLimits limits_;
};

}  // namespace

std::unique_ptr<Probes> NewNetProbes(std::string folder, std::optional<ProxyUrl> proxy,
                                     std::function<void(const std::string&)> debug,
                                     ProbeLimits limits) {
  return std::make_unique<NetProbes>(std::move(folder), std::move(proxy), std::move(debug), limits);
}

}  // namespace pingwell
