/*
 * Tests for the command packet code, pinning exact outputs: the JSON result document, the
 * size-capped debug dump, and error messages. ParsePlatformInputJson is driven with raw bodies and
 * then checked through IsEmpty and CheckIdentifierLengths. ProcessCommandBody is checked per
 * command kind, turning a parsed CommandBody into the packet's commandData, set-config entries,
 * signature data and throttling map. The remaining cases cover error joining, text cleaning,
 * end-time stamping, error logging and ParametersToJson. FilledPacket supplies a packet with every
 * field set, so a single expected string can check every key.
 */
#include "brantle/packet/command_request_packet.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brantle/packet/identifier_bound.h"
#include "common/log/log_excerpt.h"
#include "common/util/broker_utils.h"
#include "testing/log_capture.h"

namespace brantle::packet {
namespace {

using common::json::Json;

// Sets each field to a distinct value so a misplaced key shows up. Only "select 1" gets a response
// entry, which leaves the second command with none. Its members are inserted out of alphabetical
// order, as are the nested "b" and "a", so any sorting on output is visible.
CommandRequestPacket FilledPacket() {
  CommandRequestPacket crp;
  crp.invocationID = "inv-1";
  crp.command = std::string(kCommandOSqueryRunQuery);
  crp.cmdType = "query";
  // The second command holds '<', '>' and '&', which the expected document shows escaped.
  crp.commandData = std::vector<std::string>{"select 1", "q<2> & 3"};
  Json record = Json::object();
  record["zeta"] = "last";
  record["alpha"] = 1;
  record["osqueryResult"] = Json::array({Json::object({{"b", "2"}, {"a", "1"}})});
  crp.response["select 1"] = {record};
  crp.originator = std::string(kOriginatorBeaconResponse);
  crp.error = "bad <thing>";
  crp.executeStartTime = 1700000000123;
  crp.executeEndTime = 1700000000456;
  crp.clientID = "0123456789abcdef0123456789abcdef";
  crp.metadata = "meta";
  crp.invocationType = "osquery/<platform>";
  crp.destination = "dest";
  crp.osType = "linux";
  crp.architecture = "amd64";
  crp.hostname = "host-a";
  crp.cncComponentVersion = std::string(kBrokerVersion);
  crp.cncComponentMemUsageBeforeRequestInKB = 2048;
  crp.MaxMemUsageForThisRequestInKB = 4096;
  return crp;
}

TEST(ToJson, WritesTheResultDocumentByteForByte) {
  auto doc = FilledPacket().ToJson(kSchemaVersion);
  ASSERT_TRUE(doc.ok());
  const std::string want =
      "{\n"
      "\t\"architecture\": \"amd64\",\n"
      "\t\"clientId\": \"0123456789abcdef0123456789abcdef\",\n"
      "\t\"cmdType\": \"query\",\n"
      "\t\"cncComponentMemUsageBeforeRequestInKB\": 2048,\n"
      "\t\"cncComponentVersion\": \"1.9.1.1\",\n"
      "\t\"componentName\": \"osquery\",\n"
      "\t\"destination\": \"dest\",\n"
      "\t\"error\": \"bad \\u003cthing\\u003e\",\n"
      "\t\"executionEndTime\": 1700000000456,\n"
      "\t\"executionStartTime\": 1700000000123,\n"
      "\t\"hostname\": \"host-a\",\n"
      "\t\"invocationId\": \"inv-1\",\n"
      "\t\"invocationType\": \"osquery/\\u003cplatform\\u003e\",\n"
      "\t\"maxMemUsageForThisRequestInKB\": 4096,\n"
      "\t\"metadata\": \"meta\",\n"
      "\t\"osType\": \"linux\",\n"
      "\t\"response\": [\n"
      "\t\t{\n"
      "\t\t\t\"command\": \"select 1\",\n"
      "\t\t\t\"output\": [\n"
      "\t\t\t\t{\n"
      "\t\t\t\t\t\"alpha\": 1,\n"
      "\t\t\t\t\t\"osqueryResult\": [\n"
      "\t\t\t\t\t\t{\n"
      "\t\t\t\t\t\t\t\"a\": \"1\",\n"
      "\t\t\t\t\t\t\t\"b\": \"2\"\n"
      "\t\t\t\t\t\t}\n"
      "\t\t\t\t\t],\n"
      "\t\t\t\t\t\"zeta\": \"last\"\n"
      "\t\t\t\t}\n"
      "\t\t\t]\n"
      "\t\t},\n"
      "\t\t{\n"
      "\t\t\t\"command\": \"q\\u003c2\\u003e \\u0026 3\",\n"
      "\t\t\t\"output\": null\n"
      "\t\t}\n"
      "\t],\n"
      "\t\"schemaVersion\": \"1.0\"\n"
      "}";
  EXPECT_EQ(*doc, want);
}

// Set-config leaves commandData unset while execute-script gets an explicit empty list. Both must
// still produce the full document, with an empty response array and componentName osquery.
TEST(ToJson, EmptyCommandDataGivesAnEmptyResponseAndComponentNameStaysOsquery) {
  for (auto command : {kCommandSetConfig, kCommandExecuteScript}) {
    CommandRequestPacket crp;
    crp.command = std::string(command);
    if (command == kCommandExecuteScript) crp.commandData = std::vector<std::string>{};
    auto doc = crp.ToJson("1.0");
    ASSERT_TRUE(doc.ok());
    auto parsed = Json::parse(*doc);
    // Counting the keys of the expected document above also gives 18, so the same key set is
    // written whether fields are filled or not.
    EXPECT_EQ(parsed.size(), 18u);
    EXPECT_EQ(parsed["componentName"], "osquery");
    // The two positions are equal only if the first "response" key is followed at once by an empty
    // array and a comma.
    EXPECT_EQ(doc->find("\"response\": [],"), doc->find("\"response\""));
  }
}

// A command whose response entry exists but holds no records must give an empty array, unlike the
// missing entry in the first test, which gives null.
TEST(ToJson, EmptyOutputListIsAnEmptyArrayNotNull) {
  CommandRequestPacket crp;
  crp.commandData = std::vector<std::string>{"x"};
  crp.response["x"] = {};
  auto doc = crp.ToJson("1.0");
  ASSERT_TRUE(doc.ok());
  EXPECT_NE(doc->find("\"output\": []"), std::string::npos);
}

// A 3,000,000-byte data string and 200,000 list items must shrink the dump below 20,000 bytes.
// Each cut value carries a marker with its full length.
TEST(DumpCRP, LargeValuesAreCutWithTheirLength) {
  CommandRequestPacket crp;
  crp.invocationID = "inv-1";
  crp.data = std::string(3'000'000, 'a');
  crp.commandData = std::vector<std::string>(200'000, "x");
  std::string dump = DumpCRP(crp);
  // The limit only holds if both large fields are cut, not just one.
  EXPECT_LT(dump.size(), 20'000u);
  EXPECT_NE(dump.find("...[3000000 bytes in all]"), std::string::npos);
  // The first and last markers sit at different positions, which proves two separate cuts.
  EXPECT_NE(dump.find("bytes in all]"), dump.rfind("bytes in all]"));  // both fields cut
  EXPECT_NE(dump.find("inv-1"), std::string::npos);
}

// The response map is cut as the whole text would be, with the length of the whole text.
TEST(DumpCRP, TheResponseIsCutAsItsWholeText) {
  // With 3 entries the text is short and appears unchanged. With 20,000 entries it must be cut
  // exactly as Excerpt would cut the whole rendering.
  for (const std::size_t count : {std::size_t{3}, std::size_t{20'000}}) {
    CommandRequestPacket crp;
    for (std::size_t i = 0; i < count; ++i) {
      crp.response["/b"].push_back(Json{{"path", "/b/" + std::to_string(i)}, {"size", i}});
    }
    crp.response["/a"].push_back(Json{{"error", "gone"}});
    // The rendering lists map keys in sorted order, so "/a" comes before "/b" even though "/b" was
    // filled first. Records are written as map[key:value ...] with members sorted by name.
    std::string whole = "map[/a:[map[error:gone]] /b:[";
    for (std::size_t i = 0; i < count; ++i) {
      whole += (i ? " " : "") + fmt::format("map[path:/b/{} size:{}]", i, i);
    }
    whole += "]]";
    const std::string dump = DumpCRP(crp, /*withFieldNames=*/true);
    EXPECT_NE(dump.find(common::log::Excerpt(whole)), std::string::npos) << count;
  }
}

// Member names differ only in case from the struct fields (INVOCATIONID, cmdtype,
// DisableEncryption, maxCPU, Expiry), unknown members are skipped, and "path": null leaves the
// field empty. The odd spacing inside commandData is there to show that the raw bytes are kept
// exactly.
TEST(ParsePlatformInputJson, ReadsLeniently) {
  const std::string body = R"({
    "INVOCATIONID": "inv-7", "Metadata": "m", "destination": "d", "unknown": {"x": [1]},
    "command": {
      "cmdtype": "run-script", "invocationType": "t",
      "commandData":  [ "a" ,  "b" ] ,
      "parameters": {"DisableEncryption": true, "path": null, "signature": "sig",
                     "security": {"sha256checksum": "abc", "Expiry": 1900000000},
                     "timeoutSeconds": 30, "maxCPU": 50, "maxMemory": 1024, "extra": "x"}
    }
  })";
  auto input = ParsePlatformInputJson(body);
  ASSERT_TRUE(input.ok()) << input.error().message();
  EXPECT_EQ(input->invocationID, "inv-7");
  EXPECT_EQ(input->metadata, "m");
  EXPECT_EQ(input->destination, "d");
  EXPECT_EQ(input->command.cmdType, "run-script");
  EXPECT_EQ(input->command.invocationType, "t");
  ASSERT_TRUE(input->command.commandData.has_value());
  // commandData is not normalised: its bytes are the slice of the body between the member's colon
  // and the next comma, spaces included.
  EXPECT_EQ(*input->command.commandData, R"([ "a" ,  "b" ])");
  const Parameters& p = input->command.parameters;
  EXPECT_TRUE(p.disableEncryption);
  EXPECT_EQ(p.path, "");
  EXPECT_EQ(p.signature, "sig");
  EXPECT_EQ(p.security, (Security{"abc", 1900000000}));
  EXPECT_EQ(p.timeoutSeconds, 30);
  EXPECT_EQ(p.maxCpu, 50);
  EXPECT_EQ(p.maxMemory, 1024);
}

// Each row names one identifier and a member pointer to it, at the top level or inside the
// command. The length is checked at exactly the limit, which passes, and at one byte more, which
// fails.
TEST(CheckIdentifierLengths, RefusesOnePastTheLimitNamingOnlyTheLength) {
  const std::string atLimit(kMaxIdentifierBytes, 'i');
  const std::string pastLimit(kMaxIdentifierBytes + 1, 'i');
  struct Case {
    std::string name;
    std::string PlatformInputJson::*top;
    std::string CommandBody::*command;
  } cases[] = {
      {"invocationID", &PlatformInputJson::invocationID, nullptr},
      {"destination", &PlatformInputJson::destination, nullptr},
      {"cmdType", nullptr, &CommandBody::cmdType},
      {"invocationType", nullptr, &CommandBody::invocationType},
  };
  for (const auto& c : cases) {
    PlatformInputJson input;
    // Only one of the two pointers is set in each row, and that decides which struct the field is
    // taken from.
    std::string& field = c.top != nullptr ? input.*c.top : input.command.*c.command;
    field = atLimit;
    EXPECT_TRUE(CheckIdentifierLengths(input).ok()) << c.name;
    field = pastLimit;
    auto refused = CheckIdentifierLengths(input);
    ASSERT_FALSE(refused.ok()) << c.name;
    // The message gives the field name and both lengths but never the field's text.
    EXPECT_EQ(refused.error().message(), "refusing the command: its " + c.name + " is " +
                                             std::to_string(kMaxIdentifierBytes + 1) +
                                             " bytes long, the limit is " +
                                             std::to_string(kMaxIdentifierBytes));
  }
}

// "invocationID" and "invocationid" both match one field, and the later one wins. A null
// "Metadata" leaves the value read earlier in place.
TEST(ParsePlatformInputJson, LastMatchingMemberWinsAndNullKeepsEarlierValue) {
  auto input = ParsePlatformInputJson(
      R"({"invocationID":"a","invocationid":"b","metadata":"m","Metadata":null})");
  ASSERT_TRUE(input.ok());
  EXPECT_EQ(input->invocationID, "b");
  EXPECT_EQ(input->metadata, "m");
}

// A JSON null is still a present member, kept as the text "null". That alone makes the input
// non-empty.
TEST(ParsePlatformInputJson, NullCommandDataIsPresent) {
  auto input = ParsePlatformInputJson(R"({"command":{"commandData":null}})");
  ASSERT_TRUE(input.ok());
  ASSERT_TRUE(input->command.commandData.has_value());
  EXPECT_EQ(*input->command.commandData, "null");
  EXPECT_FALSE(IsEmpty(*input));
}

// The bodies cover text that is not JSON, a non-object top level, a string field given a number,
// an object field given a string, and integers given as a string or a fraction. They also cover an
// integer too large for int64, a bool given as a string, a nested object given an array, and
// trailing text after the document.
TEST(ParsePlatformInputJson, RefusesWrongTypesAndNonJson) {
  for (const char* body : {
           "not json",
           "[]",
           "\"text\"",
           R"({"invocationID": 5})",
           R"({"command": "run-script"})",
           R"({"command": {"parameters": {"timeoutSeconds": "30"}}})",
           R"({"command": {"parameters": {"timeoutSeconds": 1.5}}})",
           R"({"command": {"parameters": {"maxCpu": 18446744073709551615}}})",
           R"({"command": {"parameters": {"disableEncryption": "true"}}})",
           R"({"command": {"parameters": {"security": []}}})",
           R"({} trailing)",
       }) {
    EXPECT_FALSE(ParsePlatformInputJson(body).ok()) << body;
  }
}

// Destination, signature, security and the numeric limits do not count toward emptiness. A
// top-level null counts as empty, and an empty commandData array does not.
TEST(IsEmpty, FollowsTheEmptinessRule) {
  struct Case {
    const char* body;
    bool empty;
  } cases[] = {
      {"{}", true},
      {"null", true},
      {R"({"destination":"d","command":{"parameters":{"signature":"s","timeoutSeconds":5,
          "security":{"sha256Checksum":"c","expiry":1}}}})",
       true},
      {R"({"invocationID":"i"})", false},
      {R"({"metadata":"m"})", false},
      {R"({"command":{"cmdType":"query"}})", false},
      {R"({"command":{"invocationType":"t"}})", false},
      {R"({"command":{"parameters":{"path":"/p"}}})", false},
      {R"({"command":{"parameters":{"content":"c"}}})", false},
      {R"({"command":{"commandData":[]}})", false},
  };
  for (const auto& c : cases) {
    auto input = ParsePlatformInputJson(c.body);
    ASSERT_TRUE(input.ok()) << c.body;
    EXPECT_EQ(IsEmpty(*input), c.empty) << c.body;
  }
}

// Builds a command body whose only content is the raw commandData bytes, or none.
CommandBody BodyWithData(std::optional<std::string> raw) {
  CommandBody body;
  body.commandData = std::move(raw);
  return body;
}

// "{}" is not a string array, so a success here shows that set-config never parses commandData.
// Path and content become the single set-config entry.
TEST(ProcessCommandBody, SetConfigIgnoresCommandData) {
  for (std::optional<std::string> raw :
       {std::optional<std::string>(), std::optional<std::string>("{}")}) {
    CommandRequestPacket crp;
    crp.command = std::string(kCommandSetConfig);
    CommandBody body = BodyWithData(raw);
    body.parameters.path = "/etc/x.json";
    body.parameters.content = "{}";
    ASSERT_TRUE(crp.ProcessCommandBody(body).ok());
    ASSERT_EQ(crp.setConfigData.size(), 1u);
    EXPECT_EQ(crp.setConfigData[0].at("path"), "/etc/x.json");
    EXPECT_EQ(crp.setConfigData[0].at("content"), "{}");
    EXPECT_FALSE(crp.commandData.has_value());
  }
}

// An absent commandData is parsed as zero bytes. That gives the empty byte list "[]" and an
// end-of-input error.
TEST(ProcessCommandBody, MissingCommandDataFails) {
  CommandRequestPacket crp;
  crp.command = std::string(kCommandOSqueryRunQuery);
  auto status = crp.ProcessCommandBody(BodyWithData(std::nullopt));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(),
            "data in CommandData [] cannot be parsed as a string array: unexpected end of JSON "
            "input");
}

// The error quotes the received value as its list of byte values in decimal.
TEST(ProcessCommandBody, NonStringArrayFailsWithTheRawBytes) {
  CommandRequestPacket crp;
  crp.command = std::string(kCommandFetchFiles);
  auto status = crp.ProcessCommandBody(BodyWithData("[1]"));
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().message().starts_with(
      "data in CommandData [91 49 93] cannot be parsed as a string array: "))
      << status.error().message();
}

// "[]" yields a present but empty list. The signature and security record become one verification
// record, and the three limits are keyed by name in the throttling map.
TEST(ProcessCommandBody, RunScriptTakesSignatureAndThrottling) {
  CommandRequestPacket crp;
  crp.command = std::string(kCommandExecuteScript);
  CommandBody body = BodyWithData("[]");
  body.parameters.signature = "sig";
  body.parameters.security = {"abc", 42};
  body.parameters.timeoutSeconds = 10;
  body.parameters.maxCpu = 20;
  body.parameters.maxMemory = 30;
  ASSERT_TRUE(crp.ProcessCommandBody(body).ok());
  ASSERT_TRUE(crp.commandData.has_value());
  EXPECT_TRUE(crp.commandData->empty());
  ASSERT_TRUE(crp.signatureVerificationData.has_value());
  EXPECT_EQ(*crp.signatureVerificationData, (SignatureVerificationData{"sig", {"abc", 42}}));
  EXPECT_EQ(
      crp.executeScriptThrottlingData,
      (std::map<std::string, int64_t>{{"timeoutSeconds", 10}, {"maxCpu", 20}, {"maxMemory", 30}}));
}

// Unlike an absent member, which fails, a JSON null is accepted and leaves commandData unset.
TEST(ProcessCommandBody, NullCommandDataLeavesNoList) {
  CommandRequestPacket crp;
  crp.command = std::string(kCommandExecuteScript);
  ASSERT_TRUE(crp.ProcessCommandBody(BodyWithData("null")).ok());
  EXPECT_FALSE(crp.commandData.has_value());
}

// A null array element becomes an empty string, keeping its position in the list.
TEST(ProcessCommandBody, ParsesStringList) {
  CommandRequestPacket crp;
  crp.command = std::string(kCommandOSqueryRunQuery);
  ASSERT_TRUE(crp.ProcessCommandBody(BodyWithData(R"(["select 1", null, "b"])")).ok());
  EXPECT_EQ(crp.commandData, (std::vector<std::string>{"select 1", "", "b"}));
}

// Errors are collected by walking commandData in order, so "/a" comes before "/b". Records without
// an "error" member are skipped, keys not in commandData such as "unlisted" are never looked at,
// and "/c" has no entry at all. With no errors the result is an empty string.
TEST(GetCleanErrorResponse, JoinsErrorValuesInOrder) {
  CommandRequestPacket crp;
  crp.commandData = std::vector<std::string>{"/a", "/b", "/c"};
  crp.response["/a"] = {Json::object({{"filePath", "/a/1"}, {"error", "first"}}),
                        Json::object({{"filePath", "/a/2"}})};
  crp.response["/b"] = {Json::object({{"error", "second"}})};
  crp.response["unlisted"] = {Json::object({{"error", "ignored"}})};
  EXPECT_EQ(crp.GetCleanErrorResponse(), "first,second");

  CommandRequestPacket none;
  none.commandData = std::vector<std::string>{"x"};
  none.response["x"] = {Json::object({{"filePath", "f"}})};
  EXPECT_EQ(none.GetCleanErrorResponse(), "");
}

// Per these expectations, braces, brackets, quotes, tabs and line breaks vanish. A space inside
// the text stays, and blanks at either end are removed.
TEST(CleanWhiteSpaceBracketsAndQuotes, KeepsOnlyOtherCharacters) {
  EXPECT_EQ(cleanWhiteSpaceBracketsAndQuotes("  \t{\"a\": [1, 2]}\r\nnext line\n  "),
            "a: 1, 2next line");
  EXPECT_EQ(cleanWhiteSpaceBracketsAndQuotes(" \n "), "");
  EXPECT_EQ(cleanWhiteSpaceBracketsAndQuotes("in side"), "in side");
}

// The stamp must fall between two readings taken around the call, which pins it to the same
// epoch-millisecond clock.
TEST(SetEndTimeToNow, UsesEpochMilliseconds) {
  CommandRequestPacket crp;
  int64_t before = common::util::GetCurrentEpochTime();
  crp.SetEndTimeToNow();
  int64_t after = common::util::GetCurrentEpochTime();
  EXPECT_GE(crp.executeEndTime, before);
  EXPECT_LE(crp.executeEndTime, after);
}

// The earlier error is overwritten, not appended to, and only the new message is logged.
TEST(SetCRPError, LogsAndReplaces) {
  testing_support::LogCapture logs;
  CommandRequestPacket crp;
  crp.error = "old";
  setCRPError(crp, "new failure");
  EXPECT_EQ(crp.error, "new failure");
  EXPECT_EQ(logs.Messages(), std::vector<std::string>{"new failure"});
}

// With default values, only security and the three numbers are written. Keys come out in the order
// ParametersToJson sets them, not sorted, and '<' in content is escaped.
TEST(ParametersToJson, WritesInOrderAndOmitsEmpties) {
  Parameters p;
  EXPECT_EQ(
      ParametersToJson(p),
      R"({"security":{"sha256Checksum":"","expiry":0},"timeoutSeconds":0,"maxCpu":0,"maxMemory":0})");
  p.disableEncryption = true;
  p.path = "/x";
  p.content = "<a>";
  p.signature = "s";
  p.security = {"c", 5};
  p.timeoutSeconds = 1;
  p.maxCpu = 2;
  p.maxMemory = 3;
  EXPECT_EQ(
      ParametersToJson(p),
      R"({"disableEncryption":true,"path":"/x","content":"\u003ca\u003e","signature":"s",)"
      R"("security":{"sha256Checksum":"c","expiry":5},"timeoutSeconds":1,"maxCpu":2,"maxMemory":3})");
}

}  // namespace
}  // namespace brantle::packet
