/*
 * Implements HttpClient::Get with a new libcurl easy handle for each request. A Transfer on Get's
 * stack is handed to the header and body callbacks, which fill one HttpResponse as data arrives.
 * Header lines set the status line and the header list, and the first one seen after the TLS
 * handshake also records protocol, cipher and version. Body bytes pile up to 16 MiB, and Get turns
 * curl's outcome into a response or an error.
 */
#include "ferrow/curl_http_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <cstring>
#include <string_view>

namespace ferrow {
namespace {

constexpr std::size_t kMaxBody = std::size_t{16} << 20;

// State shared by both callbacks for one transfer; it must outlive curl_easy_perform.
struct Transfer {
  CURL* curl = nullptr;
  HttpResponse response;
  bool tooLarge = false;
  // Set once TLS details are stored, so later header lines skip the lookup.
  bool tlsRead = false;
};

// Unknown version names pass through unchanged.
std::string TlsVersionName(std::string_view openssl) {
  if (openssl == "TLSv1.3") return "TLS 1.3";
  if (openssl == "TLSv1.2") return "TLS 1.2";
  if (openssl == "TLSv1.1") return "TLS 1.1";
  if (openssl == "TLSv1") return "TLS 1.0";
  return std::string(openssl);
}

// The TLS session is only reachable while the transfer runs, so read it with the headers.
void ReadTlsInfo(Transfer& t) {
  if (t.tlsRead) return;
  const curl_tlssessioninfo* info = nullptr;
  // Only the OpenSSL backend gives an SSL pointer this code can use.
  if (curl_easy_getinfo(t.curl, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr) {
    return;
  }
  SSL* ssl = static_cast<SSL*>(info->internals);
  // Through a proxy the first header lines are the CONNECT answer's, before any TLS.
  if (SSL_get_current_cipher(ssl) == nullptr) return;
  t.tlsRead = true;
  t.response.tls = true;
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &len);
  if (proto != nullptr) t.response.alpn.assign(reinterpret_cast<const char*>(proto), len);
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) {
    const char* name = SSL_CIPHER_standard_name(c);
    // The standard cipher name is preferred; OpenSSL's own name is used when there is none.
    t.response.cipher = name != nullptr ? name : SSL_CIPHER_get_name(c);
  }
  t.response.tlsVersion = TlsVersionName(SSL_get_version(ssl));
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  ReadTlsInfo(t);
  // curl passes each header line with its line ending. The final blank line becomes empty and
  // matches neither branch.
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response head (after a proxy's CONNECT answer or an interim 1xx): start over.
    t.response.statusLine = std::string(line);
    t.response.headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // The name ends at the first colon, so colons inside the value stay, and only spaces after the
    // colon are trimmed.
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    t.response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  // Returning any other count would make curl abort the transfer.
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.response.body.size() + size * n > kMaxBody) {
    t.tooLarge = true;
    // Returning 0 makes curl stop with a write error; tooLarge lets Get report the size instead.
    return 0;
  }
  t.response.body.append(data, size * n);
  return size * n;
}

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(ClientSettings settings) : settings_(std::move(settings)) {}

  common::Result<HttpResponse> Get(const std::string& url, const HeaderList& headers,
                                   std::chrono::seconds timeout) override {
    Transfer t;
    t.curl = curl_easy_init();
    if (t.curl == nullptr) return common::Error("cannot create an HTTP client");
    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers) {
      list = curl_slist_append(list, (name + ": " + value).c_str());
    }
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* c = t.curl;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    // Keeps curl from using signals for its timeouts, which matters in threaded programs.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // The limit covers the whole transfer, connecting included.
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    // Without http11Only, HTTP/2 is offered over TLS and HTTP/1.1 is used if the server declines
    // it.
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION,
                     settings_.http11Only ? static_cast<long>(CURL_HTTP_VERSION_1_1)
                                          : static_cast<long>(CURL_HTTP_VERSION_2TLS));
    if (settings_.proxy) {
      curl_easy_setopt(c, CURLOPT_PROXY, settings_.proxy->Address().c_str());
      curl_easy_setopt(c, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
      // The proxy is asked to tunnel with CONNECT, so TLS runs between the client and the server.
      curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
      if (settings_.proxy->hasUser) {
        curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, settings_.proxy->username.c_str());
        curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, settings_.proxy->password.c_str());
        curl_easy_setopt(c, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
      }
    } else if (settings_.http11Only) {
      // An empty proxy switches off the proxy environment variables.
      curl_easy_setopt(c, CURLOPT_PROXY, "");
    }
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    // The status is read before the handle is freed, and the header list stays alive until perform
    // has returned.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
    // This check comes first because the aborted write also makes rc an error.
    if (t.tooLarge) return common::Error("response body larger than 16 MiB");
    if (rc != CURLE_OK) {
      std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
      return common::Error("Get \"" + url + "\": " + why);
    }
    // Any HTTP status, 4xx and 5xx included, is a successful Get; callers judge the code.
    t.response.status = static_cast<int>(status);
    return std::move(t.response);
  }

 private:
  ClientSettings settings_;
};

}  // namespace

std::unique_ptr<HttpClient> NewCurlHttpClient(const ClientSettings& settings) {
  return std::make_unique<CurlHttpClient>(settings);
}

}  // namespace ferrow
