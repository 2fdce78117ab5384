/*
 * Serves the deployment host. Handle records each request with its token masked, applies the first
 * matching fault or calls answer, and logs the outcome. answer checks the path and token, issues a
 * new client certificate, and splices the agent configuration into the reply as raw JSON text.
 */
#include "tools/platform_sim/deployment.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/log/logger.h"

namespace platform_sim {
namespace {

constexpr std::string_view kAgentFilesPath = "/api/v1/get_agent_files";
constexpr std::string_view kLabel = "deployment";

SimResponse ErrorJson(int status, std::string_view message) {
  return SimResponse::Json(status, nlohmann::json{{"error", message}}.dump());
}

}  // namespace

// Checks the second label. For "a.deployment.b" the text after the first dot starts with
// "deployment."; a host with no dot, or with "deploymentx." there, fails.
bool IsDeploymentHost(std::string_view host) {
  const auto dot = host.find('.');
  if (dot == std::string_view::npos) return false;
  host.remove_prefix(dot + 1);
  return host.substr(0, kLabel.size() + 1) == std::string(kLabel) + ".";
}

std::string AgentConfigJson(std::string_view label, std::string_view domain, unsigned pingPort,
                            const std::vector<std::string>& collectors) {
  const unsigned port = pingPort == 0 ? 443 : pingPort;
  const std::string ingress = fmt::format("ssl://{}.{}:{}", label, domain, port);
  nlohmann::ordered_json servers = nlohmann::ordered_json::object();
  servers[ingress] = {{"type", "ingress"}};
  // The communicator routes by these: on port 443 inside the domain they mean a direct route.
  nlohmann::ordered_json messageServers =
      nlohmann::ordered_json::array({fmt::format("ssl://{}.{}:443", label, domain)});
  for (const auto& c : collectors) {
    servers["ssl://" + c] = {{"type", "collector"}};
    messageServers.push_back("ssl://" + c);
  }
  nlohmann::ordered_json config = {
      // Above 2^53: a re-encoding through floating point would change it.
      {"agent_config_id", 9007199254740993ULL},
      {"region", label},
      {"servers", servers},
      {"message_server", messageServers},
      {"servers_v2", {{fmt::format("https://{}.main.{}:443", label, domain), {{"cell", "main"}}}}},
  };
  return config.dump();
}

Deployment::Deployment(const Pki& pki, PlatformState& state, const common::Clock& clock,
                       DeploymentConfig config)
    : pki_(pki), state_(state), clock_(clock), config_(std::move(config)) {}

SimResponse Deployment::Handle(const SimRequest& request) {
  RecordedRequest rec;
  rec.time = clock_.Now();
  rec.listener = "deployment";
  rec.method = request.method;
  rec.host = request.host;
  rec.target = request.target;
  rec.headers = request.headers;
  // The token's secret is a credential: the record shows only that one came.
  if (!request.headers.Get("token_id").empty()) rec.headers.Set("token_id", "xxxxx");
  rec.body = request.body;
  const std::string token = request.headers.Get("token_id");
  // Acceptance follows the same rule as answer(): any non-empty token when none is configured,
  // otherwise only the configured one.
  rec.accepted = !token.empty() && (config_.token.empty() || token == config_.token);
  rec.reason = rec.accepted ? "" : "unknown installation token";
  const uint64_t seq = state_.requests.Add(std::move(rec));

  SimResponse r;
  // Take uses up one application of the fault. A status fault without passThrough replaces the
  // whole answer. With passThrough the normal answer still runs, and may issue a certificate, and
  // only its status changes. A delay or delivery fault is consumed here with the normal answer.
  if (auto fault = state_.faults.Take(request.method, request.Path());
      fault && fault->status != 0 && !fault->passThrough) {
    r = SimResponse::Json(fault->status, fault->body);
  } else {
    r = answer(request);
    if (fault && fault->status != 0) r.status = fault->status;
  }
  state_.requests.SetStatus(seq, r.status);
  common::log::Logf("{} {} {}{} -> {}", seq, request.method, request.host, request.target,
                    r.status);
  return r;
}

SimResponse Deployment::answer(const SimRequest& request) {
  if (request.method != "GET" || request.Path() != kAgentFilesPath) {
    return ErrorJson(404, "no such endpoint");
  }
  const std::string token = request.headers.Get("token_id");
  if (token.empty() || (!config_.token.empty() && token != config_.token)) {
    return ErrorJson(401, "unknown installation token");
  }
  // issued_ goes up before issuing, so a failed issue still uses up its number.
  auto issued = pki_.IssueClientCert(fmt::format("provisioned-host-{}", ++issued_));
  if (!issued) return ErrorJson(500, issued.error().message());
  // "<label>.deployment.<domain>"
  const std::string& host = request.host;
  const std::string label = host.substr(0, host.find('.'));
  // For "us.deployment.x.y" the label is "us" (2 characters) and the domain starts after 2 + 1 +
  // 10 + 1 = 14 characters, giving "x.y".
  const std::string domain = host.substr(label.size() + 1 + kLabel.size() + 1);
  nlohmann::json body = {
      {"cafile.pem", pki_.RootCertPem()},
      {"client.crt", issued->certPem},
      {"client.key", issued->keyPem},
  };
  // The configuration goes into the answer as JSON text, so its big number stays exact.
  std::string text = body.dump();
  // Removes the dumped object's closing brace so the configuration text can follow as one more
  // member; the brace is restored after it.
  text.pop_back();
  text +=
      ",\"config.json\":" + AgentConfigJson(label, domain, config_.pingPort, config_.collectors) +
      "}";
  return SimResponse::Json(200, std::move(text));
}

}  // namespace platform_sim
