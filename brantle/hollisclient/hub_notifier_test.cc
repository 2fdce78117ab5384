/*
 * Drives HubNotifier against a scripted FakeClient and checks the exact payloads, the order of
 * register and notify calls, and the lines caught by LogCapture. It also checks a table of
 * TrimSpace inputs. Each test fills the status queues before calling, and any unscripted call
 * succeeds. The tests rely on the messages ResultCodeToError yields, such as accErrorNotConnected
 * for 6, accErrorInternal for 2 and accErrorExternal for 3.
 */
#include "brantle/hollisclient/hub_notifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "testing/log_capture.h"

namespace brantle::hollisclient {
namespace {

CommandStruct CommandOf(const std::string& type) {
  CommandStruct c;
  c.CommandType = type;
  return c;
}

using ::testing::ElementsAre;

// Only the error is kept, so this is used only with codes that map to a failure.
common::Error Code(uint16_t code) { return ResultCodeToError(code).error(); }

// Answers each call with the next scripted status (success when the script runs out) and records
// the calls.
class FakeClient final : public HollisRpcInterface {
 public:
  // Fails the test if the notifier ever registers with handlers or a non-empty init context.
  common::Status Register(std::shared_ptr<CallbackHandlersImpl> handlers,
                          const std::string& initContext) override {
    calls.push_back("register");
    EXPECT_EQ(handlers, nullptr);
    EXPECT_EQ(initContext, "");
    return Next(registerResults);
  }
  void Unregister() override { calls.push_back("unregister"); }
  common::Status NotifyConfig(const std::string& target, const std::string& data,
                              const std::string& checksum, const std::string& ctx) override {
    calls.push_back("config:" + target);
    lastData = data;
    lastChecksum = checksum;
    lastContext = ctx;
    // Config and command notifications draw from the same notifyResults queue.
    return Next(notifyResults);
  }
  common::Status NotifyCommand(const CommandStruct& command) override {
    calls.push_back("command:" + command.CommandType);
    return Next(notifyResults);
  }

  std::deque<common::Status> registerResults;
  std::deque<common::Status> notifyResults;
  std::vector<std::string> calls;
  std::string lastData, lastChecksum, lastContext;

 private:
  static common::Status Next(std::deque<common::Status>& q) {
    if (q.empty()) return common::Status::Ok();
    common::Status s = q.front();
    q.pop_front();
    return s;
  }
};

class HubNotifierTest : public ::testing::Test {
 protected:
  FakeClient client_;
  // Declared after client_, so member initialization order hands the notifier an already
  // constructed fake.
  HubNotifier notifier_{client_};
  testing_support::LogCapture logs_;
};

TEST_F(HubNotifierTest, SendsTrimmedContentAndTheHashOfTheWhole) {
  // A first byte of 0xab and a last byte of 0x01 give "ab", then 60 zeros, then "01".
  std::string hash(32, '\0');
  hash[0] = '\xab';
  hash[31] = '\x01';
  notifier_.NotifyConfig("Ostrel", "  x \n", hash, false);
  EXPECT_EQ(client_.lastData, R"([{"Ostrel":"x"}])");
  EXPECT_EQ(client_.lastChecksum,
            R"([{"Ostrel":"ab00000000000000000000000000000000000000000000000000000000000001"}])");
  EXPECT_EQ(client_.lastContext, "");
  EXPECT_TRUE(
      logs_.Contains("BRX: Successfully sent config notification to hollis for component Ostrel."));
}

TEST_F(HubNotifierTest, XmlTravelsEscaped) {
  notifier_.NotifyConfig("Quillon", "<a x=\"1\">&amp;</a>", std::string(32, '\0'), false);
  EXPECT_EQ(client_.lastData, R"([{"Quillon":"\u003ca x=\"1\"\u003e\u0026amp;\u003c/a\u003e"}])");
  EXPECT_EQ(client_.lastChecksum, "[{\"Quillon\":\"" + std::string(64, '0') + "\"}]");
}

TEST_F(HubNotifierTest, NotConnectedRegistersAgainAndRetriesOnce) {
  // Both the first send and the retry fail. Registration succeeds from the empty queue and clears
  // the remembered error, so both failures are logged.
  client_.notifyResults = {Code(6), Code(6)};
  notifier_.NotifyConfig("Ostrel", "c", std::string(32, '\0'), false);
  EXPECT_THAT(client_.calls, ElementsAre("config:Ostrel", "register", "config:Ostrel"));
  EXPECT_EQ(logs_.Count("BRX: Error notifying hollis for component Ostrel on config change, err: "
                        "accErrorNotConnected"),
            2);
}

TEST_F(HubNotifierTest, RetryAfterNotConnectedCanSucceed) {
  // The error carries a cause, so it is never treated as repeated. The retry finds the queue empty
  // and succeeds.
  client_.notifyResults = {NotConnected(common::Error("broken pipe"))};
  notifier_.NotifyConfig("Ostrel", "c", std::string(32, '\0'), false);
  EXPECT_THAT(client_.calls, ElementsAre("config:Ostrel", "register", "config:Ostrel"));
  EXPECT_TRUE(logs_.Contains("err: accErrorNotConnected: broken pipe"));
  EXPECT_TRUE(logs_.Contains("BRX: Successfully sent config notification"));
}

TEST_F(HubNotifierTest, FailedReRegistrationIsLogged) {
  client_.notifyResults = {Code(6), Code(6)};
  // Registration fails and the remembered error survives, so the retry's identical not-connected
  // is suppressed.
  client_.registerResults = {NotConnected(common::Error("no socket"))};
  notifier_.NotifyConfig("Ostrel", "c", std::string(32, '\0'), false);
  EXPECT_TRUE(logs_.Contains("BRX: Error registering hollis."));
  // The second not-connected equals the remembered one: logged once.
  EXPECT_EQ(logs_.Count("on config change, err: accErrorNotConnected"), 1);
}

TEST_F(HubNotifierTest, ARunOfIdenticalFailuresIsLoggedOnce) {
  // The first Internal is logged and the second is suppressed. External differs, so it is logged.
  // None of these is not-connected, so no registration happens.
  client_.notifyResults = {Code(2), Code(2), Code(3)};
  for (int i = 0; i < 3; ++i) notifier_.NotifyConfig("Ostrel", "c", std::string(32, '\0'), false);
  EXPECT_EQ(logs_.Count("err: accErrorInternal"), 1);
  EXPECT_EQ(logs_.Count("err: accErrorExternal"), 1);
  EXPECT_THAT(client_.calls, ElementsAre("config:Ostrel", "config:Ostrel", "config:Ostrel"));
}

TEST_F(HubNotifierTest, SuccessForgetsTheRememberedError) {
  // The success in between clears the memory, so the second Internal is logged again.
  client_.notifyResults = {Code(2), common::Status::Ok(), Code(2)};
  for (int i = 0; i < 3; ++i) notifier_.NotifyConfig("Ostrel", "c", std::string(32, '\0'), false);
  EXPECT_EQ(logs_.Count("err: accErrorInternal"), 2);
}

TEST_F(HubNotifierTest, FreshErrorsAreNeverTheSame) {
  // Code 9 yields an error the notifier never counts as the same, so each occurrence is logged.
  client_.notifyResults = {Code(9), Code(9)};
  for (int i = 0; i < 2; ++i) notifier_.NotifyConfig("Ostrel", "c", std::string(32, '\0'), false);
  EXPECT_EQ(logs_.Count("unknown RPC error code: 9"), 2);
}

TEST_F(HubNotifierTest, CommandRetriesOnceWhenNotConnected) {
  // One not-connected failure, then the retry succeeds from the empty queue, and Ok is returned.
  client_.notifyResults = {Code(6)};
  EXPECT_TRUE(notifier_.NotifyCommand(false, CommandOf("scan")).ok());
  EXPECT_THAT(client_.calls, ElementsAre("command:scan", "register", "command:scan"));
  EXPECT_TRUE(
      logs_.Contains("BRX: Successfully sent command notification to hollis for component scan."));
}

TEST_F(HubNotifierTest, CommandFailures) {
  {
    // The retry fails too, and the returned error wraps that second failure.
    client_.notifyResults = {Code(6), Code(6)};
    common::Status s = notifier_.NotifyCommand(false, CommandOf("scan"));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "error notifying hollis for command scan: accErrorNotConnected");
    EXPECT_TRUE(s.error().Is(kAccErrorNotConnected));
  }
  {
    client_.notifyResults = {Code(4)};
    common::Status s = notifier_.NotifyCommand(false, CommandOf("kill"));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "error notifying hollis for command kill: accInvalidInput");
    EXPECT_TRUE(s.error().Is(kAccErrorInvalidInput));
  }
  {
    // With reRegister=true, registration runs first, and its failure returns before any notify
    // call.
    client_.registerResults = {Code(4)};
    common::Status s = notifier_.NotifyCommand(true, CommandOf("kill"));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "error registering hollis: accInvalidInput");
  }
}

TEST(TrimSpaceTest, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string in, out;
  };
  // Covers empty input, ASCII and multibyte spaces, a zero-width space that must stay, and invalid
  // bytes that count as content.
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  x \n", "x"},
      {"a b", "a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},      // U+00A0 and U+3000
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // U+200B is not white space
      {"\xff x \xff", "\xff x \xff"},      // invalid bytes are kept
      {"\xc2\x85y\xe2\x80\xa8", "y"},      // U+0085 and U+2028
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.out);
}

}  // namespace
}  // namespace brantle::hollisclient
