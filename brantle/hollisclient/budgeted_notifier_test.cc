#include "brantle/hollisclient/budgeted_notifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fake_clock.h"
#include "testing/log_capture.h"

namespace brantle::hollisclient {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Records the notifications it passes on; each takes `cost` on the fake clock, as a hub that
// answers only at the call's deadline would.
class SlowNotifier final : public HollisNotifier {
 public:
  explicit SlowNotifier(testing_support::FakeClock& clock) : clock_(clock) {}
  void NotifyConfig(const std::string& componentName, const std::string& content,
                    const std::string&, bool) override {
    clock_.Advance(cost);
    sent.push_back("config:" + componentName + "=" + content);
  }
  common::Status NotifyCommand(bool, const CommandStruct& command) override {
    clock_.Advance(cost);
    sent.push_back("command:" + command.InvocationId);
    return common::Status::Ok();
  }

  std::chrono::nanoseconds cost = 20s;
  std::vector<std::string> sent;

 private:
  testing_support::FakeClock& clock_;
};

CommandStruct Command(const std::string& invocation) {
  CommandStruct command;
  command.CommandType = "scan";
  command.InvocationId = invocation;
  return command;
}

class BudgetedNotifierTest : public ::testing::Test {
 protected:
  testing_support::FakeClock clock_;
  SlowNotifier inner_{clock_};
  BudgetedNotifier notifier_{inner_, clock_, 30s};
  testing_support::LogCapture logs_;
};

// A configuration check notifies every managed component: behind a hub that answers slowly, the
// pass stops notifying once its budget is spent, and the rest follow on later passes.
TEST_F(BudgetedNotifierTest, APassStopsAtItsBudgetAndLaterPassesSendTheRest) {
  notifier_.BeginPass();
  for (const char* component : {"a", "b", "c", "d", "e"}) {
    notifier_.NotifyConfig(component, "1", "h", false);
  }
  // Two started within the 30 s budget (0 s and 20 s); the others are kept.
  EXPECT_THAT(inner_.sent, ElementsAre("config:a=1", "config:b=1"));
  EXPECT_EQ(notifier_.kept(), 3u);
  EXPECT_TRUE(logs_.Contains(
      "BRX: Notification budget of this pass spent; the configuration of component c is kept"));

  // A newer configuration replaces a kept one; a command waits its turn too.
  notifier_.NotifyConfig("d", "2", "h", false);
  EXPECT_TRUE(notifier_.NotifyCommand(false, Command("inv-1")).ok());
  EXPECT_EQ(notifier_.kept(), 4u);

  inner_.sent.clear();
  notifier_.BeginPass();
  EXPECT_THAT(inner_.sent, ElementsAre("command:inv-1", "config:c=1"));
  EXPECT_TRUE(logs_.Contains(
      "BRX: The notification budget of this pass is spent; 0 commands and 2 configurations are "
      "kept for the next pass"));
  inner_.sent.clear();
  notifier_.BeginPass();
  EXPECT_THAT(inner_.sent, ElementsAre("config:d=2", "config:e=1"));
  EXPECT_EQ(notifier_.kept(), 0u);
}

TEST_F(BudgetedNotifierTest, CommandsKeepTheirOrder) {
  notifier_.BeginPass();
  inner_.cost = 40s;
  EXPECT_TRUE(notifier_.NotifyCommand(false, Command("inv-1")).ok());
  EXPECT_TRUE(notifier_.NotifyCommand(false, Command("inv-2")).ok());
  EXPECT_TRUE(logs_.Contains(
      "BRX: Notification budget of this pass spent; command scan with invocationId inv-2 is kept"));
  inner_.cost = 1s;
  notifier_.BeginPass();
  // Kept first, then the new one: none overtakes another.
  EXPECT_TRUE(notifier_.NotifyCommand(false, Command("inv-3")).ok());
  EXPECT_THAT(inner_.sent, ElementsAre("command:inv-1", "command:inv-2", "command:inv-3"));
}

TEST_F(BudgetedNotifierTest, WithoutPassesEverythingGoesStraightThrough) {
  inner_.cost = 1h;
  for (const char* component : {"a", "b"}) notifier_.NotifyConfig(component, "1", "h", false);
  EXPECT_THAT(inner_.sent, ElementsAre("config:a=1", "config:b=1"));
}

}  // namespace
}  // namespace brantle::hollisclient
