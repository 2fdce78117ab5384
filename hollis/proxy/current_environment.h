#pragma once

#include "hollis/ingress/server_selector.h"

namespace hollis::proxy {

// What components learn about the way to the platform (`getEnv`): the web proxy in use, its
// credentials, the host's region and its client ID. The server selector decides it.
using CurrentEnvironment = ingress::CurrentEnvironment;

}  // namespace hollis::proxy
