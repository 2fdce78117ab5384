/*
 * Delivers signals with kill(2), turning a failure into its errno value.
 */
#include "skelmer/base/signaller.h"

#include <signal.h>

#include <cerrno>

namespace skelmer {

int RealSignaller::Send(pid_t pid, int sig) { return ::kill(pid, sig) == 0 ? 0 : errno; }

}  // namespace skelmer
