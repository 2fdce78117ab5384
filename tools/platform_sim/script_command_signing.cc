/*
 * Adds a signature to run-script commands. The signed text comes either from the command data or
 * from a stored script named by its checksum. Whenever nothing can be signed, the input text is
 * returned unchanged; only a successful signing re-serialises the document.
 */
#include "tools/platform_sim/script_command_signing.h"

#include <nlohmann/json.hpp>

namespace platform_sim {

using nlohmann::json;

namespace {

// The document the command's signature must cover, or nullptr when there is none to sign.
const std::string* DocumentToSign(const json& command, const json& params,
                                  const std::map<std::string, std::string>& scripts) {
  const json* data = command.contains("commandData") ? &command["commandData"] : nullptr;
  if (data && data->is_array() && !data->empty()) {
    // A non-empty commandData array decides on its own: if its first element is not a string,
    // nothing is signed and the checksum lookup is not tried.
    return (*data)[0].is_string() ? (*data)[0].get_ptr<const std::string*>() : nullptr;
  }
  const json* security = params.contains("security") ? &params["security"] : nullptr;
  if (!security || !security->is_object() || !security->contains("sha256Checksum") ||
      !(*security)["sha256Checksum"].is_string()) {
    return nullptr;
  }
  auto it = scripts.find((*security)["sha256Checksum"].get<std::string>());
  return it == scripts.end() ? nullptr : &it->second;
}

}  // namespace

std::string SignRunScriptCommand(std::string_view document, const ScriptSigner* signer,
                                 const std::map<std::string, std::string>& scripts,
                                 int64_t defaultExpiry) {
  json doc = json::parse(document, nullptr, /*allow_exceptions=*/false);
  if (signer == nullptr || !doc.is_object() || !doc.contains("command") ||
      !doc["command"].is_object()) {
    return std::string(document);
  }
  json& command = doc["command"];
  if (command.value("cmdType", json()) != "run-script") return std::string(document);
  if (!command.contains("parameters") || command["parameters"].is_null()) {
    command["parameters"] = json::object();
  }
  json& params = command["parameters"];
  // A command that already carries a signature is left as it is. The parameters object inserted
  // above is dropped whenever the original text is returned.
  if (!params.is_object() || params.contains("signature")) return std::string(document);
  const std::string* script = DocumentToSign(command, params, scripts);
  if (script == nullptr) return std::string(document);
  int64_t expiry = defaultExpiry;
  if (params.contains("security") && params["security"].is_object() &&
      params["security"].contains("expiry") && params["security"]["expiry"].is_number_integer()) {
    // An integer expiry in security overrides defaultExpiry; values of other types are ignored.
    expiry = params["security"]["expiry"].get<int64_t>();
  }
  auto signed_ = signer->Sign(*script, expiry);
  if (!signed_) return std::string(document);
  params["signature"] = signed_->signature;
  // The whole security object is replaced, so any keys other than sha256Checksum and expiry are
  // lost.
  params["security"] = {{"sha256Checksum", signed_->sha256Checksum}, {"expiry", signed_->expiry}};
  return doc.dump();
}

}  // namespace platform_sim
