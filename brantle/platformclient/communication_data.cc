#include "brantle/platformclient/communication_data.h"

#include <curl/curl.h>

#include <memory>

#include "common/json/go_json.h"
#include "common/layout/json_file.h"
#include "common/log/logger.h"

namespace brantle::platformclient {
namespace {

using common::Error;
using common::Result;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// Decodes one text member as Go would into a string field: missing or null leaves it empty, any
// other kind of value is an error.
common::Status TextField(const common::json::Json& doc, std::string_view name, std::string& out) {
  const auto* v = common::json::FindMember(doc, name);
  if (v == nullptr || v->is_null()) return common::Status::Ok();
  if (!v->is_string()) {
    return Error("json: cannot unmarshal " + std::string(v->type_name()) +
                 " into Go struct field CommunicationData." + std::string(name) +
                 " of type string");
  }
  out = v->get<std::string>();
  return common::Status::Ok();
}

}  // namespace

Result<CommunicationData> ReadCommunicationData(const std::string& path) {
  auto bytes = common::layout::ReadWholeFile(path);
  if (!bytes) {
    common::log::Logf("Failed to read last successful communication file {}: {}", path,
                      bytes.error().message());
    return bytes.error();
  }
  auto doc = common::json::Parse(*bytes);
  if (!doc) {
    common::log::Logf("Failed to decode last successful communication file {}: {}", path,
                      doc.error().message());
    return doc.error();
  }
  CommunicationData data;
  if (doc->is_null()) return data;
  if (!doc->is_object()) {
    Error err("json: cannot unmarshal " + std::string(doc->type_name()) +
              " into Go value of type CommunicationData");
    common::log::Logf("Failed to decode last successful communication file {}: {}", path,
                      err.message());
    return err;
  }
  for (auto [name, field] : {std::pair<std::string_view, std::string*>{"URL", &data.URL},
                             {"ServerType", &data.ServerType},
                             {"Region", &data.Region}}) {
    if (auto st = TextField(*doc, name, *field); !st) {
      common::log::Logf("Failed to decode last successful communication file {}: {}", path,
                        st.error().message());
      return st.error();
    }
  }
  return data;
}

Result<ProxySettings> ParseProxyURL(const std::string& text) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return Error("out of memory");
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(),
                              CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME);
  if (rc != CURLUE_OK) return Error(curl_url_strerror(rc));
  ProxySettings proxy;
  char* part = nullptr;
  if (curl_url_get(url.get(), CURLUPART_USER, &part, CURLU_URLDECODE) == CURLUE_OK) {
    CurlString user(part);
    proxy.hasUserInfo = true;
    proxy.user = user.get();
    part = nullptr;
    if (curl_url_get(url.get(), CURLUPART_PASSWORD, &part, CURLU_URLDECODE) == CURLUE_OK) {
      CurlString password(part);
      proxy.password = password.get();
    }
  }
  part = nullptr;
  curl_url_set(url.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_PASSWORD, nullptr, 0);
  rc = curl_url_get(url.get(), CURLUPART_URL, &part, 0);
  if (rc != CURLUE_OK) return Error(curl_url_strerror(rc));
  CurlString bare(part);
  proxy.url = bare.get();
  return proxy;
}

std::string RedactURL(const std::string& text) {
  size_t start = text.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  // A password may hold '/', '?' or '#' (such URLs are the ones that fail to parse and get
  // logged), so the user info is taken to run to the last '@' of the text. An '@' in a path then
  // masks more than the password: a log line loses detail rather than a secret.
  size_t at = text.rfind('@');
  if (at == std::string::npos || at < start) return text;
  size_t colon = text.find(':', start);
  if (colon == std::string::npos || colon > at) return text;
  return text.substr(0, colon + 1) + "xxxxx" + text.substr(at);
}

}  // namespace brantle::platformclient
