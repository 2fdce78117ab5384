#include "hollis/ingress/tls_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hollis/ingress/tls_session_cache.h"
#include "hollis/ingress/tls_stream.h"

namespace hollis::ingress {
namespace {

// Enough for the platform's few hosts, through a proxy or not.
constexpr size_t kSessionsKept = 16;

std::string OpenSslText() {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

kj::Exception SetupFailure(const std::string& why) {
  return kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__,
                       kj::str("TLS setup failed: ", why.c_str()));
}

// What a connection's session goes to the cache under. Freed with its SSL object.
struct SessionSlot {
  std::shared_ptr<TlsSessionCache> cache;
  std::string key;
};

void FreeSessionSlot(void*, void* slot, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<SessionSlot*>(slot);
}

int SessionSlotIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeSessionSlot);
  return index;
}

// TLS 1.3 sessions come after the handshake, while reading; older ones during it.
int OnNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* slot = static_cast<SessionSlot*>(SSL_get_ex_data(ssl, SessionSlotIndex()));
  if (slot == nullptr) return 0;
  slot->cache->Keep(slot->key, session);
  return 1;  // the cache holds the reference now
}

// The address inside `host` when it is an IPv4 address or a bracketed IPv6 one (a bare IPv6
// address counts too).
std::optional<std::string> AddressOf(std::string_view host) {
  unsigned char parsed[sizeof(in6_addr)];
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    std::string inner(host.substr(1, host.size() - 2));
    if (inet_pton(AF_INET6, inner.c_str(), parsed) == 1) return inner;
    return std::nullopt;
  }
  std::string plain(host);
  if (inet_pton(AF_INET, plain.c_str(), parsed) == 1) return plain;
  if (inet_pton(AF_INET6, plain.c_str(), parsed) == 1) return plain;
  return std::nullopt;
}

// Sets whom the peer's certificate must name, and the server name to send.
bool ExpectPeer(SSL* ssl, const std::string& host) {
  if (std::optional<std::string> address = AddressOf(host)) {
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address->c_str()) == 1;
  }
  if (host.empty() || host.front() == '[') return false;
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set1_host(ssl, host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
}

class OpenSslTlsClient final : public TlsClient {
 public:
  explicit OpenSslTlsClient(SSL_CTX* context)
      : context_(context), sessions_(std::make_shared<TlsSessionCache>(kSessionsKept)) {}
  ~OpenSslTlsClient() override { SSL_CTX_free(context_); }

  kj::Promise<kj::Own<kj::AsyncIoStream>> Connect(kj::Own<kj::AsyncIoStream> stream,
                                                  const std::string& host, uint16_t port) override {
    ERR_clear_error();
    SSL* ssl = SSL_new(context_);
    if (ssl == nullptr) return SetupFailure(OpenSslText());
    auto tls = kj::heap<TlsStream>(kj::mv(stream), ssl);
    if (!ExpectPeer(ssl, host)) {
      ERR_clear_error();
      return SetupFailure("not a host name or address: " + host);
    }
    std::string key = host + ":" + std::to_string(port);
    resume(ssl, key);
    SSL_set_ex_data(ssl, SessionSlotIndex(), new SessionSlot{sessions_, kj::mv(key)});
    SSL_set_connect_state(ssl);
    kj::Promise<void> handshake = tls->Handshake();
    return handshake.then(
        [tls = kj::mv(tls)]() mutable -> kj::Own<kj::AsyncIoStream> { return kj::mv(tls); });
  }

 private:
  void resume(SSL* ssl, const std::string& key) {
    SSL_SESSION* session = sessions_->Find(key);
    if (session == nullptr) return;
    // A session a failed connection spoiled is marked so; it would only cost a full handshake.
    if (SSL_SESSION_is_resumable(session) != 1 || SSL_set_session(ssl, session) != 1) {
      sessions_->Forget(key);
    }
  }

  SSL_CTX* context_;
  // Shared with the connections, which may outlive the client.
  std::shared_ptr<TlsSessionCache> sessions_;
};

}  // namespace

common::Result<std::unique_ptr<TlsClient>> NewTlsClient(const TlsClientOptions& options) {
  ERR_clear_error();
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) return common::Error("TLS setup failed: " + OpenSslText());
  auto client = std::make_unique<OpenSslTlsClient>(context);
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  if (!options.caFile.empty() || !options.caDirectory.empty()) {
    const char* file = options.caFile.empty() ? nullptr : options.caFile.c_str();
    const char* directory = options.caDirectory.empty() ? nullptr : options.caDirectory.c_str();
    if (SSL_CTX_load_verify_locations(context, file, directory) != 1) {
      return common::Error("TLS trusted roots from " +
                           (file ? options.caFile : options.caDirectory) +
                           " unusable: " + OpenSslText());
    }
  } else if (SSL_CTX_set_default_verify_paths(context) != 1) {
    return common::Error("TLS trusted roots of the system unusable: " + OpenSslText());
  }
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(context, OnNewSession);
  return std::unique_ptr<TlsClient>(std::move(client));
}

}  // namespace hollis::ingress
