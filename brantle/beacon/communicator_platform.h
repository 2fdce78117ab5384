#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "brantle/beacon/beacon_config.h"
#include "brantle/beacon/configuration_checker.h"
#include "brantle/beacon/hollis_notifier.h"
#include "brantle/beacon/random_source.h"
#include "brantle/metrics/metrics_recorder.h"
#include "brantle/packet/command_request_packet.h"
#include "brantle/platformclient/ingress_sdk.h"
#include "brantle/queue/communicator.h"
#include "brantle/queue/crp_queue.h"
#include "brantle/queue/task_support.h"
#include "brantle/runtime/signal_queue.h"
#include "common/clock.h"
#include "common/error.h"

namespace brantle::beacon {

// Reads the host's client ID from bootstrap.cfg (empty when it cannot).
std::string ReadClientIDFromBootstrap();

// The broker's link to the platform: beacons for work, turns commands into packets (or forwards
// them to hollis) and, as the outgoing side, uploads results and reports final statuses.
//
// Threads: the beacon task (started by ListenToIncomingRequests) owns the schedule state and runs
// everything of the intake side; CommunicateOutgoingCRP runs on the outgoing listener's thread;
// InitialWaitTime and ListenToIncomingRequests on the hub's main thread.
class CommunicatorPlatform final : public queue::Communicator {
 public:
  // What it is built on. References must outlive the object.
  struct Deps {
    std::stop_token ctx;  // the broker's root context
    queue::CRPQueue& incomingCRPQueue;
    queue::CRPQueue& outgoingCRPQueue;
    metrics::MetricsRecorder& metricsHandler;
    SignalQueue& sigChan;
    HollisNotifier& hollisNotifier;
    // Its own platform client instance.
    std::unique_ptr<platformclient::IngressSDK> sdkClient;
    FileSystem& fs;
    std::string beaconFilePath;  // "beacon_info.json" in the broker's common folder
    common::Clock& clock;
    // Defaults: a generator seeded from GetPRNGSeed; ReadClientIDFromBootstrap; no
    // configuration check.
    std::unique_ptr<RandomSource> random = nullptr;
    std::function<std::string()> readClientID = nullptr;
    std::unique_ptr<ConfigurationChecker> configurationChecker = nullptr;
  };

  // Reads the client ID once and the beacon settings once (which writes the defaults over a
  // missing or bad file).
  explicit CommunicatorPlatform(Deps deps);
  // Stops the beacon task (if the root context has not) and waits for it.
  ~CommunicatorPlatform() override;

  // queue::Communicator
  common::Status CommunicateOutgoingCRP(packet::CommandRequestPacket& crp) override;
  void InitialWaitTime() override;
  common::Status ListenToIncomingRequests() override;

  // The beacon task's body; returns when the root context is cancelled or after a fault (which it
  // turns into SIGTERM on the signal queue).
  void BeaconAtIntervals();

  // The steps of the beacon task (beacon thread only).
  struct BeaconTimes {
    int timeoutSeconds;         // long-poll time the platform may hold the request; 0 for short
    std::chrono::seconds wait;  // before the next beacon
  };
  void beaconForWork(const std::string& productName, const BeaconConfig& settings);
  BeaconTimes GetBeaconTimes(const BeaconConfig& settings);
  bool ShouldDoLongBeacon(const BeaconConfig& settings) const;
  std::chrono::seconds CalcIncrementingBackOffTime();
  // False when the wait was cut short by cancellation.
  bool waitWithContext(std::chrono::nanoseconds d);

  struct HandleResult {
    bool commandReceived;
    common::Status status;
  };
  HandleResult HandleBeaconResponse(const std::string& body);
  common::Status handleNewBRXCommand(const packet::PlatformInputJson& input);
  common::Status handleNewComponentCommand(const packet::PlatformInputJson& input);
  void reportErroneousCrp(packet::CommandRequestPacket& crp, const std::string& message);
  common::Status executeStandardUploads(packet::CommandRequestPacket& crp);
  // The admission rule of the incoming queue: refused (reported "ERROR") while more than ten
  // packets wait.
  common::Status CheckIncomingCRPQueueRateLimit(const std::string& invocationId);
  // What the loop does after each configuration check: hands every configuration to hollis and
  // re-reads the beacon settings.
  CheckSchedule onConfigCheckComplete(const ComponentConfigs& configs);

  const std::string& clientID() const { return clientID_; }

 private:
  void increment(const std::string& metric);
  std::stop_token ctx() const { return stop_.token(); }

  queue::CRPQueue& incomingCRPQueue_;
  queue::CRPQueue& outgoingCRPQueue_;
  queue::LinkedStop stop_;
  metrics::MetricsRecorder& metricsHandler_;
  std::unique_ptr<platformclient::IngressSDK> sdkClient_;
  SignalQueue& sigChan_;
  HollisNotifier& hollisNotifier_;
  common::Clock& clock_;
  std::unique_ptr<RandomSource> random_;
  std::function<std::string()> readClientID_;
  std::unique_ptr<ConfigurationChecker> configurationChecker_;
  BeaconConfigFile BeaconConfigFile_;
  std::string clientID_;

  // Beacon thread only.
  std::chrono::steady_clock::time_point tempLongBeaconStartTime_;
  int beaconErrorCount_ = 0;
  int beaconHandlingErrorCount_ = 0;
  BeaconConfig settings_;
  CheckSchedule checkSchedule_;

  std::thread beaconTask_;
};

}  // namespace brantle::beacon
