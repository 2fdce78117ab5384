#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brantle/packet/platform_input.h"
#include "brantle/platformclient/ingress_sdk.h"
#include "common/error.h"
#include "common/json/go_json.h"

namespace brantle::packet {

inline constexpr std::string_view kOriginatorBeaconResponse = "originatorBeaconResponse";
inline constexpr std::string_view kCommandSetConfig = "commandSetConfig";
inline constexpr std::string_view kCommandExecuteScript = "commandExecuteScript";
inline constexpr std::string_view kCommandOSqueryRunQuery = "commandOSqueryRunQuery";
inline constexpr std::string_view kCommandFetchFiles = "commandFetchFiles";
inline constexpr std::string_view kCommandCancelAllQueuedInvocations =
    "commandCancelAllQueuedInvocations";

inline constexpr std::string_view kBrokerVersion = "1.9.1.1";
inline constexpr std::string_view kSchemaVersion = "1.0";

// run-script only: what the signature check needs.
struct SignatureVerificationData {
  std::string signature;
  Security security;
  bool operator==(const SignatureVerificationData&) const = default;
};

// One output record of an executor: a JSON object (its members are written sorted).
using OutputRecord = common::json::Json;

// The broker's unit of work: one platform command invocation. Exactly one task holds a packet at
// a time (it moves from queue to queue), so it has no lock.
struct CommandRequestPacket {
  std::string invocationID;
  std::string command;  // internal command name; executors select on it
  // nullopt when the command carried a JSON null (or is set-config, which is not parsed).
  std::optional<std::vector<std::string>> commandData;
  std::vector<std::map<std::string, std::string>> setConfigData;       // set-config only
  std::optional<SignatureVerificationData> signatureVerificationData;  // run-script only
  std::map<std::string, int64_t> executeScriptThrottlingData;          // run-script only
  std::string cmdType;
  // commandData entry -> its output records.
  std::map<std::string, std::vector<OutputRecord>> response;
  std::string originator;
  std::string data;
  int64_t dataSizeInBytes = 0;
  std::string error;             // empty means success
  int64_t executeStartTime = 0;  // epoch milliseconds
  int64_t executeEndTime = 0;    // epoch milliseconds
  std::string clientID;
  std::string metadata;
  std::string invocationType;
  std::string destination;
  std::string osType;
  std::string architecture;
  std::string hostname;
  std::string cncComponentVersion;
  int64_t cncComponentMemUsageBeforeRequestInKB = 0;
  int64_t MaxMemUsageForThisRequestInKB = 0;
  std::vector<platformclient::StorageResponse> uploads;
  bool disableEncryption = false;

  // Fills the command-specific fields from `commandBody`; `command` must already be set.
  common::Status ProcessCommandBody(const CommandBody& commandBody);

  // The result document: 18 keys, sorted, tab-indented, "<", ">" and "&" escaped.
  common::Result<std::string> ToJson(std::string_view schemaVersion) const;

  // Every "error" value of every output record, in commandData and record order, joined by ",".
  std::string GetCleanErrorResponse() const;

  void SetEndTimeToNow();
};

// Trims surrounding white space, then deletes every '"', '[', ']', '{', '}', CR and LF.
std::string cleanWhiteSpaceBracketsAndQuotes(std::string_view text);

// Logs `message` on a line of its own and makes it the packet's error.
void setCRPError(CommandRequestPacket& crp, const std::string& message);

// A dump of the packet's fields for log lines: values only ("%v") or with field names ("%+v").
std::string DumpCRP(const CommandRequestPacket& crp, bool withFieldNames = false);

}  // namespace brantle::packet
