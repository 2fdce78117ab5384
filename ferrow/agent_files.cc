/*
 * Turns the deployment endpoint's JSON answer into the four texts the tool writes. It fails with
 * exit status 11 at the first member that is absent or of the wrong kind.
 */
#include "ferrow/agent_files.h"

#include "ferrow/exit_error.h"
#include "ferrow/raw_json.h"

namespace ferrow {
namespace {

common::Error Unusable(const std::string& why) {
  return ExitError(11, "Unable to format and parse json:\n" + why);
}

common::Status TakeText(const RawJson& doc, const char* name, std::string& out) {
  const RawJson* m = doc.Member(name);
  // A JSON null counts as absent.
  if (m == nullptr || m->kind == RawJson::Kind::kNull) {
    return Unusable(std::string("missing member \"") + name + "\"");
  }
  // Empty strings are refused too, so no empty certificate or key gets written.
  if (m->kind != RawJson::Kind::kString || m->text.empty()) {
    return Unusable(std::string("member \"") + name + "\" is not a non-empty string");
  }
  out = m->text;
  return common::Status::Ok();
}

}  // namespace

common::Result<AgentFiles> DecodeAgentFiles(std::string_view body) {
  auto doc = ParseRawJson(body);
  if (!doc) return Unusable(doc.error().message());
  if (doc->kind != RawJson::Kind::kObject) return Unusable("the answer is not a JSON object");
  AgentFiles files;
  // Members are checked in this order, so the first bad one names the error.
  if (auto st = TakeText(*doc, "cafile.pem", files.cafilePem); !st) return st.error();
  if (auto st = TakeText(*doc, "client.crt", files.clientCrt); !st) return st.error();
  if (auto st = TakeText(*doc, "client.key", files.clientKey); !st) return st.error();
  const RawJson* config = doc->Member("config.json");
  if (config == nullptr || config->kind != RawJson::Kind::kObject) {
    return Unusable("member \"config.json\" is missing or not an object");
  }
  // Only the config object is re-encoded; extra members are ignored.
  files.configJson = EncodeIndented(*config);
  return files;
}

}  // namespace ferrow
