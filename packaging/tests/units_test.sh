#!/usr/bin/env bash
# systemd accepts both units as the package installs them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
dpkg-deb -x "$(current_deb)" "$tree"
out=$(systemd-analyze verify --root="$tree" "$tree/lib/systemd/system/hollis.service" \
  "$tree/lib/systemd/system/brantle.service" 2>&1) || fail "systemd-analyze verify: $out"
[[ -z $out ]] || fail "systemd-analyze verify warns: $out"
echo "both units verified"
