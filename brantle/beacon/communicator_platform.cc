/*
 * Runs the broker's beacon loop on a thread of its own. Each pass runs the configuration check if
 * it is due, then long-polls the platform through the SDK client for a command. Command types in
 * the local table become command request packets on the incoming queue, after a RECEIVED status is
 * reported; any other type is handed to the hollis notifier. Finished packets come back through
 * CommunicateOutgoingCRP, which uploads result documents and reports COMPLETED. The wait before
 * the next beacon depends on whether the long-beacon window is open, on backoff after beacon
 * failures, and on a pause after repeated handling failures.
 */
#include "brantle/beacon/communicator_platform.h"

#include <malloc.h>
#include <openssl/sha.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <vector>

#include "brantle/packet/identifier_bound.h"
#include "brantle/packet/platform_input.h"
#include "common/layout/broker_identity.h"
#include "common/layout/broker_paths.h"
#include "common/log/log_excerpt.h"
#include "common/log/logger.h"
#include "common/text/go_format.h"
#include "common/util/broker_utils.h"

namespace brantle::beacon {
namespace {

using common::Error;
using common::Status;
using common::log::Log;
using common::log::Logf;
using common::text::FormatDuration;
using namespace std::chrono_literals;

constexpr std::string_view kProductName = "osquery";
// A new command is refused once the incoming queue already holds more than 10 packets. With
// exactly 10 queued, an 11th is still accepted.
constexpr std::size_t kIncomingCRPQueueSizeLimit = 10;
// A long beacon asks the platform to hold the request for up to 55 s and then waits only 2 s
// before the next one. Short beacons use timeout 0.
constexpr int kLongBeaconTimeoutSeconds = 55;
constexpr std::chrono::seconds kLongBeaconWait = 2s;
constexpr int kHandlingFailuresBeforePause = 5;
constexpr std::chrono::seconds kHandlingFailurePause = 180s;
constexpr int64_t kMaxBackOffMinutes = 60;
constexpr int64_t kBackOffJitterSeconds = 300;
constexpr int64_t kInitialDelaySeconds = 30;

constexpr std::string_view kStatusReceived = "RECEIVED";
constexpr std::string_view kStatusCompleted = "COMPLETED";
constexpr std::string_view kStatusError = "ERROR";
constexpr std::string_view kPendingMessage = "PENDING-on-prem-execution";

// The platform's command types that the broker runs itself.
struct CommandTableEntry {
  std::string_view cmdType;
  std::string_view command;
  bool uploadResultDocument;
};

// uploadResultDocument selects the commands whose packet JSON executeStandardUploads stores
// through UploadDataToS3.
constexpr CommandTableEntry kCommandTable[] = {
    {"query", packet::kCommandOSqueryRunQuery, true},
    {"fetch-files", packet::kCommandFetchFiles, true},
    {"cancel-all-queued-invocations", packet::kCommandCancelAllQueuedInvocations, true},
    {"set-config", packet::kCommandSetConfig, false},
    {"run-script", packet::kCommandExecuteScript, false},
};

// Linear lookups in both directions. A command type that is absent from the table is what routes a
// command to hollis instead of the local queue.
const CommandTableEntry* ByCmdType(std::string_view cmdType) {
  for (const auto& e : kCommandTable) {
    if (e.cmdType == cmdType) return &e;
  }
  return nullptr;
}

const CommandTableEntry* ByCommand(std::string_view command) {
  for (const auto& e : kCommandTable) {
    if (e.command == command) return &e;
  }
  return nullptr;
}

// Returns the 32 raw digest bytes, not hex text.
std::string Sha256Raw(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof(digest));
}

// The second value is the short-beacon interval plus 600 s. For example, the default 90 s gives
// 690 s.
CheckSchedule ScheduleFrom(const BeaconConfig& settings) {
  return CheckSchedule{settings.CCSBeaconIntervalMinutes,
                       std::chrono::seconds(settings.IntervalBetweenShortBeaconsSeconds) + 600s};
}

// Gives the pages the allocator holds free back to the system. The platform's documents are
// parsed on one thread and their results written on another; each thread's allocator arena keeps
// what it freed, so without this a large document and a large result would add up in the
// broker's resident memory although they are never alive together.
void ReturnFreedMemory() {
#if !defined(__SANITIZE_ADDRESS__)
  // malloc_trim is skipped under AddressSanitizer, which supplies its own allocator.
  malloc_trim(0);
#endif
}

// An empty upload list is passed as nullopt rather than as an empty vector.
std::optional<std::vector<platformclient::StorageResponse>> UploadsOrNull(
    const std::vector<platformclient::StorageResponse>& uploads) {
  if (uploads.empty()) return std::nullopt;
  return uploads;
}

}  // namespace

// A failure to find the bootstrap path is logged and yields an empty ID. An empty ID later stops
// ListenToIncomingRequests from starting the beacon thread.
std::string ReadClientIDFromBootstrap() {
  auto path = common::layout::BrokerPaths().GetBootstrapCfgPath();
  if (!path) {
    Log(path.error().message());
    return "";
  }
  return common::layout::GetClientID(*path);
}

// The random source, the client-ID reader and the configuration checker are optional and get
// defaults here.
CommunicatorPlatform::CommunicatorPlatform(Deps deps)
    : incomingCRPQueue_(deps.incomingCRPQueue),
      outgoingCRPQueue_(deps.outgoingCRPQueue),
      stop_(std::move(deps.ctx)),
      metricsHandler_(deps.metricsHandler),
      sdkClient_(std::move(deps.sdkClient)),
      sigChan_(deps.sigChan),
      hollisNotifier_(deps.hollisNotifier),
      clock_(deps.clock),
      random_(std::move(deps.random)),
      readClientID_(std::move(deps.readClientID)),
      configurationChecker_(std::move(deps.configurationChecker)),
      BeaconConfigFile_(deps.fs, std::move(deps.beaconFilePath)) {
  // clientID_ is read only after readClientID_ may have been defaulted, so this order matters.
  if (!random_) random_ = std::make_unique<PrngRandomSource>(common::util::GetPRNGSeed());
  if (!readClientID_) readClientID_ = ReadClientIDFromBootstrap;
  if (!configurationChecker_) configurationChecker_ = std::make_unique<NoConfigurationCheck>();
  (void)BeaconConfigFile_.Fetch();
  clientID_ = readClientID_();
  // The start time is set a year back so that no long-beacon window is open at start-up, unless
  // that window is longer than a year.
  tempLongBeaconStartTime_ = clock_.SteadyNow() - std::chrono::years(1);
}

// The beacon thread uses this object, so it is asked to stop and then joined before any member is
// destroyed.
CommunicatorPlatform::~CommunicatorPlatform() {
  stop_.RequestStop();
  if (beaconTask_.joinable()) beaconTask_.join();
}

void CommunicatorPlatform::increment(const std::string& metric) {
  metricsHandler_.IncrementMetric(metric, 1);
}

void CommunicatorPlatform::InitialWaitTime() {
  // The delay comes from random_->Intn(30) and ends early if a stop is requested.
  auto delay = std::chrono::seconds(random_->Intn(kInitialDelaySeconds));
  Logf("Initial Delay on BRX run for {}", FormatDuration(delay));
  waitWithContext(delay);
}

common::Status CommunicatorPlatform::ListenToIncomingRequests() {
  if (clientID_.empty()) {
    Log("clientID is empty, won't beacon");
    return Status::Ok();
  }
  // A second call starts no second thread while the first is still joinable.
  if (!beaconTask_.joinable()) beaconTask_ = std::thread([this] { BeaconAtIntervals(); });
  return Status::Ok();
}

// Returns false when the sleep ends because a stop was requested rather than because the time ran
// out.
bool CommunicatorPlatform::waitWithContext(std::chrono::nanoseconds d) {
  if (clock_.SleepFor(d, ctx())) return true;
  Log("ctx.Done() triggered");
  return false;
}

// The settings are read once here; after that they change only when the configuration check
// completes. Any exception out of the loop ends with SelfTerminateAfterFault rather than letting
// the thread die silently.
void CommunicatorPlatform::BeaconAtIntervals() {
  Log("Proceeding to BeaconAtIntervals");
  try {
    settings_ = BeaconConfigFile_.Fetch();
    checkSchedule_ = ScheduleFrom(settings_);
    const ConfigurationChecker::OnComplete onComplete = [this](const ComponentConfigs& configs) {
      return onConfigCheckComplete(configs);
    };
    // Each pass ends inside beaconForWork's wait. A stop request cuts that wait short, and the
    // loop exits at this check.
    while (!ctx().stop_requested()) {
      hollisNotifier_.BeginPass();
      configurationChecker_->RunCheckIfDue(clock_.Now(), checkSchedule_, onComplete);
      beaconForWork(std::string(kProductName), settings_);
    }
    Log("BeaconAtIntervals ctx.Done() triggered");
    Log("====== Beacon Thread Shutdown ======");
  } catch (...) {
    std::string what = queue::CurrentExceptionText();
    Log("====== Beacon Thread Shutdown ======");
    queue::SelfTerminateAfterFault("BeaconAtIntervals", what, sigChan_);
  }
}

// A component with no content is sent as an empty string with 32 zero bytes as its hash. The
// settings file is then read again, so edits take effect at the next check, and the new schedule
// is returned to the checker.
CheckSchedule CommunicatorPlatform::onConfigCheckComplete(const ComponentConfigs& configs) {
  for (const auto& [componentName, content] : configs) {
    std::string hash = content ? Sha256Raw(*content) : std::string(SHA256_DIGEST_LENGTH, '\0');
    hollisNotifier_.NotifyConfig(componentName, content.value_or(""), hash, false);
  }
  settings_ = BeaconConfigFile_.Fetch();
  checkSchedule_ = ScheduleFrom(settings_);
  return checkSchedule_;
}

// The timeout for this beacon comes from the settings and the window as they stand before the
// call. After the call, the wait is chosen in this order: backoff on failure, the recomputed times
// if a command arrived, and then the 180 s pause, which overrides both once handling has failed 5
// times in a row.
void CommunicatorPlatform::beaconForWork(const std::string& productName,
                                         const BeaconConfig& settings) {
  auto [timeout, wait] = GetBeaconTimes(settings);
  sdkClient_->SetDebugEnabled(settings.DebugEnabled);
  auto body = sdkClient_->ConsumeRequestForwardAPI(ctx(), productName, clientID_, timeout);
  if (!body) {
    Logf("Beacon failed. Err:{}\n", body.error().message());
    increment("platformCommunicator.beaconFail");
    wait = CalcIncrementingBackOffTime();
  } else {
    increment("platformCommunicator.beaconSuccess");
    // Only a successful beacon resets the backoff counter. The handling-failure counter is
    // separate and reset below.
    beaconErrorCount_ = 0;
    auto handled = HandleBeaconResponse(*body);
    *body = std::string();
    ReturnFreedMemory();
    if (handled.commandReceived) {
      tempLongBeaconStartTime_ = clock_.SteadyNow();
      // The window was just restarted, so this normally chooses the long timing of 2 s. This
      // second call also counts the long or short metric and logs again.
      wait = GetBeaconTimes(settings).wait;
    }
    if (!handled.status.ok()) {
      Logf("Handling Beacon failed. Err:{}\n", handled.status.error().message());
      if (++beaconHandlingErrorCount_ >= kHandlingFailuresBeforePause) {
        beaconHandlingErrorCount_ = 0;
        Logf("{} handling beacon failures happened in a row. Beacons will back-off for for {}",
             kHandlingFailuresBeforePause, FormatDuration(kHandlingFailurePause));
        wait = kHandlingFailurePause;
      }
    } else {
      beaconHandlingErrorCount_ = 0;
    }
  }
  increment("platformCommunicator.getCommandCalled");
  waitWithContext(wait);
}

// A long beacon gets a 55 s timeout and a 2 s wait. A short beacon gets timeout 0 and the
// configured interval plus random_->Intn(jitter) seconds, for example 90 plus Intn(30). When
// jitter is 0 no random draw is made.
CommunicatorPlatform::BeaconTimes CommunicatorPlatform::GetBeaconTimes(
    const BeaconConfig& settings) {
  BeaconTimes times{0, 0s};
  if (ShouldDoLongBeacon(settings)) {
    increment("platformCommunicator.longBeaconUsed");
    times = {kLongBeaconTimeoutSeconds, kLongBeaconWait};
  } else {
    increment("platformCommunicator.shortBeaconUsed");
    times.wait = std::chrono::seconds(settings.IntervalBetweenShortBeaconsSeconds);
    if (settings.BeaconJitterSeconds > 0) {
      times.wait += std::chrono::seconds(random_->Intn(settings.BeaconJitterSeconds));
    }
  }
  Logf("Performing Beacon with Timeout:{} sec. Wait time before next beacon: {}\n",
       times.timeoutSeconds, FormatDuration(times.wait));
  return times;
}

// The window is open for DurationToPerformLongBeaconsAfterAnyCommandSeconds after the last command
// received. With 600, long beacons continue for 600 s after each command, unless
// PermanentLongBeacons forces them always.
bool CommunicatorPlatform::ShouldDoLongBeacon(const BeaconConfig& settings) const {
  if (settings.PermanentLongBeacons) return true;
  if (!settings.PerformLongBeaconsAfterAnyCommand) return false;
  const int64_t window = settings.DurationToPerformLongBeaconsAfterAnyCommandSeconds;
  if (window <= 0) return false;
  // Compared in whole nanoseconds without overflowing for very long windows.
  const auto elapsed = clock_.SteadyNow() - tempLongBeaconStartTime_;
  const int64_t elapsedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  // A window of more than about 9.2e9 s would overflow when converted to nanoseconds, so it is
  // treated as always open.
  if (window > LLONG_MAX / 1000000000LL) return true;
  return elapsedNs < window * 1000000000LL;
}

// With n failures before this one, the backoff is 3n+3 minutes, capped at 60, plus up to
// kBackOffJitterSeconds of random seconds. For example, n=0 gives 3 minutes, n=1 gives 6, and n=19
// or more gives 60. The counter stops at INT_MAX so it cannot overflow.
std::chrono::seconds CommunicatorPlatform::CalcIncrementingBackOffTime() {
  const int64_t n = beaconErrorCount_;
  if (beaconErrorCount_ < INT_MAX) ++beaconErrorCount_;
  const int64_t minutes = std::min<int64_t>(3 * n + 3, kMaxBackOffMinutes);
  auto backOff =
      std::chrono::minutes(minutes) + std::chrono::seconds(random_->Intn(kBackOffJitterSeconds));
  auto result = std::chrono::duration_cast<std::chrono::seconds>(backOff);
  Logf("Back-off duration set to {}\n", FormatDuration(result));
  return result;
}

// The first value says whether a command arrived, which restarts the long-beacon window. Bodies
// that fail to parse or fail the length check count as received and as handling failures. Empty
// bodies and empty inputs count as neither.
CommunicatorPlatform::HandleResult CommunicatorPlatform::HandleBeaconResponse(
    const std::string& body) {
  Log("HandleBeaconResponse.  Got this request:\n" + common::log::Excerpt(body) +
      "\nEnd of input json request.");
  if (body.empty()) {
    Log("Beacon returned with a NIL body. Nothing to do.");
    return {false, Status::Ok()};
  }
  auto input = packet::ParsePlatformInputJson(body);
  if (!input) {
    return {true, Error::Wrap("Bad requestJson: " + common::log::Excerpt(body), input.error())};
  }
  if (auto bounded = packet::CheckIdentifierLengths(*input); !bounded.ok()) {
    return {true, bounded.error()};
  }
  if (packet::IsEmpty(*input)) {
    increment("platformCommunicator.emptyInputReceived");
    Log("Beacon returned with an empty body. Nothing to do.");
    return {false, Status::Ok()};
  }
  increment("platformCommunicator.totalCommandReceived");
  // The route depends only on whether the command type is in the local table.
  Status status = ByCmdType(input->command.cmdType) != nullptr ? handleNewBRXCommand(*input)
                                                               : handleNewComponentCommand(*input);
  if (!status.ok()) {
    Logf("Error handling command {}: {}", input->invocationID, status.error().message());
    // Any handling error is reported to the platform as ERROR for this invocation, using a freshly
    // read client ID.
    sdkClient_->ReportInvocationStatus(ctx(), status.error().message(), std::string(kStatusError),
                                       readClientID_(), input->invocationID, std::nullopt);
  }
  return {true, status};
}

common::Status CommunicatorPlatform::CheckIncomingCRPQueueRateLimit(
    const std::string& invocationId) {
  if (incomingCRPQueue_.Length() <= kIncomingCRPQueueSizeLimit) return Status::Ok();
  Logf("Rated Limit Reached, Aborter request from clientID: {}, InvocationID: {}", clientID_,
       invocationId);
  sdkClient_->ReportInvocationStatus(ctx(), "Rated Limit Reached, Try Again Later.",
                                     std::string(kStatusError), clientID_, invocationId,
                                     std::nullopt);
  return Error("incomingCRPQueue rated limit reached");
}

// The packet is built with fixed platform fields and the request's identifiers. The rate limit is
// checked before anything else, so a refused command builds nothing; it reports ERROR once there
// and again in HandleBeaconResponse.
common::Status CommunicatorPlatform::handleNewBRXCommand(const packet::PlatformInputJson& input) {
  if (auto admitted = CheckIncomingCRPQueueRateLimit(input.invocationID); !admitted.ok()) {
    return admitted;
  }
  auto crp = std::make_unique<packet::CommandRequestPacket>();
  crp->osType = "linux";
  crp->architecture = "amd64";
  crp->hostname = common::layout::GetHostname();
  crp->cncComponentVersion = std::string(packet::kBrokerVersion);
  crp->invocationID = input.invocationID;
  crp->originator = std::string(packet::kOriginatorBeaconResponse);
  crp->metadata = input.metadata;
  crp->destination = input.destination;
  crp->clientID = readClientID_();
  crp->cmdType = input.command.cmdType;

  const CommandTableEntry* entry = ByCmdType(input.command.cmdType);
  if (entry == nullptr) return Error("unknown command type " + input.command.cmdType);
  increment("platformCommunicator." + std::string(entry->command) + "Received");
  crp->command = std::string(entry->command);
  crp->disableEncryption = input.command.parameters.disableEncryption;
  if (!input.command.invocationType.empty()) crp->invocationType = input.command.invocationType;

  // If the body fails to process, the message is appended to the packet's error and logged, and
  // the error is returned so the caller reports ERROR. Nothing is queued.
  if (auto processed = crp->ProcessCommandBody(input.command); !processed.ok()) {
    std::string message = "Error processing command body: " + processed.error().message();
    reportErroneousCrp(*crp, message);
    return Error::Wrap(message, processed.error());
  }

  // RECEIVED is reported before the packet is queued, so the platform sees that status before any
  // COMPLETED for the same invocation.
  sdkClient_->ReportInvocationStatus(ctx(), std::string(kPendingMessage),
                                     std::string(kStatusReceived), crp->clientID, crp->invocationID,
                                     std::nullopt);
  Logf("HandleBeaconResponse QUEUING this CRP: \n---> {} \n<---\n ", packet::DumpCRP(*crp));
  incomingCRPQueue_.Append(std::move(crp));
  return Status::Ok();
}

void CommunicatorPlatform::reportErroneousCrp(packet::CommandRequestPacket& crp,
                                              const std::string& message) {
  // The message is appended, so earlier errors on the packet are kept.
  crp.error += message;
  Logf("Reporting erroneous crp:\n {}\n", packet::DumpCRP(crp, /*withFieldNames=*/true));
}

common::Status CommunicatorPlatform::handleNewComponentCommand(
    const packet::PlatformInputJson& input) {
  std::string parameters = packet::ParametersToJson(input.command.parameters);
  // An empty command type also lands here, since the table has no empty entry. It is refused
  // before anything is sent to hollis.
  if (input.command.cmdType.empty()) return Error("command type is empty");
  CommandStruct command{
      .CommandType = input.command.cmdType,
      .CommandData = input.command.commandData.value_or(""),
      .InvocationId = input.invocationID,
      .InvocationType = input.command.invocationType,
      .Destination = input.destination,
      .Parameters = std::move(parameters),
      .Metadata = input.metadata,
  };
  Logf("HandleBeaconResponse QUEUING this command: \n---> {} \n<---\n ", command.CommandType);
  // A failed send to hollis is only logged and Ok is still returned, so the platform gets no ERROR
  // status for it.
  if (auto sent = hollisNotifier_.NotifyCommand(false, command); !sent.ok()) {
    Logf("Unable to send command {} to hollis: {}", command.CommandType, sent.error().message());
  }
  return Status::Ok();
}

// Uploads run first, so a failed upload's error is already in crp.error when the status message is
// built. Only packets that came from a beacon response are reported back, and they are reported as
// COMPLETED even when crp.error holds an error.
common::Status CommunicatorPlatform::CommunicateOutgoingCRP(packet::CommandRequestPacket& crp) {
  Logf("CommunicateOutgoingCRP {}: \n---> {} \n<---\n ", crp.originator, packet::DumpCRP(crp));
  if (auto uploaded = executeStandardUploads(crp); !uploaded.ok()) return uploaded;
  if (crp.originator == packet::kOriginatorBeaconResponse) {
    std::string message =
        crp.error.empty() ? "success" : common::util::CleanupErrorMessage(crp.error);
    std::string response = crp.GetCleanErrorResponse();
    Logf("Uploading Invocation {} to NORDA...\n", crp.invocationID);
    sdkClient_->ReportInvocationStatus(ctx(), response.empty() ? message : response,
                                       std::string(kStatusCompleted), crp.clientID,
                                       crp.invocationID, UploadsOrNull(crp.uploads));
  }
  ReturnFreedMemory();
  return Status::Ok();
}

// A packet that fails to serialise returns the error before any upload. A failed upload is only
// appended to crp.error and does not fail the call. Commands missing from the table, or not marked
// for upload, skip the upload.
common::Status CommunicatorPlatform::executeStandardUploads(packet::CommandRequestPacket& crp) {
  auto document = crp.ToJson(packet::kSchemaVersion);
  if (!document) return document.error();
  if (crp.clientID.empty()) crp.clientID = readClientID_();
  const CommandTableEntry* entry = ByCommand(crp.command);
  if (entry != nullptr && entry->uploadResultDocument) {
    Logf("Uploading Invocation {} to S3...\n", crp.invocationID);
    auto stored =
        sdkClient_->UploadDataToS3(ctx(), crp.destination, crp.clientID, crp.invocationType,
                                   crp.invocationID, *document, "json", true);
    if (!stored) {
      crp.error += stored.error().message();
      Log(stored.error().message());
    } else {
      crp.uploads.push_back(*stored);
    }
  }
  return Status::Ok();
}

}  // namespace brantle::beacon
