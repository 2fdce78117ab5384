/*
 * Parses a component's request target into URL parts and rebuilds them as an HTTPS URL with the
 * client id substituted. Parsing and rebuilding both go through the ingress URL grammar, so the
 * rebuilt text is checked again after substitution. The host and port are copied through and never
 * rewritten.
 */
#include "hollis/proxy/request_target.h"

namespace hollis::proxy {
namespace {

constexpr char kClientIdMark[] = "_clientId_";

common::Error InvalidTarget() { return common::Error("invalid request target"); }

// The search resumes just past the inserted id, so an id that itself holds the mark is not
// replaced again. For example, "/_clientId_/x" with the id "abc" becomes "/abc/x".
std::string WithClientId(std::string s, const std::string& clientId) {
  const std::string mark = kClientIdMark;
  for (size_t at = s.find(mark); at != std::string::npos; at = s.find(mark, at + clientId.size())) {
    s.replace(at, mark.size(), clientId);
  }
  return s;
}

std::optional<std::string> WithClientId(const std::optional<std::string>& s,
                                        const std::string& clientId) {
  if (!s) return std::nullopt;
  return WithClientId(*s, clientId);
}

}  // namespace

common::Result<RequestTarget> ParseRequestTarget(std::string_view target,
                                                 std::optional<std::string_view> hostHeader) {
  // A leading '/' means origin form. Anything else goes to the absolute-form parser, which refuses
  // "*" and bare host targets.
  bool originForm = !target.empty() && target.front() == '/';
  // Origin form has no host of its own, so without a Host header there is nothing to send to.
  if (originForm && !hostHeader) return InvalidTarget();
  auto url =
      originForm ? ingress::ParseOriginForm(*hostHeader, target) : ingress::ParseHttpsUrl(target);
  if (!url) return InvalidTarget();
  return url;
}

common::Result<std::string> HttpsUrl(const RequestTarget& target, const std::string& clientId) {
  ingress::HttpsUrl url = target;
  url.scheme = "https";
  url.path = WithClientId(target.path, clientId);
  url.query = WithClientId(target.query, clientId);
  url.fragment = WithClientId(target.fragment, clientId);
  // The parts are checked again: a client id must not reach into another part either.
  auto text = ingress::BuildHttpsUrl(url);
  if (!text) return InvalidTarget();
  return text;
}

}  // namespace hollis::proxy
