#pragma once

#include <kj/async-io.h>

namespace hollis::ingress {

// `stream`, whose reads first give `prefix`: bytes already read off it (e.g. along with a proxy's
// answer) that belong to what follows. Writes and socket calls go straight to `stream`.
kj::Own<kj::AsyncIoStream> WithReadPrefix(kj::Own<kj::AsyncIoStream> stream,
                                          kj::Array<kj::byte> prefix);

}  // namespace hollis::ingress
