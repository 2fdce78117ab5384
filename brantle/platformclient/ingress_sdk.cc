/*
 * Supplies the default BeginFileUpload. It returns an upload object that drops every body part
 * handed to it and, on Send, passes the stored target's fields and the finished file's path to the
 * SDK's UploadFileToS3.
 */
#include "brantle/platformclient/ingress_sdk.h"

namespace brantle::platformclient {
namespace {

// Sends with UploadFileToS3, which signs the file in a pass of its own.
class UnsignedFileUpload final : public FileUpload {
 public:
  UnsignedFileUpload(IngressSDK& sdk, StorageTarget target)
      : sdk_(sdk), target_(std::move(target)) {}
  void AddBody(std::string_view) override {}
  common::Result<StorageResponse> Send(std::stop_token stop, const std::string& filePath) override {
    return sdk_.UploadFileToS3(stop, target_.destination, target_.clientID, target_.invocationType,
                               target_.invocationID, filePath, target_.dataFileExtension);
  }

 private:
  // Held by reference, so the SDK must outlive any upload that BeginFileUpload returns.
  IngressSDK& sdk_;
  StorageTarget target_;
};

}  // namespace

common::Result<std::unique_ptr<FileUpload>> IngressSDK::BeginFileUpload(StorageTarget target) {
  return std::unique_ptr<FileUpload>(new UnsignedFileUpload(*this, std::move(target)));
}

}  // namespace brantle::platformclient
