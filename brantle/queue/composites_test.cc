/*
 * Tests ExecutorComposite and CommunicatorComposite with fakes that append "name:..." entries to a
 * shared calls list and can run an action that throws or requests the root stop. The fixture
 * supplies the two queues, the root stop source, the signal queue and captured log lines. Listener
 * tests build the composite in an inner block so its destructor joins the listener thread before
 * the logs are checked. Another queue or a latch synchronises with that thread.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <latch>
#include <string>
#include <vector>

#include "brantle/queue/communicator_composite.h"
#include "brantle/queue/executor_composite.h"
#include "testing/log_capture.h"

namespace brantle::queue {
namespace {

using packet::CommandRequestPacket;

// The default command is one that no fake inspects, so a packet just passes through.
CRPQueue::Item Packet(std::string id, std::string command = "commandNobodyClaims") {
  auto crp = std::make_unique<CommandRequestPacket>();
  crp->invocationID = std::move(id);
  crp->command = std::move(command);
  return crp;
}

// Records what it was offered and runs an optional action (which may throw or cancel).
class FakeExecutor final : public Executor {
 public:
  FakeExecutor(std::string name, std::vector<std::string>& calls,
               std::function<void(CommandRequestPacket&)> action = nullptr)
      : name_(std::move(name)), calls_(calls), action_(std::move(action)) {}
  // The action runs after the call is recorded, so a throwing or cancelling action still shows up
  // in calls.
  common::Status ExecuteIncomingCRP(CommandRequestPacket& crp) override {
    calls_.push_back(name_ + ":" + crp.invocationID);
    if (action_) action_(crp);
    return common::Status::Ok();
  }

 private:
  std::string name_;
  std::vector<std::string>& calls_;
  std::function<void(CommandRequestPacket&)> action_;
};

class FakeCommunicator final : public Communicator {
 public:
  FakeCommunicator(std::string name, std::vector<std::string>& calls,
                   std::function<void(CommandRequestPacket&)> action = nullptr)
      : name_(std::move(name)), calls_(calls), action_(std::move(action)) {}
  common::Status CommunicateOutgoingCRP(CommandRequestPacket& crp) override {
    calls_.push_back(name_ + ":out:" + crp.invocationID);
    if (action_) action_(crp);
    // It always reports an error, so the tests can show that the composite ignores child errors.
    return common::Error("ignored by the composite");
  }
  void InitialWaitTime() override { calls_.push_back(name_ + ":wait"); }
  common::Status ListenToIncomingRequests() override {
    calls_.push_back(name_ + ":listen");
    if (onListen) onListen();
    return common::Status::Ok();
  }
  std::function<void()> onListen;

 private:
  std::string name_;
  std::vector<std::string>& calls_;
  std::function<void(CommandRequestPacket&)> action_;
};

// Each test gets fresh queues and a fresh root stop source, so a stop requested in one test never
// affects another.
struct Fixture : ::testing::Test {
  CRPQueue incoming;
  CRPQueue outgoing;
  std::stop_source root;
  SignalQueue signals;
  std::vector<std::string> calls;
  testing_support::LogCapture logs;
};

using ExecutorCompositeTest = Fixture;
using CommunicatorCompositeTest = Fixture;

TEST_F(ExecutorCompositeTest, NoExecutorClaimsThePacketItIsStillAppendedOutgoing) {
  ExecutorComposite composite(incoming, outgoing, root.get_token(), signals);
  // With no executors, the packet goes straight to the outgoing queue with no error set, and the
  // log shows "Size 0".
  composite.ExecuteIncomingCRP(Packet("inv-1", "commandCancelAllQueuedInvocations"));
  ASSERT_EQ(outgoing.Length(), 1u);
  auto crp = outgoing.Pop();
  EXPECT_EQ(crp->invocationID, "inv-1");
  EXPECT_EQ(crp->error, "");
  EXPECT_TRUE(
      logs.Contains("ExecuteIncomingCRP Going through executers Size 0 with this CRP:: \n---> &{"));
}

TEST_F(ExecutorCompositeTest, OffersThePacketToEveryExecutorInOrder) {
  ExecutorComposite composite(incoming, outgoing, root.get_token(), signals);
  composite.AddChild(std::make_unique<FakeExecutor>("query", calls));
  composite.AddChild(std::make_unique<FakeExecutor>("fetch", calls));
  composite.ExecuteIncomingCRP(Packet("inv-1"));
  EXPECT_EQ(calls, (std::vector<std::string>{"query:inv-1", "fetch:inv-1"}));
  EXPECT_EQ(outgoing.Length(), 1u);
}

TEST_F(ExecutorCompositeTest, CancellationWhileAnExecutorRunsDropsThePacket) {
  ExecutorComposite composite(incoming, outgoing, root.get_token(), signals);
  composite.AddChild(std::make_unique<FakeExecutor>(
      "script", calls, [this](CommandRequestPacket&) { root.request_stop(); }));
  composite.AddChild(std::make_unique<FakeExecutor>("never", calls));
  composite.ExecuteIncomingCRP(Packet("inv-1"));
  EXPECT_EQ(calls, (std::vector<std::string>{"script:inv-1"}));
  EXPECT_EQ(outgoing.Length(), 0u);
  EXPECT_TRUE(logs.Contains("ctx.Done() triggered"));
}

TEST_F(ExecutorCompositeTest, MissingPacketIsLoggedAndDropped) {
  ExecutorComposite composite(incoming, outgoing, root.get_token(), signals);
  // A null packet is logged and nothing reaches the outgoing queue.
  composite.ExecuteIncomingCRP(nullptr);
  EXPECT_EQ(outgoing.Length(), 0u);
  EXPECT_EQ(logs.Messages(),
            std::vector<std::string>{"NIL CRP received at ExecutorComposite::ExecuteIncomingCRP"});
}

TEST_F(ExecutorCompositeTest, ListenerMovesPacketsInArrivalOrderAndStopsWithTheRootContext) {
  {
    ExecutorComposite composite(incoming, outgoing, root.get_token(), signals);
    composite.AddChild(std::make_unique<FakeExecutor>("query", calls));
    composite.ListenToIncomingQueue();
    incoming.Append(Packet("a"));
    incoming.Append(Packet("b"));
    // Popping from outgoing blocks until the listener thread has handled each packet, which orders
    // the test after the executor calls.
    EXPECT_EQ(outgoing.Pop()->invocationID, "a");
    EXPECT_EQ(outgoing.Pop()->invocationID, "b");
    // The stop makes the listener's wait return false. Its last two log lines are then "ctx.Done()
    // triggered" and the shutdown line.
    root.request_stop();
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"query:a", "query:b"}));
  EXPECT_TRUE(logs.Contains("Proceeding to Executor ListenToIncomingQueue"));
  auto messages = logs.Messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2], "ctx.Done() triggered");
  EXPECT_EQ(messages.back(), "====== Execution Thread Shutdown ======");
}

TEST_F(ExecutorCompositeTest, ThrowingExecutorSendsSigtermAndEndsTheListener) {
  {
    ExecutorComposite composite(incoming, outgoing, root.get_token(), signals);
    composite.AddChild(std::make_unique<FakeExecutor>(
        "bad", calls, [](CommandRequestPacket&) { throw std::runtime_error("boom"); }));
    composite.ListenToIncomingQueue();
    incoming.Append(Packet("a"));
    // Receive blocks until the faulting listener has queued SIGTERM. The destructor then joins a
    // thread that has already ended.
    EXPECT_EQ(signals.Receive(), SIGTERM);
  }
  EXPECT_EQ(outgoing.Length(), 0u);
  EXPECT_TRUE(logs.Contains("====== Execution Thread Shutdown ======"));
  EXPECT_TRUE(logs.Contains("Panic in ListenToIncomingQueue. Will self terminate. Stack: boom"));
  EXPECT_TRUE(logs.Contains("stacktrace: \n"));
  // The listener ended by the fault, not by a stop.
  EXPECT_FALSE(logs.Contains("ctx.Done() triggered"));
  // The fault path queues a signal but leaves the root context untouched.
  EXPECT_FALSE(root.stop_requested());
}

TEST_F(ExecutorCompositeTest, FaultWhileASignalWaitsDoesNotBlock) {
  // The signal queue starts with SIGINT in it, so the fault path's send finds it full. The test
  // passes only if that send does not wait for room.
  signals.Send(SIGINT);
  std::latch faulting(1);
  {
    ExecutorComposite composite(incoming, outgoing, root.get_token(), signals);
    composite.AddChild(
        std::make_unique<FakeExecutor>("bad", calls, [&faulting](CommandRequestPacket&) {
          faulting.count_down();
          throw std::runtime_error("boom");
        }));
    composite.ListenToIncomingQueue();
    incoming.Append(Packet("a"));
    // The latch ensures the executor has started before the destructor requests the stop and
    // joins.
    faulting.wait();
  }  // joins: the listener must not be stuck on the full signal queue
  // SIGINT is still the one received, so the fault's SIGTERM did not displace it.
  EXPECT_EQ(signals.Receive(), SIGINT);
}

TEST_F(CommunicatorCompositeTest, FansOutInOrderAndIgnoresChildErrors) {
  CommunicatorComposite composite(incoming, outgoing, root.get_token(), signals);
  composite.AddChild(std::make_unique<FakeCommunicator>("one", calls));
  composite.AddChild(std::make_unique<FakeCommunicator>("two", calls));
  auto crp = Packet("inv-1");
  // Both children return errors, yet the composite reports Ok after calling both in order.
  EXPECT_TRUE(composite.CommunicateOutgoingCRP(*crp).ok());
  EXPECT_EQ(calls, (std::vector<std::string>{"one:out:inv-1", "two:out:inv-1"}));
  EXPECT_TRUE(
      logs.Contains("CommunicatorComposite Going through communicators with this CRP:: "
                    "\n---> &{inv-1 "));
  EXPECT_EQ(logs.Messages().back(), "CommunicatorComposite Done");
}

TEST_F(CommunicatorCompositeTest, CancellationAfterAChildReturnsTheContextError) {
  CommunicatorComposite composite(incoming, outgoing, root.get_token(), signals);
  composite.AddChild(std::make_unique<FakeCommunicator>(
      "one", calls, [this](CommandRequestPacket&) { root.request_stop(); }));
  composite.AddChild(std::make_unique<FakeCommunicator>("two", calls));
  auto crp = Packet("inv-1");
  auto status = composite.CommunicateOutgoingCRP(*crp);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "context canceled");
  EXPECT_EQ(calls, (std::vector<std::string>{"one:out:inv-1"}));
  EXPECT_EQ(logs.Messages().back(), "ctx.Done() triggered");
}

TEST_F(CommunicatorCompositeTest, StartCallsReachEveryChildInOrder) {
  CommunicatorComposite composite(incoming, outgoing, root.get_token(), signals);
  composite.AddChild(std::make_unique<FakeCommunicator>("one", calls));
  composite.AddChild(std::make_unique<FakeCommunicator>("two", calls));
  composite.InitialWaitTime();
  EXPECT_TRUE(composite.ListenToIncomingRequests().ok());
  // Each call reaches the children in the order they were added.
  EXPECT_EQ(calls, (std::vector<std::string>{"one:wait", "two:wait", "one:listen", "two:listen"}));
  EXPECT_TRUE(logs.Contains("Proceeding to Communicator ListenToIncomingRequests"));
}

TEST_F(CommunicatorCompositeTest, ListenToIncomingRequestsStopsOnCancellation) {
  CommunicatorComposite composite(incoming, outgoing, root.get_token(), signals);
  auto first = std::make_unique<FakeCommunicator>("one", calls);
  // The stop during the first child's listen skips the second child, and the result is still Ok.
  first->onListen = [this] { root.request_stop(); };
  composite.AddChild(std::move(first));
  composite.AddChild(std::make_unique<FakeCommunicator>("two", calls));
  EXPECT_TRUE(composite.ListenToIncomingRequests().ok());
  EXPECT_EQ(calls, (std::vector<std::string>{"one:listen"}));
  EXPECT_EQ(logs.Messages().back(), "ctx.Done() triggered");
}

TEST_F(CommunicatorCompositeTest, OutgoingListenerHandsEachPacketToTheChildren) {
  CRPQueue seen;
  {
    CommunicatorComposite composite(incoming, outgoing, root.get_token(), signals);
    composite.AddChild(std::make_unique<FakeCommunicator>(
        "one", calls,
        [&seen](CommandRequestPacket& crp) { seen.Append(Packet(crp.invocationID)); }));
    composite.ListenToOutgoingQueue();
    outgoing.Append(Packet("a"));
    outgoing.Append(Packet("b"));
    EXPECT_EQ(seen.Pop()->invocationID, "a");
    EXPECT_EQ(seen.Pop()->invocationID, "b");
    root.request_stop();
  }
  EXPECT_TRUE(logs.Contains("Proceeding to Communicator ListenToOutgoingQueue"));
  auto messages = logs.Messages();
  EXPECT_EQ(messages[messages.size() - 2], "ctx.Done() triggered");
  EXPECT_EQ(messages.back(), "====== Communicator Thread Shutdown ======");
}

TEST_F(CommunicatorCompositeTest, ThrowingCommunicatorSendsSigterm) {
  {
    CommunicatorComposite composite(incoming, outgoing, root.get_token(), signals);
    composite.AddChild(std::make_unique<FakeCommunicator>(
        "bad", calls, [](CommandRequestPacket&) { throw std::logic_error("broken"); }));
    composite.ListenToOutgoingQueue();
    outgoing.Append(Packet("a"));
    // As with executors, a throwing communicator ends the listener with SIGTERM and without the
    // "ctx.Done()" line.
    EXPECT_EQ(signals.Receive(), SIGTERM);
  }
  EXPECT_TRUE(logs.Contains("====== Communicator Thread Shutdown ======"));
  EXPECT_TRUE(logs.Contains("Panic in ListenToOutgoingQueue. Will self terminate. Stack: broken"));
  EXPECT_FALSE(logs.Contains("ctx.Done() triggered"));
}

}  // namespace
}  // namespace brantle::queue
