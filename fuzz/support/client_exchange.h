#pragma once

#include <kj/async-io.h>
#include <kj/timer.h>

namespace fuzz {

// Plays a client on `client`: sends `bytes`, ends its writing and reads whatever comes back until
// the server closes its side. Aborts, a fault for the fuzzer, when that takes more than 10 s.
void PlayClient(kj::AsyncIoStream& client, kj::ArrayPtr<const kj::byte> bytes, kj::Timer& timer,
                kj::WaitScope& waitScope);

}  // namespace fuzz
