#include "pingwell/proxy_address.h"

#include <curl/curl.h>

#include <memory>

namespace pingwell {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// One part of a parsed URL, percent-decoded when `decode`; nullopt when the URL has none.
std::optional<std::string> Part(CURLU* url, CURLUPart part, bool decode) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, decode ? CURLU_URLDECODE : 0) != CURLUE_OK) {
    return std::nullopt;
  }
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

common::Result<std::optional<ProxyUrl>> ParseProxyAddress(const std::string& text) {
  if (text.empty()) return std::optional<ProxyUrl>();
  std::string url = text;
  if (url.find("://") == std::string::npos)
    url = (url.starts_with("//") ? "http:" : "http://") + url;
  UrlHandle parsed(curl_url());
  if (!parsed) return common::Error("out of memory");
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return common::Error("invalid proxy address");
  }
  ProxyUrl p;
  auto scheme = Part(parsed.get(), CURLUPART_SCHEME, false);
  auto host = Part(parsed.get(), CURLUPART_HOST, false);
  if (!scheme || !host || host->empty()) return common::Error("invalid proxy address");
  // A proxy is named by its authority alone. Anything after it most likely comes from user
  // information with an unencoded "/", "?" or "#", whose start the parser took for the host.
  if (Part(parsed.get(), CURLUPART_PATH, false).value_or("/") != "/" ||
      Part(parsed.get(), CURLUPART_QUERY, false) || Part(parsed.get(), CURLUPART_FRAGMENT, false)) {
    return common::Error("invalid proxy address");
  }
  p.scheme = *scheme;
  p.hostPort = *host + ":" + Part(parsed.get(), CURLUPART_PORT, false).value_or("8443");
  if (auto user = Part(parsed.get(), CURLUPART_USER, true)) {
    p.hasUser = true;
    p.username = *user;
    p.password = Part(parsed.get(), CURLUPART_PASSWORD, true).value_or("");
  }
  return std::optional<ProxyUrl>(std::move(p));
}

}  // namespace pingwell
