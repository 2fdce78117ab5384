#pragma once

#include <kj/async-unix.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "hollis/ingress/server_selector.h"

namespace hollis::ingress {

// Watches the folders of the server files with inotify on the event loop and re-reads the
// selector's files whenever one of them is created, written or renamed into place.
class ConfMonitor final {
 public:
  ConfMonitor(ServerSelector& selector, std::vector<std::string> files, kj::UnixEventPort& port)
      : selector_(selector), files_(std::move(files)), port_(port) {}
  ~ConfMonitor();

  // Loop thread. Watches, reads once, then keeps watching until destroyed.
  common::Status Start();

 private:
  kj::Promise<void> watch();
  bool drainEvents();

  ServerSelector& selector_;
  std::vector<std::string> files_;
  kj::UnixEventPort& port_;
  int fd_ = -1;
  std::vector<std::string> dirs_;
  kj::Own<kj::UnixEventPort::FdObserver> observer_;
  kj::Promise<void> task_ = nullptr;
};

}  // namespace hollis::ingress
