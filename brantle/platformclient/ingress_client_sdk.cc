#include "brantle/platformclient/ingress_client_sdk.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>

#include "brantle/platformclient/communication_data.h"
#include "brantle/platformclient/curl_transport.h"
#include "common/credentials/local_credential_loader.h"
#include "common/http/header_check.h"
#include "common/json/go_json.h"
#include "common/layout/broker_identity.h"
#include "common/log/logger.h"
#include "common/settings.h"
#include "common/signing/body_signer.h"
#include "common/signing/file_signature.h"
#include "common/signing/signature.h"
#include "common/signing/uuid.h"
#include "common/util/gzip.h"
#include "common/util/hex.h"

namespace brantle::platformclient {
namespace {

using common::Error;
using common::Result;
using common::Status;
using common::json::Json;
using common::log::Log;
using common::log::Logf;

constexpr std::string_view kJsonExtension = "json";
constexpr size_t kMaxLoggedPayload = 500;

bool Is2xx(int code) { return code >= 200 && code <= 299; }

void SetHeader(HttpRequest& req, std::string_view name, std::string_view value) {
  req.header.Set(CanonicalHeaderKey(name), value);
}

// Go's %v of a byte slice: "[104 105]".
std::string GoBytes(std::string_view bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return out + "]";
}

bool ValidMethod(std::string_view method) {
  return !method.empty() && std::all_of(method.begin(), method.end(), [](unsigned char c) {
    return c > 0x20 && c < 0x7f &&
           std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) ==
               std::string_view::npos;
  });
}

Status ValidURL(const std::string& url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (!u) return Error("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Error(fmt::format("parse \"{}\": {}", url, curl_url_strerror(rc)));
  return Status::Ok();
}

// Go's decoding of a JSON text member into a string field.
Status TextField(const Json& obj, std::string_view key, std::string_view type, std::string& out) {
  const Json* v = common::json::FindMember(obj, key);
  if (v == nullptr || v->is_null()) return Status::Ok();
  if (!v->is_string()) {
    return Error(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type string",
                             v->type_name(), type, key));
  }
  out = v->get<std::string>();
  return Status::Ok();
}

Result<std::vector<ComponentConfig>> DecodeComponentConfigs(std::string_view body) {
  auto doc = common::json::Parse(body);
  if (!doc) return doc.error();
  std::vector<ComponentConfig> list;
  if (doc->is_null()) return list;
  if (!doc->is_array()) {
    return Error(fmt::format("json: cannot unmarshal {} into Go value of type []ComponentConfig",
                             doc->type_name()));
  }
  for (const Json& item : *doc) {
    ComponentConfig cfg;
    if (!item.is_null()) {
      if (!item.is_object()) {
        return Error(fmt::format("json: cannot unmarshal {} into Go value of type ComponentConfig",
                                 item.type_name()));
      }
      if (auto st = TextField(item, "config", "ComponentConfig", cfg.Config); !st)
        return st.error();
      if (auto st = TextField(item, "component", "ComponentConfig", cfg.ComponentName); !st) {
        return st.error();
      }
    }
    list.push_back(std::move(cfg));
  }
  return list;
}

Result<StorageResponse> DecodeStorageResponse(std::string_view body) {
  auto doc = common::json::Parse(body);
  if (!doc) return doc.error();
  StorageResponse r;
  if (!doc->is_null()) {
    if (!doc->is_object()) {
      return Error(fmt::format("json: cannot unmarshal {} into Go value of type StorageResponse",
                               doc->type_name()));
    }
    for (auto [key, field] : {std::pair<std::string_view, std::string*>{"uploadId", &r.UploadId},
                              {"key", &r.Key},
                              {"bucket", &r.Bucket}}) {
      if (auto st = TextField(*doc, key, "StorageResponse", *field); !st) return st.error();
    }
  }
  if (r.Bucket.empty()) return Error("failed to get bucket name from response");
  return r;
}

std::string RenderConfigs(const std::vector<ComponentConfig>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    out += "{" + list[i].Config + " " + list[i].ComponentName + "}";
  }
  return out + "]";
}

}  // namespace

IngressClientSDK::IngressClientSDK(IngressClientSDKDeps deps) : deps_(std::move(deps)) {
  transport_ = deps_.transportFactory(TransportOptions{});
  if (auto st = updateRequestClient(); !st) {
    Logf("error updating client. err: {}", st.error().message());
  }
}

IngressClientSDK::~IngressClientSDK() = default;

CommunicationData IngressClientSDK::lastSuccessfulCommunicationData() {
  std::lock_guard lock(commMutex_);
  return lastSuccessfulCommunicationData_;
}

Status IngressClientSDK::updateRequestClient() {
  auto data = deps_.getLastSuccessfulCommunicationData();
  if (!data) {
    return Error::Wrap("failed to get communication data. err: " + data.error().message(),
                       data.error());
  }
  std::lock_guard lock(commMutex_);
  if (*data == lastSuccessfulCommunicationData_) return Status::Ok();
  Log("Updating IngressSDK client communication data");
  TransportOptions options;
  if (!data->URL.empty() &&
      (data->ServerType == kServerTypeProxy || data->ServerType == kServerTypeCollector)) {
    auto proxy = ParseProxyURL(data->URL);
    if (proxy) {
      options.proxy = std::move(*proxy);
      Logf("Creating Default Transport for {} with proxy: {}", data->ServerType,
           RedactURL(data->URL));
    } else {
      Logf("Not updating proxy; failed to parse the url: {} with error: {}", RedactURL(data->URL),
           proxy.error().message());
    }
  } else {
    Logf("Creating Default Transport for {} without proxy", data->ServerType);
  }
  lastSuccessfulCommunicationData_ = std::move(*data);
  transport_ = deps_.transportFactory(options);
  return Status::Ok();
}

Result<std::string> IngressClientSDK::GetIngressServerName() {
  std::string region;
  {
    std::lock_guard lock(commMutex_);
    region = lastSuccessfulCommunicationData_.Region;
  }
  if (region.empty()) {
    Status st = updateRequestClient();
    {
      std::lock_guard lock(commMutex_);
      region = lastSuccessfulCommunicationData_.Region;
    }
    if (!st || region.empty())
      return Error("failed to get ingress server name due to empty region");
    Logf("Successfully updated the region in GetIngressServerName(): {}", region);
  }
  return "https://" + region + ".api." + common::IngressDomain();
}

Status IngressClientSDK::CreateHttpReqHeader(HttpRequest& req, std::string_view fingerPrint,
                                             const std::string& clientID, std::string_view data,
                                             const std::string& dataFileExtension,
                                             bool compressUploadedFile) const {
  if (!dataFileExtension.empty()) SetHeader(req, "File-Extension", dataFileExtension);
  if (compressUploadedFile) SetHeader(req, "Compression-Extension", "gz");
  SetHeader(req, "Domain-ID", common::util::HexEncode(fingerPrint));
  SetHeader(req, "Client-ID", clientID);
  auto messageID = common::signing::NewUUID();
  if (!messageID) {
    return Error::Wrap("cannot make a Message-ID: " + messageID.error().message(),
                       messageID.error());
  }
  SetHeader(req, "Message-ID", *messageID);
  SetHeader(req, "Authorization",
            common::signing::GenerateSignature(*deps_.credentialLoader, req.header, data));
  return Status::Ok();
}

Result<HttpRequest> IngressClientSDK::buildHttpObjects(const std::string& url,
                                                       const std::string& method,
                                                       const std::string& payload,
                                                       const HeaderFields& headerFields,
                                                       const std::string& clientID, bool compress,
                                                       const std::string& fileExtension) {
  Status valid = ValidMethod(method)
                     ? ValidURL(url)
                     : Status(Error(fmt::format("net/http: invalid method \"{}\"", method)));
  if (!valid) {
    Log("Request failed to be created.");
    Logf("method:{}", method);
    Logf("apiURL:{}", url);
    if (payload.size() < kMaxLoggedPayload) Logf("payload:{}", GoBytes(payload));
    return valid.error();
  }
  auto fingerPrint = deps_.credentialLoader->ReadFingerPrint();
  if (!fingerPrint) {
    Logf("Failed to get credentials. err: {}", fingerPrint.error().message());
    return fingerPrint.error();
  }
  HttpRequest req{method, url, {}, payload};
  for (const auto& [name, value] : headerFields) SetHeader(req, name, value);
  if (auto st = CreateHttpReqHeader(req, *fingerPrint, clientID, payload, fileExtension, compress);
      !st) {
    return st.error();
  }
  // Header values come from platform data and file names: a CR, LF or NUL would forge headers.
  if (auto st = common::http::CheckHeaderFields(req.header); !st) {
    Log("Request failed to be created.");
    Logf("method:{}", method);
    Logf("apiURL:{}", url);
    Logf("err:{}", st.error().message());
    return st.error();
  }
  return req;
}

Result<HttpResponse> IngressClientSDK::SendRequest(const HttpRequest& req, std::stop_token stop) {
  httpRequestCount_.fetch_add(1);
  std::shared_ptr<HttpTransport> transport;
  {
    std::lock_guard lock(commMutex_);
    transport = transport_;
  }
  return transport->Send(req, stop);
}

int32_t IngressClientSDK::GetAndResetHttpRequestCount() { return httpRequestCount_.exchange(0); }

void IngressClientSDK::SetDebugEnabled(bool enabled) { debugEnabled_.store(enabled); }

void IngressClientSDK::logDebugMsg(std::string_view message) const {
  if (debugEnabled_.load()) Log("[DEBUG] " + std::string(message));
}

Status IngressClientSDK::updateRequestClientLogged() {
  auto st = updateRequestClient();
  if (st) return st;
  Error err = Error::Wrap("error updating client. err: " + st.error().message(), st.error());
  logDebugMsg(err.message());
  return err;
}

Result<HttpResponse> IngressClientSDK::sendForwardRequest(const HttpRequest& req,
                                                          std::stop_token stop,
                                                          const std::string& clientID) {
  auto resp = SendRequest(req, stop);
  if (!resp) {
    Logf("ForwardAPI http request failed. err: {}", resp.error().message());
    Logf("request was: {}", RenderRequest(req));
    Logf("clientID: {}", clientID);
    return resp.error();
  }
  if (!Is2xx(resp->statusCode)) {
    Error err(fmt::format("ForwardAPI response.StatusCode is: {}request was: {}response was: {}",
                          resp->statusCode, RenderRequest(req), RenderResponse(*resp)));
    Log(err.message());
    return err;
  }
  return resp;
}

Result<std::string> IngressClientSDK::CompressData(std::string_view data) {
  return common::util::Gzip(data);
}

Result<std::string> IngressClientSDK::forwardAPIV3(std::unique_lock<std::mutex>& lock,
                                                   std::stop_token stop, const std::string& url,
                                                   const std::string& clientID) {
  auto req = buildHttpObjects(url, "GET", "", {}, clientID, true, std::string(kJsonExtension));
  if (!req) return req.error();
  if (auto st = updateRequestClientLogged(); !st) return st.error();
  auto resp = sendForwardRequest(*req, stop, clientID);
  if (!resp) return resp.error();
  Log("Done ForwardAPI");
  lock.unlock();
  if (resp->statusCode == 204) return std::string();
  Log("ConsumeRequestEx done");
  return std::move(resp->body);
}

Result<std::string> IngressClientSDK::ConsumeRequestForwardAPI(std::stop_token stop,
                                                               const std::string& productName,
                                                               const std::string& clientID,
                                                               int timeoutSeconds) {
  std::unique_lock lock(clientMutex_);
  auto host = GetIngressServerName();
  if (!host) return host.error();
  std::string url = *host + "/v1/forward/" + productName + "/v3/_orgId_/" + clientID + "/" +
                    productName + "/invocation";
  if (timeoutSeconds != -1) url += "?waitTimeSeconds=" + std::to_string(timeoutSeconds);
  return forwardAPIV3(lock, stop, url, clientID);
}

Result<std::string> IngressClientSDK::ConsumeRequestForwardAPIWithURL(
    std::stop_token stop, const std::string& urlExtension, const std::string& clientID,
    const std::string& method, const std::string& payload, const HeaderFields& headerFields) {
  std::lock_guard lock(clientMutex_);
  auto host = GetIngressServerName();
  if (!host) return host.error();
  auto req = buildHttpObjects(*host + urlExtension, method, payload, headerFields, clientID, true,
                              std::string(kJsonExtension));
  if (!req) return req.error();
  if (auto st = updateRequestClientLogged(); !st) return st.error();
  httpRequestCount_.fetch_add(1);
  auto resp = sendForwardRequest(*req, stop, clientID);
  if (!resp) return resp.error();
  Log("ConsumeRequestForwardAPIWithURL done");
  return std::move(resp->body);
}

Result<std::string> IngressClientSDK::sendBeacon(std::stop_token stop, const std::string& clientID,
                                                 const std::string& productName,
                                                 const std::string& beaconType,
                                                 const std::string& payload) {
  auto host = GetIngressServerName();
  if (!host) return host.error();
  auto req = buildHttpObjects(*host + "/webapi/v1/beacon/" + productName, "PUT", payload,
                              {{"Content-Type", "application/json"}, {"Type", beaconType}},
                              clientID, true, std::string(kJsonExtension));
  if (!req) return req.error();
  if (auto st = updateRequestClientLogged(); !st) return st.error();
  auto resp = SendRequest(*req, stop);
  if (!resp) {
    Logf("beacon http request failed. err: {}", resp.error().message());
    Logf("request was: {}", RenderRequest(*req));
    Logf("clientID: {}\n", clientID);
    return resp.error();
  }
  logDebugMsg("IngressSDK: sendBeacon(): beacon http request success.");
  logDebugMsg("IngressSDK: sendBeacon(): request was: " + RenderRequest(*req));
  if (!Is2xx(resp->statusCode)) {
    Error err(fmt::format("sendBeacon: HTTP status code is: {} request was: {} response was: {}",
                          resp->statusCode, RenderRequest(*req), RenderResponse(*resp)));
    Log(err.message());
    return err;
  }
  logDebugMsg(fmt::format("IngressSDK: sendBeacon(): HTTP status code is: {}", resp->statusCode));
  logDebugMsg("IngressSDK: request was: " + RenderRequest(*req));
  logDebugMsg("IngressSDK: response was: " + RenderResponse(*resp));
  Log("Done sendBeacon");
  return std::move(resp->body);
}

Result<std::vector<ComponentConfig>> IngressClientSDK::GetComponentConfig(
    std::stop_token stop, const std::string& clientID,
    const std::vector<ComponentConfigHash>& componentConfigHashes, const std::string& productName) {
  Json checksums = Json::object();
  for (const auto& h : componentConfigHashes) {
    checksums[h.ComponentName] = common::util::HexEncode(h.ConfigFileHash);
  }
  Json msg = Json::object();
  msg["clientId"] = clientID;
  msg["configurationChecksumForComponent"] = common::json::SortKeys(checksums);
  std::string payload = common::json::Marshal(msg);
  logDebugMsg(fmt::format("IngressSDK: GetComponentConfig(): will send payload: {}.", payload));

  auto body = sendBeacon(stop, clientID, productName, "config", payload);
  if (!body) return body.error();
  if (body->empty()) return std::vector<ComponentConfig>{};
  auto list = DecodeComponentConfigs(*body);
  if (!list) return list.error();
  logDebugMsg(fmt::format("IngressSDK: GetComponentConfig(): deserialized response: {} to: {}.",
                          *body, RenderConfigs(*list)));
  return list;
}

void IngressClientSDK::ReportInvocationStatus(
    std::stop_token stop, const std::string& message, const std::string& status,
    const std::string& clientID, const std::string& invocationID,
    const std::optional<std::vector<StorageResponse>>& uploads) {
  Json body = Json::object();
  body["message"] = message;
  body["status"] = status;
  if (uploads) {
    Json list = Json::array();
    for (const auto& u : *uploads) {
      Json item = Json::object();
      item["uploadId"] = u.UploadId;
      item["key"] = u.Key;
      item["bucket"] = u.Bucket;
      list.push_back(std::move(item));
    }
    body["uploads"] = std::move(list);
  } else {
    body["uploads"] = nullptr;
  }
  std::string payload = common::json::Marshal(body);

  auto host = GetIngressServerName();
  if (!host) {
    Log(host.error().message());
    return;
  }
  auto req = buildHttpObjects(*host + "/webapi/v1/beacon/osquery", "PUT", payload,
                              {{"Content-Type", "application/json"},
                               {"Type", "updateStatus"},
                               {"Invocation-ID", invocationID}},
                              clientID, true, std::string(kJsonExtension));
  if (!req) {
    Logf(
        "Error in buildHttpObjects: clientID:{}, invocationID:{}, \nmessage:{}, \nstatus:{}, "
        "\nError:{}\n",
        clientID, invocationID, message, status, req.error().message());
    return;
  }
  if (auto st = updateRequestClient(); !st) {
    Logf("error updating client. err: {}", st.error().message());
    return;
  }
  req->discardBody = true;  // only the status is read
  auto resp = SendRequest(*req, stop);
  if (!resp) {
    Logf("ReportInvocationStatus failed. err: {}", resp.error().message());
    Logf("request was: {}", RenderRequest(*req));
    return;
  }
  if (Is2xx(resp->statusCode)) {
    Logf("ReportInvocationStatus sent for {}. and got this response: \n{}\n", invocationID,
         RenderResponse(*resp));
    return;
  }
  Logf("Error reporting status. Response.StatusCode is: {}", resp->statusCode);
  Logf("request was: {}", RenderRequest(*req));
  Logf("response was: {}", RenderResponse(*resp));
}

Result<StorageResponse> IngressClientSDK::UploadDataToS3(
    std::stop_token stop, const std::string& destination, const std::string& clientID,
    const std::string& invocationType, const std::string& invocationID, const std::string& data,
    const std::string& dataFileExtension, bool compressUploadedFile) {
  return UploadToS3(stop, destination, clientID, invocationType, invocationID, "", data,
                    dataFileExtension, compressUploadedFile);
}

Result<StorageResponse> IngressClientSDK::UploadToS3(
    std::stop_token stop, const std::string& destination, const std::string& clientID,
    const std::string& invocationType, const std::string& invocationID, const std::string& filename,
    const std::string& data, const std::string& dataFileExtension, bool compressUploadedFile) {
  if (clientID.empty()) {
    Error err("clientID is empty, won't upload to S3");
    Log(err.message());
    return err;
  }
  std::string body;
  if (compressUploadedFile) {
    auto compressed = CompressData(data);
    if (!compressed) {
      Logf("UploadDataToS3 failed to compress the data. err: {}", compressed.error().message());
      return compressed.error();
    }
    body = std::move(*compressed);
  } else {
    body = data;
  }
  HeaderFields fields = {{"Content-Type", "application/octet-stream"},
                         {"Event-Type", invocationType},
                         {"Event-Subtype", invocationID},
                         {"File-Extension", dataFileExtension}};
  if (!filename.empty()) fields["Event-Filename"] = filename;
  auto host = GetIngressServerName();
  if (!host) {
    Log(host.error().message());
    return host.error();
  }
  auto req = buildHttpObjects(*host + "/webapi/v1/storage/" + destination, "PUT", body, fields,
                              clientID, compressUploadedFile, dataFileExtension);
  if (!req) return req.error();
  return sendStorageUpload(*req, stop);
}

Result<HttpRequest> IngressClientSDK::buildFileUploadRequest(const StorageTarget& target) {
  if (target.clientID.empty()) {
    Error err("clientID is empty, won't upload to S3");
    Log(err.message());
    return err;
  }
  auto host = GetIngressServerName();
  if (!host) {
    Log(host.error().message());
    return host.error();
  }
  // The request is built on an empty body, then its body and signature become the file's.
  return buildHttpObjects(*host + "/webapi/v1/storage/" + target.destination, "PUT", "",
                          {{"Content-Type", "application/octet-stream"},
                           {"Event-Type", target.invocationType},
                           {"Event-Subtype", target.invocationID},
                           {"File-Extension", target.dataFileExtension}},
                          target.clientID, false, target.dataFileExtension);
}

Result<StorageResponse> IngressClientSDK::UploadFileToS3(
    std::stop_token stop, const std::string& destination, const std::string& clientID,
    const std::string& invocationType, const std::string& invocationID, const std::string& filePath,
    const std::string& dataFileExtension) {
  auto req = buildFileUploadRequest(
      {destination, clientID, invocationType, invocationID, dataFileExtension});
  if (!req) return req.error();
  req->bodyFile = filePath;
  auto signature =
      common::signing::GenerateSignatureOfFile(*deps_.credentialLoader, req->header, filePath);
  if (!signature) {
    Logf("UploadDataToS3 failed. err: {}", signature.error().message());
    return signature.error();
  }
  SetHeader(*req, "Authorization", *signature);
  return sendStorageUpload(*req, stop);
}

// A request made ahead of its body, signed as the body is handed over. Without a readable key the
// request goes out with an empty Authorization, as every other request does.
class SignedFileUpload final : public FileUpload {
 public:
  SignedFileUpload(IngressClientSDK& sdk, HttpRequest req,
                   std::unique_ptr<common::signing::BodySigner> signer)
      : sdk_(sdk), req_(std::move(req)), signer_(std::move(signer)) {}
  void AddBody(std::string_view part) override {
    if (signer_) signer_->Update(part);
  }
  Result<StorageResponse> Send(std::stop_token stop, const std::string& filePath) override {
    std::string authorization;
    if (signer_) {
      auto signature = signer_->Finish();
      if (!signature) {
        Logf("UploadDataToS3 failed. err: {}", signature.error().message());
        return signature.error();
      }
      authorization = std::string(common::signing::kAuthorizationPrefix) + *signature;
    }
    req_.bodyFile = filePath;
    SetHeader(req_, "Authorization", authorization);
    return sdk_.sendStorageUpload(req_, stop);
  }

 private:
  IngressClientSDK& sdk_;
  HttpRequest req_;
  std::unique_ptr<common::signing::BodySigner> signer_;
};

Result<std::unique_ptr<FileUpload>> IngressClientSDK::BeginFileUpload(StorageTarget target) {
  auto req = buildFileUploadRequest(target);
  if (!req) return req.error();
  std::unique_ptr<common::signing::BodySigner> signer;
  if (auto key = deps_.credentialLoader->ReadHashedKey()) {
    auto started = common::signing::BodySigner::Start(req->header, *key);
    if (!started) {
      Logf("UploadDataToS3 failed. err: {}", started.error().message());
      return started.error();
    }
    signer = std::move(*started);
  }
  return std::unique_ptr<FileUpload>(
      new SignedFileUpload(*this, std::move(*req), std::move(signer)));
}

// The tail both storage uploads share: refresh the client, send, check the answer and decode it.
Result<StorageResponse> IngressClientSDK::sendStorageUpload(const HttpRequest& req,
                                                            std::stop_token stop) {
  if (auto st = updateRequestClientLogged(); !st) return st.error();
  auto resp = SendRequest(req, stop);
  if (!resp) {
    Logf("UploadDataToS3 failed. err: {}", resp.error().message());
    return resp.error();
  }
  if (resp->statusCode != 200) {
    Error err(fmt::format("UploadDataToS3 response.StatusCode is: {}response was: {}",
                          resp->statusCode, RenderResponse(*resp)));
    Log(err.message());
    return err;
  }
  auto storage = DecodeStorageResponse(resp->body);
  if (!storage) {
    Logf("getStorageResponse failed. err: {}", storage.error().message());
    return storage.error();
  }
  Log("response Status: " + resp->status);
  return storage;
}

Status IngressClientSDK::SendMetrics(std::stop_token stop, const std::string& payload) {
  auto host = GetIngressServerName();
  if (!host) {
    Log(host.error().message());
    return host.error();
  }
  auto req = buildHttpObjects(*host + "/webapi/v1/beacon/pelorin", "PUT", payload,
                              {{"Content-Type", "application/json"}, {"Type", "metrics"}},
                              deps_.readClientID(), false, "");
  if (!req) return req.error();
  if (auto st = updateRequestClientLogged(); !st) return st.error();
  auto resp = SendRequest(*req, stop);
  if (!resp) {
    Logf("SendMetrics failed. err: {}", resp.error().message());
    return resp.error();
  }
  if (!Is2xx(resp->statusCode)) {
    Error err(fmt::format("Error sending metrics. response.StatusCode is: {}response was: {}",
                          resp->statusCode, RenderResponse(*resp)));
    Log(err.message());
    return err;
  }
  return Status::Ok();
}

std::unique_ptr<IngressClientSDK> NewIngressClientSDK(const std::string& certFolder,
                                                      const common::layout::BrokerPaths& paths) {
  IngressClientSDKDeps deps;
  deps.credentialLoader =
      std::make_shared<common::credentials::LocalCredentialLoader>(certFolder, true);
  deps.getLastSuccessfulCommunicationData = [paths]() -> Result<CommunicationData> {
    auto path = paths.GetLastSuccessfulCommunicationPath();
    if (!path) {
      Log(path.error().message());
      return path.error();
    }
    return ReadCommunicationData(*path);
  };
  deps.transportFactory = &NewCurlTransport;
  deps.readClientID = [paths]() -> std::string {
    auto path = paths.GetBootstrapCfgPath();
    if (!path) {
      Log(path.error().message());
      return "";
    }
    return common::layout::GetClientID(*path);
  };
  return std::make_unique<IngressClientSDK>(std::move(deps));
}

}  // namespace brantle::platformclient
