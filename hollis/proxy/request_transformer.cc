/*
 * Classifies hosts as the region's API or storage host by what follows their first label. It also
 * builds the header service with one provider for each host kind. Each provider pairs a host match
 * with a fixed sequence of header steps on the outgoing request. A step that returns a failing
 * Status stops its sequence and passes that Status back.
 */
#include "hollis/proxy/request_transformer.h"

#include "common/log/logger.h"

namespace hollis::proxy {
namespace {

// The host after its first label (the region), without a port.
std::string AfterRegion(const std::string& host) {
  std::string h = host;
  // The port is cut only when no ']' is present. A bracketed IPv6 host keeps all of it and,
  // lacking a dot, then gives "".
  if (auto colon = h.rfind(':'); colon != std::string::npos && h.find(']') == std::string::npos) {
    h.resize(colon);
  }
  auto dot = h.find('.');
  // For example, "r1.api.d.test:443" becomes "r1.api.d.test" and then "api.d.test". A host with no
  // dot gives "", which never matches.
  return dot == std::string::npos ? "" : h.substr(dot + 1);
}

}  // namespace

bool IsApiHost(const std::string& host, const std::string& domain) {
  std::string rest = AfterRegion(host);
  return rest == "api." + domain || rest == "api.main." + domain;
}

bool IsStorageHost(const std::string& host, const std::string& domain) {
  std::string rest = AfterRegion(host);
  return rest == "storage." + domain || rest == "storage.main." + domain;
}

std::unique_ptr<common::signing::OrvHeaderService> NewHeaderService(
    std::shared_ptr<const common::credentials::CredentialLoader> loader, std::string clientId,
    std::string domain) {
  using common::signing::OrvHeaderService;
  using common::signing::OutgoingRequest;
  auto service = std::make_unique<OrvHeaderService>(std::move(loader), std::move(clientId));
  // Logs each provider's name and priority before handing it to the service.
  auto add = [&service](OrvHeaderService::Provider p) {
    common::log::Logf("Registered header provider {}, priority {}", p.name, p.priority);
    service->AddProvider(std::move(p));
  };
  // For API hosts, the domain id, client id, message id and authorization are set in that order,
  // and the component id is removed last.
  add({.name = kExtensibleIngressProvider,
       .priority = 99,
       .matches = [domain](const OutgoingRequest& r) { return IsApiHost(r.host, domain); },
       .process = [](OrvHeaderService& s, OutgoingRequest& r) -> common::Status {
         if (auto st = s.setDomainID(r); !st) return st;
         s.setClientID(r);
         if (auto st = s.setMessageID(r); !st) return st;
         if (auto st = s.setAuthorization(r); !st) return st;
         s.delComponentID(r);
         return common::Status::Ok();
       }});
  // Storage hosts get only the client id and message id, with the component id removed; they get
  // no domain id or authorization.
  add({.name = kS3ProxyProvider,
       .priority = 10,
       .matches = [domain](const OutgoingRequest& r) { return IsStorageHost(r.host, domain); },
       .process = [](OrvHeaderService& s, OutgoingRequest& r) -> common::Status {
         s.setClientID(r);
         if (auto st = s.setMessageID(r); !st) return st;
         s.delComponentID(r);
         return common::Status::Ok();
       }});
  return service;
}

}  // namespace hollis::proxy
