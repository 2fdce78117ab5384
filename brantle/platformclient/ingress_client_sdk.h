#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "brantle/platformclient/http_transport.h"
#include "brantle/platformclient/ingress_sdk.h"
#include "common/credentials/credential_loader.h"
#include "common/error.h"
#include "common/layout/broker_paths.h"

namespace brantle::platformclient {

// What an IngressClientSDK is built on; tests replace each piece.
struct IngressClientSDKDeps {
  // Source of the fingerprint and the signing key.
  std::shared_ptr<const common::credentials::CredentialLoader> credentialLoader;
  // Reads the heartbeat file (logging the cause of a failure).
  std::function<common::Result<CommunicationData>()> getLastSuccessfulCommunicationData;
  // Builds the transport whenever the heartbeat data changes.
  TransportFactory transportFactory;
  // The client ID from bootstrap.cfg, read at the time of each metrics report.
  std::function<std::string()> readClientID;
};

// The broker's HTTP client for the platform's ingress API. Each operation sends one request
// (never retried here), signed with the host's key, directly or through the proxy that the
// bootstrap last reached the platform with. All operations may be called from any thread; the two
// forward-API operations are serialised per instance. `stop` aborts a request in flight.
class IngressClientSDK final : public IngressSDK, public IngressSDKClient {
 public:
  // Reads the heartbeat once to pick the transport; a failure is logged and retried before each
  // request.
  explicit IngressClientSDK(IngressClientSDKDeps deps);
  ~IngressClientSDK() override;

  // IngressSDK
  common::Result<std::string> ConsumeRequestForwardAPI(std::stop_token stop,
                                                       const std::string& productName,
                                                       const std::string& clientID,
                                                       int timeoutSeconds) override;
  common::Result<std::string> ConsumeRequestForwardAPIWithURL(
      std::stop_token stop, const std::string& urlExtension, const std::string& clientID,
      const std::string& method, const std::string& payload,
      const HeaderFields& headerFields) override;
  common::Result<std::vector<ComponentConfig>> GetComponentConfig(
      std::stop_token stop, const std::string& clientID,
      const std::vector<ComponentConfigHash>& componentConfigHashes,
      const std::string& productName) override;
  void ReportInvocationStatus(std::stop_token stop, const std::string& message,
                              const std::string& status, const std::string& clientID,
                              const std::string& invocationID,
                              const std::optional<std::vector<StorageResponse>>& uploads) override;
  void SetDebugEnabled(bool enabled) override;
  common::Result<StorageResponse> UploadDataToS3(
      std::stop_token stop, const std::string& destination, const std::string& clientID,
      const std::string& invocationType, const std::string& invocationID, const std::string& data,
      const std::string& dataFileExtension, bool compressUploadedFile) override;
  // Streams the file as the body; the signature is computed over it in a pass of its own.
  common::Result<StorageResponse> UploadFileToS3(
      std::stop_token stop, const std::string& destination, const std::string& clientID,
      const std::string& invocationType, const std::string& invocationID,
      const std::string& filePath, const std::string& dataFileExtension) override;
  // The request is made (and its signature started) now; the body is signed as it is handed
  // over and streamed from the file by Send.
  common::Result<std::unique_ptr<FileUpload>> BeginFileUpload(StorageTarget target) override;

  // IngressSDKClient
  int32_t GetAndResetHttpRequestCount() override;
  common::Status SendMetrics(std::stop_token stop, const std::string& payload) override;

  // UploadDataToS3 with an "Event-Filename" header when `filename` is not empty.
  common::Result<StorageResponse> UploadToS3(std::stop_token stop, const std::string& destination,
                                             const std::string& clientID,
                                             const std::string& invocationType,
                                             const std::string& invocationID,
                                             const std::string& filename, const std::string& data,
                                             const std::string& dataFileExtension,
                                             bool compressUploadedFile);

  // "https://<region>.api.<ingress domain>", reading the heartbeat again when no region is known.
  common::Result<std::string> GetIngressServerName();

  // Re-reads the heartbeat file and, when its content changed, switches to a new transport.
  common::Status updateRequestClient();

  // Counts the request and sends it once over the current transport.
  common::Result<HttpResponse> SendRequest(const HttpRequest& req, std::stop_token stop);

  // Completes the identity and signing headers of `req`, whose body is `data`. Fails (and the
  // request must not be sent) only when no Message-ID can be made.
  common::Status CreateHttpReqHeader(HttpRequest& req, std::string_view fingerPrint,
                                     const std::string& clientID, std::string_view data,
                                     const std::string& dataFileExtension,
                                     bool compressUploadedFile) const;

  // gzip (RFC 1952) at the default level; an error, never a partial body, when zlib fails.
  static common::Result<std::string> CompressData(std::string_view data);

  // The heartbeat data in use.
  CommunicationData lastSuccessfulCommunicationData();

 private:
  friend class SignedFileUpload;
  // The storage request for a body streamed from a file, its Authorization still to be set.
  common::Result<HttpRequest> buildFileUploadRequest(const StorageTarget& target);
  common::Result<HttpRequest> buildHttpObjects(const std::string& url, const std::string& method,
                                               const std::string& payload,
                                               const HeaderFields& headerFields,
                                               const std::string& clientID, bool compress,
                                               const std::string& fileExtension);
  // Holds `lock` (on clientMutex_) until the answer's status is known.
  common::Result<std::string> forwardAPIV3(std::unique_lock<std::mutex>& lock, std::stop_token stop,
                                           const std::string& url, const std::string& clientID);
  common::Result<std::string> sendBeacon(std::stop_token stop, const std::string& clientID,
                                         const std::string& productName,
                                         const std::string& beaconType, const std::string& payload);
  void logDebugMsg(std::string_view message) const;
  // updateRequestClient, its failure wrapped as "error updating client. err: ..." and logged in
  // debug mode.
  common::Status updateRequestClientLogged();
  common::Result<StorageResponse> sendStorageUpload(const HttpRequest& req, std::stop_token stop);
  // SendRequest for the forward API: a failed send or a non-2xx answer is logged and returned as
  // an error. Counts the request once, as SendRequest does.
  common::Result<HttpResponse> sendForwardRequest(const HttpRequest& req, std::stop_token stop,
                                                  const std::string& clientID);

  const IngressClientSDKDeps deps_;
  std::atomic<int32_t> httpRequestCount_{0};
  std::mutex clientMutex_;  // one forward-API request in flight per instance
  std::atomic<bool> debugEnabled_{false};

  std::mutex commMutex_;  // guards the two members below, which change together
  CommunicationData lastSuccessfulCommunicationData_;
  std::shared_ptr<HttpTransport> transport_;
};

// The broker's production client on the certificate folder: heartbeat and bootstrap.cfg found
// through `paths`, libcurl transports.
std::unique_ptr<IngressClientSDK> NewIngressClientSDK(const std::string& certFolder,
                                                      const common::layout::BrokerPaths& paths);

}  // namespace brantle::platformclient
