#!/usr/bin/env bash
# reportMetric and beacon calls per second through hollis against a bare Cap'n Proto server that
# answers the same methods on the same kind of socket, 1 and 16 calls in flight.
set -euo pipefail
build=${1:?build folder}
ninja -C "$build" hollis_rpc_bench >/dev/null
"$build/bench/hollis_rpc/hollis_rpc_bench" "${@:2}"
