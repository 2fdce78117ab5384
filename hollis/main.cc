#include <csignal>

#include "hollis/service/service.h"

int main() {
  // A component that hangs up mid-answer must not end the service.
  std::signal(SIGPIPE, SIG_IGN);
  return hollis::service::Run();
}
