#pragma once

#include <functional>
#include <vector>

namespace brantle::hub {

// Actions that run in reverse order of arrangement when the object goes away, on every way out
// of a scope.
class ExitActions final {
 public:
  ExitActions() = default;
  ExitActions(const ExitActions&) = delete;
  ExitActions& operator=(const ExitActions&) = delete;
  ~ExitActions() { RunAll(); }

  void Arrange(std::function<void()> action) { actions_.push_back(std::move(action)); }

  void RunAll() {
    while (!actions_.empty()) {
      auto action = std::move(actions_.back());
      actions_.pop_back();
      action();
    }
  }

 private:
  std::vector<std::function<void()>> actions_;
};

}  // namespace brantle::hub
