#pragma once

#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "brantle/queue/communicator.h"
#include "brantle/queue/crp_queue.h"
#include "brantle/queue/task_support.h"
#include "brantle/runtime/signal_queue.h"

namespace brantle::queue {

// Fans each finished packet out to its communicators, and owns the outgoing listener task.
// The queues and the signal queue must outlive it. Add children before starting anything; the
// other calls come from the hub's main thread, except CommunicateOutgoingCRP (outgoing listener).
class CommunicatorComposite final : public Communicator {
 public:
  // `ctx` is the broker's root context.
  CommunicatorComposite(CRPQueue& incomingCRPQueue, CRPQueue& outgoingCRPQueue, std::stop_token ctx,
                        SignalQueue& sigChan);
  // Stops the listener task (if the root context has not) and waits for it.
  ~CommunicatorComposite() override;

  void AddChild(std::unique_ptr<Communicator> child);

  // Starts the outgoing listener task; a second call does nothing.
  void ListenToOutgoingQueue();

  common::Status CommunicateOutgoingCRP(packet::CommandRequestPacket& crp) override;
  void InitialWaitTime() override;
  common::Status ListenToIncomingRequests() override;

 private:
  void listenToOutgoingQueue();

  CRPQueue& incomingCRPQueue_;
  CRPQueue& outgoingCRPQueue_;
  LinkedStop stop_;
  SignalQueue& sigChan_;
  std::vector<std::unique_ptr<Communicator>> children_;
  std::thread listener_;
};

}  // namespace brantle::queue
