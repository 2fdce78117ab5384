/*
 * Out-of-line constructor and destructor, compiled where WorkerExecutor is complete for the
 * unique_ptr.
 */
#include "hollis/server/session.h"

#include "hollis/server/worker_executor.h"

namespace hollis::server {

Session::Session() = default;
Session::~Session() = default;

}  // namespace hollis::server
