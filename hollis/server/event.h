#pragma once

#include <map>
#include <string>

namespace hollis::server {

// The kinds of events the handlers queue for the session workers (values 2 and 3 are not used).
enum EventAction : int {
  kConfigEvent = 1,
  kBeaconEvent = 4,
  kMetricEvent = 5,
  kMetricsPayloadEvent = 6,
  kCommandEvent = 7,
};

// One unit of work for a session's worker. `Data` is always a private copy of the RPC argument.
struct Event {
  int Action = 0;
  std::string Destination;  // the component whose session carries the event out
  std::string Data;
  std::map<std::string, std::string> Metadata;
};

}  // namespace hollis::server
