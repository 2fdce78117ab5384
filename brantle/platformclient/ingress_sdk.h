#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace brantle::platformclient {

// The heartbeat data the bootstrap last reached the platform with.
struct CommunicationData {
  std::string URL;
  std::string ServerType;
  std::string Region;
  bool operator==(const CommunicationData&) const = default;
};

struct StorageResponse {
  std::string UploadId;  // "uploadId"
  std::string Key;       // "key"
  std::string Bucket;    // "bucket"
  bool operator==(const StorageResponse&) const = default;
};

struct ComponentConfigHash {
  std::string ConfigFileHash;  // raw digest bytes
  std::string ComponentName;
  std::string ConfigFileContent;  // not sent
};

struct ComponentConfig {
  std::string Config;         // "config"
  std::string ComponentName;  // "component"
};

// Header fields of a forward-API request, name to value.
using HeaderFields = std::map<std::string, std::string>;

// Where a storage upload goes and what it is.
struct StorageTarget {
  std::string destination;
  std::string clientID;
  std::string invocationType;
  std::string invocationID;
  std::string dataFileExtension;
};

// A storage upload of a file the caller is still writing: the request is made first, the caller
// hands each part of the body over as it writes it (so the body is signed without being read
// back), then sends the finished file streamed. The file must hold exactly the parts handed over.
class FileUpload {
 public:
  virtual ~FileUpload() = default;
  virtual void AddBody(std::string_view part) = 0;
  virtual common::Result<StorageResponse> Send(std::stop_token stop,
                                               const std::string& filePath) = 0;
};

// What the broker's loops and executors need of the platform client. Every call may come from any
// thread; `stop` is the broker's root context and aborts a request in flight.
class IngressSDK {
 public:
  virtual ~IngressSDK() = default;

  // Body of the forward API's answer; empty for 204. `timeoutSeconds` -1 sends no wait time.
  virtual common::Result<std::string> ConsumeRequestForwardAPI(std::stop_token stop,
                                                               const std::string& productName,
                                                               const std::string& clientID,
                                                               int timeoutSeconds) = 0;
  virtual common::Result<std::string> ConsumeRequestForwardAPIWithURL(
      std::stop_token stop, const std::string& urlExtension, const std::string& clientID,
      const std::string& method, const std::string& payload, const HeaderFields& headerFields) = 0;
  virtual common::Result<std::vector<ComponentConfig>> GetComponentConfig(
      std::stop_token stop, const std::string& clientID,
      const std::vector<ComponentConfigHash>& componentConfigHashes,
      const std::string& productName) = 0;
  // Failures are logged, never returned. `uploads` absent is sent as null.
  virtual void ReportInvocationStatus(
      std::stop_token stop, const std::string& message, const std::string& status,
      const std::string& clientID, const std::string& invocationID,
      const std::optional<std::vector<StorageResponse>>& uploads) = 0;
  virtual void SetDebugEnabled(bool enabled) = 0;
  virtual common::Result<StorageResponse> UploadDataToS3(
      std::stop_token stop, const std::string& destination, const std::string& clientID,
      const std::string& invocationType, const std::string& invocationID, const std::string& data,
      const std::string& dataFileExtension, bool compressUploadedFile) = 0;
  // UploadDataToS3 of a file's bytes, uncompressed. Clients that can send a body from a file
  // stream it; this default reads the file whole first.
  virtual common::Result<StorageResponse> UploadFileToS3(
      std::stop_token stop, const std::string& destination, const std::string& clientID,
      const std::string& invocationType, const std::string& invocationID,
      const std::string& filePath, const std::string& dataFileExtension) {
    std::ifstream in(filePath, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return common::Error("read " + filePath + ": cannot read file");
    if (!in.is_open()) return common::Error("open " + filePath + ": cannot open file");
    return UploadDataToS3(stop, destination, clientID, invocationType, invocationID, data,
                          dataFileExtension, false);
  }
  // A FileUpload to `target`. Clients that can sign a body as it comes override this; this
  // default ignores the parts and sends with UploadFileToS3.
  virtual common::Result<std::unique_ptr<FileUpload>> BeginFileUpload(StorageTarget target);
};

// What the metrics handler needs of the platform client.
class IngressSDKClient {
 public:
  virtual ~IngressSDKClient() = default;
  virtual int32_t GetAndResetHttpRequestCount() = 0;
  virtual common::Status SendMetrics(std::stop_token stop, const std::string& payload) = 0;
};

}  // namespace brantle::platformclient
