#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <string>

#include "common/error.h"
#include "skelmer/base/logger.h"

namespace skelmer {

// An undo action; an error when it did not work.
using RollbackHandlerFunc = std::function<common::Status()>;

// Undo actions of the steps that changed the system, run newest first.
class RollbackStack {
 public:
  virtual ~RollbackStack() = default;
  virtual common::Status RegisterCallback(int attempts, const std::string& handlerName,
                                          RollbackHandlerFunc handlerFunc) = 0;
  // Runs every handler (each up to its attempts), empties the stack and returns how many failed.
  // A handler must not register another one.
  virtual int Rollback() = 0;
};

struct rollbackHandler {
  int attempts = 0;
  std::string handlerName;
  RollbackHandlerFunc handlerFunc;
};

class rollbackStack final : public RollbackStack {
 public:
  explicit rollbackStack(Logger& logger) : logger_(logger) {}

  common::Status RegisterCallback(int attempts, const std::string& handlerName,
                                  RollbackHandlerFunc handlerFunc) override;
  int Rollback() override;

 private:
  std::mutex lck_;
  Logger& logger_;
  std::list<rollbackHandler> stack_;  // newest at the front
};

}  // namespace skelmer
