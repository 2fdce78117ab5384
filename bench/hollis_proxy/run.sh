#!/usr/bin/env bash
# ./dev bench calls this with the build folder. Needs root (network and mount namespaces) and nginx.
set -euo pipefail
build=$(cd "$1" && pwd)
ninja -C "$build" hollis_proxy_bench hollis bare_kj_server bare_kj_proxy >/dev/null
exec "$build/bench/hollis_proxy/hollis_proxy_bench" "$build"
