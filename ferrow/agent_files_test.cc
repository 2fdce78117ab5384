/*
 * Checks how RawJson re-encodes text and which broken or deeply nested input it refuses. Also
 * checks that DecodeAgentFiles accepts only complete answers.
 */
#include "ferrow/agent_files.h"

#include <gtest/gtest.h>

#include "ferrow/exit_error.h"
#include "ferrow/raw_json.h"

namespace ferrow {
namespace {

std::string Reencode(const std::string& text) {
  auto raw = ParseRawJson(text);
  EXPECT_TRUE(raw.ok()) << text;
  // A failed parse is already reported above, and the empty result makes the caller's comparison
  // fail as well.
  return raw.ok() ? EncodeIndented(*raw) : "";
}

TEST(RawJson, KeepsNumbersSortsKeysIndentsAndEscapes) {
  EXPECT_EQ(Reencode(R"({"b":9007199254740993,"a":[1.50,-2,1E+2,{}],"c":{"x":"<&>"},"d":[]})"),
            "{\n"
            "  \"a\": [\n"
            "    1.50,\n"
            "    -2,\n"
            "    1E+2,\n"
            "    {}\n"
            "  ],\n"
            "  \"b\": 9007199254740993,\n"
            "  \"c\": {\n"
            "    \"x\": \"\\u003c\\u0026\\u003e\"\n"
            "  },\n"
            "  \"d\": []\n"
            "}");
  // A repeated key keeps its last value. "K" sorts before "k" because upper-case letters come
  // first in byte order.
  EXPECT_EQ(Reencode(R"({"k":1,"k":2,"K":true,"n":null,"u":18446744073709551615})"),
            "{\n  \"K\": true,\n  \"k\": 2,\n  \"n\": null,\n  \"u\": 18446744073709551615\n}");
}

TEST(RawJson, RefusesBrokenAndTooDeepText) {
  EXPECT_FALSE(ParseRawJson("{\"a\":").ok());
  EXPECT_FALSE(ParseRawJson("{} x").ok());
  // 300 levels of nesting are refused and 200 accepted, so the depth limit lies between them.
  EXPECT_FALSE(ParseRawJson(std::string(300, '[') + std::string(300, ']')).ok());
  EXPECT_TRUE(ParseRawJson(std::string(200, '[') + std::string(200, ']')).ok());
}

// Every member plus an unknown one, with a number past the signed 64-bit range inside the config.
constexpr const char* kWhole =
    R"({"cafile.pem":"CA","client.crt":"CRT","client.key":"KEY","config.json":{"servers":{"ssl://a:1":{}},"big":12345678901234567890},"extra":1})";

TEST(DecodeAgentFiles, WholeDocument) {
  auto f = DecodeAgentFiles(kWhole);
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(f->cafilePem, "CA");
  EXPECT_EQ(f->clientCrt, "CRT");
  EXPECT_EQ(f->clientKey, "KEY");
  EXPECT_EQ(f->configJson,
            "{\n  \"big\": 12345678901234567890,\n  \"servers\": {\n    \"ssl://a:1\": {}\n  }\n}");
}

TEST(DecodeAgentFiles, MemberNamesMatchWithoutLetterCase) {
  auto f = DecodeAgentFiles(
      R"({"CAFILE.PEM":"CA","Client.Crt":"CRT","client.KEY":"KEY","Config.Json":{}})");
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(f->configJson, "{}");
}

TEST(DecodeAgentFiles, AnythingLessIsStatusEleven) {
  // In order: not JSON, not an object, empty, config missing, a key missing, an empty PEM, a
  // numeric PEM, and a config that is null or a string.
  const std::string cases[] = {
      "not json",
      "[]",
      "{}",
      R"({"cafile.pem":"CA","client.crt":"CRT","client.key":"KEY"})",
      R"({"cafile.pem":"CA","client.crt":"CRT","config.json":{}})",
      R"({"cafile.pem":"","client.crt":"CRT","client.key":"KEY","config.json":{}})",
      R"({"cafile.pem":1,"client.crt":"CRT","client.key":"KEY","config.json":{}})",
      R"({"cafile.pem":"CA","client.crt":"CRT","client.key":"KEY","config.json":null})",
      R"({"cafile.pem":"CA","client.crt":"CRT","client.key":"KEY","config.json":"{}"})",
  };
  for (const auto& body : cases) {
    auto f = DecodeAgentFiles(body);
    ASSERT_FALSE(f.ok()) << body;
    EXPECT_EQ(ExitStatusOf(f.error()), 11) << body;
    // rfind at position 0 checks that the message starts with the prefix.
    EXPECT_EQ(f.error().message().rfind("Unable to format and parse json:\n", 0), 0u) << body;
  }
}

}  // namespace
}  // namespace ferrow
