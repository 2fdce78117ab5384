#include "hollis/proxy/request_transformer.h"

#include "common/log/logger.h"

namespace hollis::proxy {
namespace {

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The host after its first label (the region), without a port.
std::string AfterRegion(const std::string& host) {
  std::string h = host;
  if (auto colon = h.rfind(':'); colon != std::string::npos && h.find(']') == std::string::npos) {
    h.resize(colon);
  }
  auto dot = h.find('.');
  return dot == std::string::npos ? "" : h.substr(dot + 1);
}

}  // namespace

std::string HttpsUrl(const std::string& host, const std::string& target,
                     const std::string& clientId) {
  std::string rest = target;
  if (auto scheme = rest.find("://"); scheme != std::string::npos && rest.find('/') > scheme) {
    auto pathStart = rest.find_first_of("/?#", scheme + 3);
    rest = pathStart == std::string::npos ? "" : rest.substr(pathStart);
  }
  if (rest.find("_clientId_") != std::string::npos) rest = ReplaceAll(rest, "_clientId_", clientId);
  return "https://" + host + rest;
}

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
  auto add = [&service](OrvHeaderService::Provider p) {
    common::log::Logf("Registered header provider {}, priority {}", p.name, p.priority);
    service->AddProvider(std::move(p));
  };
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
