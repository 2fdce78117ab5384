/*
 * Reads a request body into one string under a byte limit, a budget shared with other reads and a
 * deadline. A heap Reader holds the state and is attached to the returned promise, so the lambdas'
 * references stay valid and unkept bytes return to the budget.
 */
#include "hollis/proxy/whole_body.h"

#include <algorithm>

namespace hollis::proxy {
namespace {

constexpr size_t kChunk = 64 * 1024;

struct Reader {
  Reader(kj::AsyncInputStream& in, uint64_t limit, BodyBudget& budget)
      : in(in), limit(limit), budget(budget) {}
  kj::AsyncInputStream& in;
  uint64_t limit;
  BodyBudget& budget;
  ~Reader() {
    // Runs when the promise finishes or is dropped; only a kRead result handed to the caller keeps
    // its bytes taken.
    if (!handedOver) budget.Give(taken);
  }
  WholeBody out;
  uint64_t taken = 0;
  bool handedOver = false;  // the bytes read now belong to the caller, budget and all
};

kj::Promise<void> ReadMore(Reader& r) {
  const size_t have = r.out.bytes.size();
  // One byte past the limit is enough to know the body is too large.
  const size_t room = static_cast<size_t>(std::min<uint64_t>(kChunk, r.limit + 1 - have));
  r.out.bytes.resize(have + room);
  return r.in.tryRead(r.out.bytes.data() + have, 1, room).then([&r, have](size_t n) {
    r.out.bytes.resize(have + n);
    if (n == 0) return kj::Promise<void>(kj::READY_NOW);
    if (r.out.bytes.size() > r.limit) {
      r.out.outcome = WholeBody::Outcome::kTooLarge;
      return kj::Promise<void>(kj::READY_NOW);
    }
    // The limit is checked first, so an oversized chunk is never taken; a refused Take leaves
    // `taken` unchanged.
    if (!r.budget.Take(n)) {
      r.out.outcome = WholeBody::Outcome::kOverBudget;
      return kj::Promise<void>(kj::READY_NOW);
    }
    r.taken += n;
    return ReadMore(r);
  });
}

}  // namespace

kj::Promise<WholeBody> ReadWholeBody(kj::AsyncInputStream& body, uint64_t limit, BodyBudget& budget,
                                     kj::Timer& timer, kj::Duration deadline) {
  auto reader = kj::heap<Reader>(body, limit, budget);
  Reader& r = *reader;
  KJ_IF_MAYBE (length, body.tryGetLength()) {
    if (*length <= limit) r.out.bytes.reserve(static_cast<size_t>(*length));
  }
  auto late = timer.afterDelay(deadline).then([&r]() {
    r.out.outcome = WholeBody::Outcome::kUnreadable;
    r.out.error = "the request body did not arrive in time";
  });
  return ReadMore(r)
      .exclusiveJoin(kj::mv(late))
      .catch_([&r](kj::Exception&& e) {
        r.out.outcome = WholeBody::Outcome::kUnreadable;
        r.out.error = e.getDescription().cStr();
      })
      .then([&r]() {
        // Here `taken` equals bytes.size(), the amount the caller is told to give back.
        if (r.out.outcome == WholeBody::Outcome::kRead) {
          r.handedOver = true;
        } else {
          r.out.bytes = std::string();
        }
        return kj::mv(r.out);
      })
      .attach(kj::mv(reader));
}

}  // namespace hollis::proxy
