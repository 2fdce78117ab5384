#!/usr/bin/env bash
# sandbox.sh ROOT WRITABLE COMMAND...: runs COMMAND chrooted into ROOT with what hollis's unit
# asks of systemd, as far as it can be had without it: the tree read-only but WRITABLE,
# a private /tmp, no new privileges and no capabilities. Ends up as COMMAND (same PID).
set -euo pipefail
if [[ -z ${SANDBOX_MOUNTS:-} ]]; then
  SANDBOX_MOUNTS=1 exec unshare --mount --propagation private "$0" "$@"
fi
root=$1 writable=$2
shift 2
mount --bind "$root$writable" "$root$writable"
mount -o remount,bind,ro "$root"
mount -o remount,bind,ro "$root/run"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
exec chroot "$root" setpriv --no-new-privs --bounding-set=-all --inh-caps=-all "$@"
