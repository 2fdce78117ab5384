#!/usr/bin/env bash
# systemd accepts both units as the package installs them: no errors and no warnings (unknown
# keys, bad values, missing programs). The unpacked programs are put at their installed place in
# a private mount namespace, since systemd checks that each command exists.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

if [[ -z "${PACKAGE_TEST_INSIDE:-}" ]]; then
  command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed"
  [[ $(id -u) == 0 ]] || skip "needs root for its mount namespace"
  unshare --mount true 2>/dev/null || skip "no namespaces here"
  PACKAGE_TEST_INSIDE=1 exec unshare --mount "$0"
fi

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
dpkg-deb -x "$(current_deb)" "$tree"
mount --make-rprivate /
mount -t tmpfs tmpfs /opt
mkdir /opt/orvane
mount --bind "$tree/opt/orvane" /opt/orvane
units=("$tree/lib/systemd/system/hollis.service" "$tree/lib/systemd/system/brantle.service")
out=$(systemd-analyze verify "${units[@]}" 2>&1) || fail "systemd-analyze verify: $out"
[[ -z $out ]] || fail "systemd-analyze verify warns: $out"
echo "both units verified"
systemd-analyze security --offline=yes "${units[@]}" 2>/dev/null | grep "Overall exposure" || true
