#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "brantle/beacon/hollis_notifier.h"
#include "common/clock.h"

namespace brantle::hollisclient {

// What the notifications of one beacon pass may cost together. One notification can take a call's
// deadline twice over (deadline, register again, deadline); a configuration check notifies every
// managed component in turn. Past the budget, notifications are kept (in order, commands before
// configurations) and go out first on the next passes, so that one slow component cannot stop the
// broker from fetching work.
inline constexpr std::chrono::seconds kNotificationBudgetPerPass{30};

// The beacon loop's notifier with a time budget per pass. A notification that starts within the
// budget runs to its end, so a pass spends at most the budget plus one notification. Kept
// configurations are kept per component: a newer one replaces one not yet sent, as only the newest
// matters to the component. Beacon loop thread only.
class BudgetedNotifier final : public HollisNotifier {
 public:
  BudgetedNotifier(HollisNotifier& inner, common::Clock& clock,
                   std::chrono::nanoseconds budget = kNotificationBudgetPerPass);

  void NotifyConfig(const std::string& componentName, const std::string& content,
                    const std::string& hash, bool reRegister) override;
  // A command kept for a later pass counts as handed over: it is logged and sent later.
  common::Status NotifyCommand(bool reRegister, const CommandStruct& command) override;
  void BeginPass() override;

  std::size_t kept() const { return commands_.size() + configs_.size(); }

 private:
  struct Config {
    std::string content;
    std::string hash;
  };

  bool budgetSpent() const;
  // Sends what was kept, oldest first, while the budget lasts.
  void sendKept();

  HollisNotifier& inner_;
  common::Clock& clock_;
  std::chrono::nanoseconds budget_;
  std::optional<std::chrono::steady_clock::time_point> passStart_;
  std::deque<CommandStruct> commands_;
  std::map<std::string, Config> configs_;
};

}  // namespace brantle::hollisclient
