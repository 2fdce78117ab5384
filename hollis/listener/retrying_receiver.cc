/*
 * Keeps a listener accepting through temporary failures. IsTemporaryAcceptError treats OVERLOADED
 * exceptions, and any exception whose text contains the strerror text of one of five errno values,
 * as passing. accept() calls the inner listener and turns synchronous throws into failed promises.
 * On success it resets pause_. On a temporary error it grows pause_, logs, and calls itself again
 * after the timer delay. pause_ persists across calls, so a run of failures keeps backing off
 * until some accept succeeds.
 */
#include "hollis/listener/retrying_receiver.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

#include "common/log/logger.h"
#include "common/text/go_format.h"

namespace hollis::listener {
namespace {

constexpr kj::Duration kFirstPause = 5 * kj::MILLISECONDS;
constexpr kj::Duration kLongestPause = 1 * kj::SECONDS;

}  // namespace

bool IsTemporaryAcceptError(const kj::Exception& e) {
  if (e.getType() == kj::Exception::Type::OVERLOADED) return true;
  // KJ reports a failed accept with the C library's text of its errno.
  std::string_view text = e.getDescription().cStr();
  // The match is by substring, so it depends on the description containing the exact strerror text
  // for the errno.
  for (int err : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED}) {
    if (text.find(std::strerror(err)) != std::string_view::npos) return true;
  }
  return false;
}

RetryingConnectionReceiver::RetryingConnectionReceiver(kj::ConnectionReceiver& inner,
                                                       kj::Timer& timer, std::string label)
    : ReceiverDecorator(inner), timer_(timer), label_(std::move(label)) {}

kj::Promise<kj::Own<kj::AsyncIoStream>> RetryingConnectionReceiver::accept() {
  // KJ's listener may throw from accept() itself rather than fail the promise.
  return kj::evalNow([this]() { return inner_.accept(); })
      .then(
          [this](kj::Own<kj::AsyncIoStream> stream) -> kj::Promise<kj::Own<kj::AsyncIoStream>> {
            // A success resets the backoff, so the next failure waits kFirstPause again.
            pause_ = 0 * kj::MILLISECONDS;
            return kj::mv(stream);
          },
          [this](kj::Exception&& e) -> kj::Promise<kj::Own<kj::AsyncIoStream>> {
            if (!IsTemporaryAcceptError(e)) return kj::mv(e);
            // Successive failures wait 5, 10, 20 and so on up to 640 ms; the next doubling would
            // be 1280 ms, and min caps it at 1 s.
            pause_ =
                pause_ == 0 * kj::MILLISECONDS ? kFirstPause : kj::min(pause_ * 2, kLongestPause);
            common::log::Logf(
                "{}Accept error: {}; retrying in {}", label_, e.getDescription().cStr(),
                common::text::FormatDuration(std::chrono::nanoseconds(pause_ / kj::NANOSECONDS)));
            // Each retry returns a fresh accept() chain, so a later failure is classified and
            // delayed in the same way.
            return timer_.afterDelay(pause_).then([this]() { return accept(); });
          });
}

}  // namespace hollis::listener
