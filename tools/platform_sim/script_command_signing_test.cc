/*
 * Tests SignRunScriptCommand against an ephemeral authority with a default expiry of 1000. An
 * inline document gets a checksum, an expiry and a signature, and its other parameters survive. A
 * stored script is found by its checksum and keeps its own expiry. Every document that should pass
 * through comes back byte for byte.
 */
#include "tools/platform_sim/script_command_signing.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/util/hex.h"
#include "tools/platform_sim/digest.h"
#include "tools/platform_sim/pki.h"

namespace platform_sim {
namespace {

using nlohmann::json;

class ScriptCommandSigningTest : public ::testing::Test {
 protected:
  // Round-trips through text: the document is dumped, signed with the fixture's signer, scripts
  // and default expiry 1000, and parsed again, so tests compare JSON values rather than
  // formatting.
  json Sign(const json& doc) {
    return json::parse(SignRunScriptCommand(doc.dump(), &signer_, scripts_, 1000));
  }
  Pki pki_ = std::move(Pki::CreateEphemeral().value());
  // signer_ keeps a reference to pki_, so pki_ must be declared before it (members initialise in
  // declaration order) and outlive it.
  ScriptSigner signer_{pki_};
  std::map<std::string, std::string> scripts_;
};

// Builds the envelope the signer inspects: command.cmdType "run-script" with the given commandData
// and parameters.
json RunScript(json commandData, json parameters) {
  return {{"invocationID", "i"},
          {"command",
           {{"cmdType", "run-script"}, {"commandData", commandData}, {"parameters", parameters}}}};
}

TEST_F(ScriptCommandSigningTest, InlineDocumentIsSigned) {
  const json out = Sign(RunScript(json::array({"{\"commands\":[]}"}), {{"timeoutSeconds", 5}}));
  const json& p = out["command"]["parameters"];
  // The checksum depends only on the document, so it must equal this direct signing; the signature
  // is only checked for being non-empty, not compared with this one.
  auto expected = signer_.Sign("{\"commands\":[]}", 1000);
  ASSERT_TRUE(expected);
  EXPECT_EQ(p["security"]["sha256Checksum"], expected->sha256Checksum);
  EXPECT_EQ(p["security"]["expiry"], 1000);
  EXPECT_FALSE(p["signature"].get<std::string>().empty());
  // Parameters that take no part in signing survive the rewrite.
  EXPECT_EQ(p["timeoutSeconds"], 5);
}

TEST_F(ScriptCommandSigningTest, StoredScriptByChecksumWithItsExpiry) {
  const std::string script = "{\"commands\":[{\"execute\":\"id\"}]}";
  // scripts_ is keyed by the hex checksum in the same form the command carries it.
  const std::string sum = common::util::HexEncode(Sha256(script));
  scripts_[sum] = script;
  const json out =
      Sign(RunScript(json::array(), {{"security", {{"sha256Checksum", sum}, {"expiry", 77}}}}));
  // The given expiry 77 wins over the default 1000.
  EXPECT_EQ(out["command"]["parameters"]["security"]["expiry"], 77);
  EXPECT_EQ(out["command"]["parameters"]["security"]["sha256Checksum"], sum);
  EXPECT_TRUE(out["command"]["parameters"].contains("signature"));
}

TEST_F(ScriptCommandSigningTest, OthersAreLeftAsSent) {
  // One case per pass-through reason: text that is not JSON, an already signed command, a checksum
  // with no stored script, and a command that is not run-script.
  const std::vector<std::string> unchanged = {
      "not json",
      RunScript(json::array({"doc"}), {{"signature", "given"}}).dump(),
      RunScript(json::array(), {{"security", {{"sha256Checksum", "unknown"}}}}).dump(),
      json{{"command", {{"cmdType", "run-query"}, {"commandData", json::array({"x"})}}}}.dump(),
  };
  for (const auto& doc : unchanged) {
    // Compared as strings, so the output must be the input verbatim, not merely equal JSON.
    EXPECT_EQ(SignRunScriptCommand(doc, &signer_, scripts_, 1000), doc);
  }
  const std::string doc = RunScript(json::array({"doc"}), json::object()).dump();
  // A signable document still comes back unchanged when no signer is given.
  EXPECT_EQ(SignRunScriptCommand(doc, nullptr, scripts_, 1000), doc);
}

}  // namespace
}  // namespace platform_sim
