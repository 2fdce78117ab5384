#pragma once

#include <sys/types.h>

namespace skelmer {

// Sends signals to other processes; a seam so that tests never signal real ones.
class Signaller {
 public:
  virtual ~Signaller() = default;
  // 0 on success, otherwise the errno value (ESRCH, EPERM, ...).
  virtual int Send(pid_t pid, int sig) = 0;
};

class RealSignaller final : public Signaller {
 public:
  int Send(pid_t pid, int sig) override;
};

}  // namespace skelmer
