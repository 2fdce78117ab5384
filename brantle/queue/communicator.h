#pragma once

#include "brantle/packet/command_request_packet.h"
#include "common/error.h"

namespace brantle::queue {

// One side of the broker that talks to the outside: takes in requests and sends results out.
class Communicator {
 public:
  virtual ~Communicator() = default;
  // Sends a finished packet's results out. Called on the outgoing listener's thread.
  virtual common::Status CommunicateOutgoingCRP(packet::CommandRequestPacket& crp) = 0;
  // Waits out the start delay (cut short by shutdown). Called on the hub's main thread.
  virtual void InitialWaitTime() = 0;
  // Starts taking in requests (in a task of its own); returns at once. Main thread.
  virtual common::Status ListenToIncomingRequests() = 0;
};

// Runs the packets whose `command` is its own and leaves every other packet untouched. Called on
// the incoming listener's thread only.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual common::Status ExecuteIncomingCRP(packet::CommandRequestPacket& crp) = 0;
};

}  // namespace brantle::queue
