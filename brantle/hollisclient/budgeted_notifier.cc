/*
 * Wraps another notifier with a time budget that starts at each BeginPass: a notification only
 * starts while the budget lasts, and later ones are queued. Commands queue in arrival order in a
 * deque, configurations in a map keyed by component, so a newer one replaces a queued one.
 * BeginPass first drains the queue, commands before configurations, and stops again once the
 * budget runs out.
 */
#include "brantle/hollisclient/budgeted_notifier.h"

#include "common/log/log_value.h"
#include "common/log/logger.h"

namespace brantle::hollisclient {

BudgetedNotifier::BudgetedNotifier(HollisNotifier& inner, common::Clock& clock,
                                   std::chrono::nanoseconds budget)
    : inner_(inner), clock_(clock), budget_(budget) {}

bool BudgetedNotifier::budgetSpent() const {
  // Before any BeginPass there is no pass start, so nothing is held back; with a 30 s budget and
  // 20 s calls, calls starting at 0 s and 20 s go out and one starting at 40 s is kept.
  return passStart_ && clock_.SteadyNow() - *passStart_ >= budget_;
}

void BudgetedNotifier::BeginPass() {
  passStart_ = clock_.SteadyNow();
  sendKept();
}

void BudgetedNotifier::sendKept() {
  while (!commands_.empty() && !budgetSpent()) {
    CommandStruct command = std::move(commands_.front());
    commands_.pop_front();
    // A kept command that fails here is only logged and is not queued again, since its caller was
    // already told it succeeded.
    if (auto sent = inner_.NotifyCommand(false, command); !sent.ok()) {
      common::log::Logf("BRX: Unable to send kept command {} to hollis: {}",
                        common::log::LogValue(command.CommandType), sent.error().message());
    }
  }
  while (!configs_.empty() && !budgetSpent()) {
    auto node = configs_.extract(configs_.begin());
    inner_.NotifyConfig(node.key(), node.mapped().content, node.mapped().hash, false);
  }
  if (kept() > 0) {
    common::log::Logf(
        "BRX: The notification budget of this pass is spent; {} commands and {} configurations "
        "are kept for the next pass",
        commands_.size(), configs_.size());
  }
}

void BudgetedNotifier::NotifyConfig(const std::string& componentName, const std::string& content,
                                    const std::string& hash, bool reRegister) {
  if (budgetSpent()) {
    configs_.insert_or_assign(componentName, Config{content, hash});
    common::log::Logf(
        "BRX: Notification budget of this pass spent; the configuration of component {} is kept "
        "for a later pass",
        common::log::LogValue(componentName));
    return;
  }
  configs_.erase(componentName);  // this one is newer
  inner_.NotifyConfig(componentName, content, hash, reRegister);
}

common::Status BudgetedNotifier::NotifyCommand(bool reRegister, const CommandStruct& command) {
  // Commands go out in the order they came: none overtakes one kept back.
  if (budgetSpent() || !commands_.empty()) {
    commands_.push_back(command);
    common::log::Logf(
        "BRX: Notification budget of this pass spent; command {} with invocationId {} is kept for "
        "a later pass",
        common::log::LogValue(command.CommandType), common::log::LogValue(command.InvocationId));
    return common::Status::Ok();
  }
  return inner_.NotifyCommand(reRegister, command);
}

}  // namespace brantle::hollisclient
