#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "skelmer/base/command_runner.h"
#include "skelmer/base/signaller.h"

namespace skelmer::testing {

// Answers commands from a list of canned outcomes, in order (the last one repeats), and records
// each command line.
class FakeCommandRunner final : public CommandRunner {
 public:
  CommandOutcome Run(const std::vector<std::string>& argv, bool captureOutput) override {
    calls.push_back(argv);
    if (handler) return handler(argv);
    if (outcomes.empty()) return {};
    CommandOutcome out = outcomes.front();
    if (outcomes.size() > 1) outcomes.erase(outcomes.begin());
    return out;
  }

  std::vector<CommandOutcome> outcomes;
  std::function<CommandOutcome(const std::vector<std::string>&)> handler;
  std::vector<std::vector<std::string>> calls;
};

// Records signals; a hook decides each result (0 by default).
class FakeSignaller final : public Signaller {
 public:
  int Send(pid_t pid, int sig) override {
    sent.emplace_back(pid, sig);
    return onSend ? onSend(pid, sig) : 0;
  }

  std::vector<std::pair<pid_t, int>> sent;
  std::function<int(pid_t, int)> onSend;
};

}  // namespace skelmer::testing
