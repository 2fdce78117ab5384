#pragma once

#include <kj/async-io.h>

namespace hollis::listener {

// A listener that adds behaviour to another one's accept(): the port, the socket options and the
// socket name stay the inner listener's.
class ReceiverDecorator : public kj::ConnectionReceiver {
 public:
  explicit ReceiverDecorator(kj::ConnectionReceiver& inner) : inner_(inner) {}

  uint getPort() override { return inner_.getPort(); }
  void getsockopt(int level, int option, void* value, uint* length) override {
    inner_.getsockopt(level, option, value, length);
  }
  void setsockopt(int level, int option, const void* value, uint length) override {
    inner_.setsockopt(level, option, value, length);
  }
  void getsockname(struct sockaddr* addr, uint* length) override {
    inner_.getsockname(addr, length);
  }

 protected:
  kj::ConnectionReceiver& inner_;
};

}  // namespace hollis::listener
