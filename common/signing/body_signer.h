#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/http/header_map.h"

struct evp_mac_ctx_st;

namespace common::signing {

// BuildSignature computed piece by piece: the header values when it starts, then the body in as
// many parts as it comes in, so a body is signed while it is written or read.
class BodySigner final {
 public:
  static Result<std::unique_ptr<BodySigner>> Start(const http::HeaderMap& header,
                                                   std::string_view sharedSecret);
  ~BodySigner();
  BodySigner(const BodySigner&) = delete;
  BodySigner& operator=(const BodySigner&) = delete;

  void Update(std::string_view bodyPart);
  // The Base64 signature of everything given; the signer is spent.
  Result<std::string> Finish();

 private:
  explicit BodySigner(evp_mac_ctx_st* ctx) : ctx_(ctx) {}
  evp_mac_ctx_st* ctx_;
};

}  // namespace common::signing
