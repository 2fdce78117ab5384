/*
 * Drives RetryingConnectionReceiver with a scripted inner listener and a manual timer. The script
 * decides whether each accept() call fails as a rejected promise, throws synchronously, or yields
 * a connection. The tests check the logged pause sequence, that no retry happens before its pause
 * ends, that a success resets the pause, that errors that are not temporary end accept() at once,
 * and which exception kinds and errno texts count as temporary.
 */
#include "hollis/listener/retrying_receiver.h"

#include <gtest/gtest.h>
#include <kj/async-io.h>
#include <kj/timer.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>

#include "testing/log_capture.h"

namespace hollis::listener {
namespace {

// Answers accept() from a script: an exception text fails it, an empty text yields a connection.
class ScriptedReceiver final : public kj::ConnectionReceiver {
 public:
  explicit ScriptedReceiver(std::deque<std::string> script) : script_(std::move(script)) {}
  kj::Promise<kj::Own<kj::AsyncIoStream>> accept() override {
    ++calls;
    // Once the script runs out, every call yields a connection.
    std::string next = script_.empty() ? "" : script_.front();
    if (!script_.empty()) script_.pop_front();
    // The "throw " prefix makes accept() throw rather than fail its promise, which exercises the
    // evalNow wrapping.
    if (next.starts_with("throw ")) {
      throw kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__,
                          kj::heapString(next.substr(6).c_str()));
    }
    if (!next.empty()) {
      return kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__,
                           kj::heapString(next.c_str()));
    }
    auto pipe = kj::newTwoWayPipe();
    return kj::mv(pipe.ends[0]);
  }
  uint getPort() override { return 0; }
  int calls = 0;

 private:
  std::deque<std::string> script_;
};

// Builds the same kind of text that KJ gives a failed accept: the operation name, then the
// strerror text.
std::string SysText(int err) { return std::string("accept: ") + std::strerror(err); }

TEST(RetryingReceiverTest, TemporaryErrorsAreRetriedAfterADoublingPause) {
  testing_support::LogCapture logs;
  kj::EventLoop loop;
  kj::WaitScope ws(loop);
  // A manual clock that starts at origin and moves only through advanceTo.
  kj::TimerImpl timer(kj::origin<kj::TimePoint>());
  std::deque<std::string> script;
  // Failed promises and failures thrown by accept() itself alike.
  for (int i = 0; i < 9; ++i) script.push_back((i % 2 ? "throw " : "") + SysText(EMFILE));
  script.push_back("");  // a connection: the pause starts over
  script.push_back(SysText(ECONNABORTED));
  ScriptedReceiver inner(script);
  RetryingConnectionReceiver receiver(inner, timer, "http: ");

  auto first = receiver.accept();
  // The ninth pause would be 1280 ms without the cap.
  const char* pauses[] = {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s"};
  kj::TimePoint now = kj::origin<kj::TimePoint>();
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    // poll runs queued work; the promise is still pending because the pause has not elapsed.
    ASSERT_FALSE(first.poll(ws));
    EXPECT_TRUE(
        logs.Contains("http: Accept error: " + SysText(EMFILE) + "; retrying in " + pauses[i]));
    // Nothing is retried before the pause is over.
    EXPECT_EQ(inner.calls, i + 1);
    // The pending afterDelay is the timer's next event; advancing to it lets the next poll fire
    // the retry.
    KJ_IF_MAYBE (next, timer.nextEvent()) {
      now = *next;
    }
    timer.advanceTo(now);
  }
  // The tenth scripted entry is empty, so the tenth call yields a connection.
  ASSERT_TRUE(first.poll(ws));
  first.wait(ws);
  EXPECT_EQ(inner.calls, 10);

  auto second = receiver.accept();
  ASSERT_FALSE(second.poll(ws));
  // The pause logged after a success starts again at 5 ms rather than continuing from 1 s.
  EXPECT_TRUE(logs.Contains("http: Accept error: " + SysText(ECONNABORTED) + "; retrying in 5ms"));
}

TEST(RetryingReceiverTest, OtherErrorsEndAccept) {
  testing_support::LogCapture logs;
  kj::EventLoop loop;
  kj::WaitScope ws(loop);
  kj::TimerImpl timer(kj::origin<kj::TimePoint>());
  ScriptedReceiver inner({SysText(EBADF)});
  RetryingConnectionReceiver receiver(inner, timer, "rpc: ");
  auto accepted = receiver.accept();
  // The failure passes through without waiting on the timer, so one poll settles it.
  ASSERT_TRUE(accepted.poll(ws));
  EXPECT_THROW(accepted.wait(ws), kj::Exception);
  EXPECT_EQ(inner.calls, 1);
}

// Type is checked before text: OVERLOADED with EIO counts as temporary, while DISCONNECTED with a
// text outside the list does not.
TEST(RetryingReceiverTest, WhichErrorsAreTemporary) {
  struct Case {
    kj::Exception::Type type;
    int err;
    bool temporary;
  } cases[] = {
      {kj::Exception::Type::FAILED, EMFILE, true},
      {kj::Exception::Type::FAILED, ENFILE, true},
      {kj::Exception::Type::FAILED, ENOBUFS, true},
      {kj::Exception::Type::FAILED, ENOMEM, true},
      {kj::Exception::Type::FAILED, ECONNABORTED, true},
      {kj::Exception::Type::OVERLOADED, EIO, true},
      {kj::Exception::Type::FAILED, EBADF, false},
      {kj::Exception::Type::FAILED, EINVAL, false},
      {kj::Exception::Type::DISCONNECTED, ENOTSOCK, false},
  };
  for (const auto& c : cases) {
    kj::Exception e(c.type, __FILE__, __LINE__, kj::heapString(SysText(c.err).c_str()));
    EXPECT_EQ(IsTemporaryAcceptError(e), c.temporary) << SysText(c.err);
  }
}

}  // namespace
}  // namespace hollis::listener
