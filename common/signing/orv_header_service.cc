#include "common/signing/orv_header_service.h"

#include <algorithm>

#include "common/signing/signature.h"
#include "common/signing/uuid.h"
#include "common/util/hex.h"

namespace common::signing {

Status OrvHeaderService::setDomainID(OutgoingRequest& req) const {
  auto fp = localCredentialsLoader_->ReadFingerPrint();
  if (!fp) return fp.error();
  req.headers.Set("Domain-ID", util::HexEncode(*fp));
  return Status::Ok();
}

void OrvHeaderService::setClientID(OutgoingRequest& req) const {
  req.headers.Set("Client-ID", clientId_);
}

Status OrvHeaderService::setMessageID(OutgoingRequest& req) const {
  auto id = NewUUID();
  if (!id) return id.error();
  req.headers.Set("Message-ID", *id);
  return Status::Ok();
}

Status OrvHeaderService::setAuthorization(OutgoingRequest& req) const {
  if (!req.body.has_value()) return Error("Bad request");
  req.headers.Set("Authorization", GenerateSignature(*localCredentialsLoader_, req.headers, *req.body));
  return Status::Ok();
}

void OrvHeaderService::delComponentID(OutgoingRequest& req) const { req.headers.Del("Component-ID"); }

void OrvHeaderService::AddProvider(Provider provider) {
  providers_.push_back(std::move(provider));
  std::stable_sort(providers_.begin(), providers_.end(),
                   [](const Provider& a, const Provider& b) { return a.priority < b.priority; });
}

Status OrvHeaderService::SetAll(OutgoingRequest& req) {
  if (req.url.empty()) return Error("missing URL");
  for (const auto& p : providers_) {
    if (p.matches(req)) return p.process(*this, req);
  }
  return Error("unknown URL; no matched header provider for host name " + req.host);
}

}  // namespace common::signing
