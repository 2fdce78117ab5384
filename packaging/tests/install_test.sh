#!/usr/bin/env bash
# Installs the package into a disposable copy of this machine (an overlay over / in private mount
# and network namespaces, so dpkg and the maintainer scripts run unchanged), provisions the host
# with ferrow from the platform simulator, checks it with pingwell, starts hollis and brantle as
# their units do, runs one signed script from the platform to its reported result, upgrades to a
# newer package, removes and purges, and checks what each step leaves behind.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

if [[ -z "${PACKAGE_TEST_INSIDE:-}" ]]; then
  [[ -x $AGENT_BINARY_DIR/tools/platform_sim/platform_sim ]] || skip "no platform simulator built"
  [[ $(id -u) == 0 ]] || skip "needs root for its namespaces"
  unshare --mount --net true 2>/dev/null || skip "no namespaces here"
  PACKAGE_TEST_INSIDE=1 exec unshare --mount --net "$0"
fi

readonly client_id=0123456789abcdef0123456789abcdef
readonly domain=orvane.example
readonly deploy_secret=package-install-secret
readonly base=/opt/orvane
readonly bootstrap=$base/components/bootstrap/common
readonly version=$AGENT_PACKAGE_VERSION
readonly newer=$AGENT_PACKAGE_VERSION+1
readonly hosts=(us1.api.$domain us.deployment.$domain us.bootstrap.$domain us.api.$domain
  us.storage.$domain us.$domain)

pids=()
scratch=$(mktemp -d /tmp/package-install.XXXXXX)
cleanup() {
  for pid in "${pids[@]}"; do
    kill -KILL "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  done
  umount -R -l "$scratch" 2>/dev/null || true
  rmdir "$scratch"
}
trap cleanup EXIT

# The disposable root: every change lands in a tmpfs that goes with this namespace.
make_root() {
  mount --make-rprivate /
  ip link set lo up
  mount -t tmpfs -o mode=0700 tmpfs "$scratch"
  mkdir "$scratch"/{upper,work,root,sim}
  root=$scratch/root
  mount -t overlay overlay -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" "$root" ||
    skip "no overlay over / here"
  mount --rbind /dev "$root/dev"
  mount --rbind /proc "$root/proc"
  mount --rbind /sys "$root/sys"
  mount -t tmpfs -o mode=0755 tmpfs "$root/run"
  mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
  printf '127.0.0.1 localhost\n' >"$root/etc/hosts"
  for h in "${hosts[@]}"; do printf '127.0.0.1 %s\n' "$h" >>"$root/etc/hosts"; done
  cp "$(current_deb)" "$root/tmp/current.deb"
  cp "$(newer_deb)" "$root/tmp/newer.deb"
}

readonly path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
in_root() { chroot "$root" env PATH="$path" "$@"; }
dpkg_in_root() {
  in_root env DEBIAN_FRONTEND=noninteractive dpkg "$@" >"$scratch/dpkg.out" 2>&1 ||
    fail "dpkg $*: $(cat "$scratch/dpkg.out")"
}

start_simulator() {
  local args=(serve --state "$scratch/sim" --listen 127.0.0.1:443 --admin 127.0.0.1:0
    --client-id "$client_id" --host-creds "$root$bootstrap" --ping-listen 127.0.0.1:8443
    --deploy-token "$deploy_secret")
  for h in "${hosts[@]}"; do args+=(--host "$h"); done
  "$AGENT_BINARY_DIR/tools/platform_sim/platform_sim" "${args[@]}" >"$scratch/sim.log" 2>&1 &
  pids+=($!)
  wait_for "the simulator's ports" 30 test -s "$scratch/sim/ports.json"
  admin=http://127.0.0.1:$(json_get "$(cat "$scratch/sim/ports.json")" '["admin"]')
  cp "$scratch/sim/ca.crt" "$root/etc/ssl/certs/ca-certificates.crt"
}

# What an operator does after installing: provision with ferrow, tell the services the host's
# identity, check with pingwell (as the README describes).
provision() {
  local ferrow=$base/components/ferrow/$version/ferrow
  in_root "$ferrow" -token "us1:$deploy_secret" -filepath "$bootstrap/ssl" \
    >"$scratch/ferrow.out" 2>&1 ||
    fail "ferrow: $(cat "$scratch/ferrow.out")"
  in_root cp "$bootstrap/ssl/config.json" "$base/components/vantor_agent/common/config.json"
  printf '{"Client-ID":"%s"}\n' "$client_id" >"$root$bootstrap/bootstrap.cfg"
  printf '{"URL":"","ServerType":"","Region":"us1"}\n' \
    >"$root$bootstrap/last_successful_heartbeat_info.json"
  sed -i "s/^#BOOTSTRAP_CLIENT_ID=.*/BOOTSTRAP_CLIENT_ID=$client_id/" \
    "$root/etc/default/orvane-agent"
  in_root "$base/components/pingwell/$version/pingwell" -filepath "$bootstrap/ssl" \
    >"$scratch/pingwell.out" 2>&1 || fail "pingwell: $(cat "$scratch/pingwell.out")"
  grep -q "All Connectivity Tests Passed" "$scratch/pingwell.out" || fail "pingwell did not pass"
}

unit_value() { sed -n "s/^$2=//p" "$root/lib/systemd/system/$1.service"; }

# Starts a unit's program the way systemd would: its environment file and variables, umask,
# working directory and command, as root. `$@` enters the root (plain chroot, or the sandbox). Sets
# started_pid.
start_as_unit() {
  local unit=$1
  shift
  local command folder env_file mask env=()
  command=$(unit_value "$unit" ExecStart)
  folder=$(unit_value "$unit" WorkingDirectory)
  env_file=$(unit_value "$unit" EnvironmentFile)
  mask=$(unit_value "$unit" UMask)
  mapfile -t env < <(unit_value "$unit" Environment)
  "$@" env -i PATH="$path" "${env[@]}" \
    /bin/sh -c 'set -a; [ -r "$1" ] && . "$1"; set +a; umask "$2"; cd "$3" && exec "$4"' \
    sh "${env_file#-}" "${mask:-0022}" "$folder" "$command" >"$scratch/$unit.out" 2>&1 &
  started_pid=$!
  pids+=("$started_pid")
}

run_services_and_one_command() {
  local hollis_log=$root$base/components/hollis/common/hollis.log
  start_as_unit hollis "$here/sandbox.sh" "$root" "$(unit_value hollis ReadWritePaths)"
  local hollis_pid=$started_pid
  wait_for "hollis to start" 30 grep -qs "hollis started." "$hollis_log"
  start_as_unit brantle chroot "$root"
  local brantle_pid=$started_pid
  wait_for "brantle to register with hollis" 30 \
    grep -qsE "Registered component: ?brantle" "$hollis_log"

  local script='{"commands":[{"execute":"echo installed from the package"}]}'
  local command
  command=$(python3 -c 'import json,sys; print(json.dumps({"invocationID":"inv-package",
    "destination":"script-results","command":{"cmdType":"run-script",
    "invocationType":"<platform>-script","commandData":[sys.argv[1]],
    "parameters":{"timeoutSeconds":30}}}))' "$script")
  curl -sf -X POST --data-binary "$command" "$admin/admin/commands" >/dev/null
  # The broker waits a random delay of up to 29 s before its first poll.
  wait_for "the command's COMPLETED report" 90 completed inv-package
  local message
  message=$(curl -sf "$admin/admin/status-reports" | python3 -c 'import json,sys
print([r["body"]["message"] for r in json.load(sys.stdin)
       if r["invocationId"] == "inv-package" and r["body"]["status"] == "COMPLETED"][0])')
  [[ $message == success ]] || fail "the command ended with: $message"

  kill -TERM "$brantle_pid"
  wait_for "brantle to stop on SIGTERM" "$(seconds "$(unit_value brantle TimeoutStopSec)")" \
    gone "$brantle_pid"
  wait "$brantle_pid" || fail "brantle ended with status $?: $(cat "$scratch/brantle.out")"
  grep -qE "Unregistered component: ?brantle" "$hollis_log" || fail "brantle did not unregister"
  kill -TERM "$hollis_pid"
  wait_for "hollis to stop on SIGTERM" "$(seconds "$(unit_value hollis TimeoutStopSec)")" \
    gone "$hollis_pid"
}

completed() {
  curl -sf "$admin/admin/status-reports" | python3 -c 'import json,sys
sys.exit(not any(r["invocationId"] == sys.argv[1] and r["body"].get("status") == "COMPLETED"
                 for r in json.load(sys.stdin) if isinstance(r.get("body"), dict)))' "$1"
}
gone() { ! kill -0 "$1" 2>/dev/null || [[ $(ps -o stat= -p "$1") == Z* ]]; }
seconds() { echo "${1%s}"; }

# Checksums of what the operator put in place; no package step may change them.
operator_files=("$bootstrap/bootstrap.cfg" "$bootstrap/last_successful_heartbeat_info.json"
  "$bootstrap/ssl/client.crt" "$bootstrap/ssl/client.key" "$bootstrap/ssl/cafile.pem"
  "$base/components/vantor_agent/common/config.json" /etc/default/orvane-agent)
operator_sums() { (cd "$root" && md5sum "${operator_files[@]#/}"); }

check_installed() {
  local release=$1
  for p in brantle hollis skelmer ferrow pingwell; do
    expect_mode 755 "$root$base/components/$p/$release/$p"
  done
  for folder in bootstrap/common bootstrap/common/ssl hollis/common brantle/common \
    vantor_agent/common; do
    expect_mode 700 "$root$base/components/$folder"
  done
  expect_mode 644 "$root/lib/systemd/system/hollis.service"
  expect_mode 644 "$root/etc/default/orvane-agent"
  grep -q "^ExecStart=$base/components/brantle/$release/brantle$" \
    "$root/lib/systemd/system/brantle.service" || fail "brantle.service runs another release"
  [[ -L $root/etc/systemd/system/multi-user.target.wants/hollis.service ]] ||
    fail "hollis.service is not enabled"
  [[ -L $root/etc/systemd/system/multi-user.target.wants/brantle.service ]] ||
    fail "brantle.service is not enabled"
}

upgrade() {
  local before
  before=$(operator_sums)
  dpkg_in_root -i /tmp/newer.deb
  check_installed "$newer"
  for p in brantle hollis skelmer ferrow pingwell; do
    [[ ! -e $root$base/components/$p/$version ]] || fail "the old release of $p is left"
  done
  [[ $(operator_sums) == "$before" ]] || fail "the upgrade changed the operator's files"
}

remove_and_purge() {
  local before
  before=$(operator_sums)
  dpkg_in_root -r orvane-agent
  for p in brantle hollis skelmer ferrow pingwell; do
    [[ ! -e $root$base/components/$p/$newer ]] || fail "$p is left after remove"
  done
  [[ ! -e $root/lib/systemd/system/hollis.service ]] || fail "hollis.service is left after remove"
  [[ $(operator_sums) == "$before" ]] || fail "remove changed or removed the operator's files"
  [[ -s $root$base/components/hollis/common/hollis.log ]] || fail "remove took hollis's log"

  dpkg_in_root -P orvane-agent
  [[ ! -e $root$base ]] || fail "purge left: $(cd "$root" && find "${base#/}")"
  [[ ! -e $root/etc/default/orvane-agent ]] || fail "purge left /etc/default/orvane-agent"
  local left
  left=$(leftovers)
  [[ -z $left ]] || fail "purge left behind:"$'\n'"$left"
}

# What the whole run added to the machine outside dpkg's own records and the two files this test
# wrote: every file in the overlay's upper layer, and every folder that the machine did not have.
leftovers() {
  (cd "$scratch/upper" && find . -mindepth 1 -printf '%P\n') | while read -r path; do
    case $path in
      var/lib/dpkg | var/lib/dpkg/* | var/log | var/log/dpkg.log | etc/hosts) continue ;;
      etc/ssl/certs/ca-certificates.crt | var/lib/systemd/deb-systemd-helper-*) continue ;;
    esac
    if [[ -d $scratch/upper/$path ]]; then
      [[ -d /$path ]] || echo "$path/"
    else
      echo "$path"
    fi
  done
}

say "a disposable root"
make_root
say "install $(basename "$(readlink -f "$(current_deb)")")"
dpkg_in_root -i /tmp/current.deb
check_installed "$version"
say "the platform simulator; provision with ferrow, check with pingwell"
start_simulator
provision
say "hollis and brantle as their units start them; one script command"
run_services_and_one_command
say "upgrade to $newer"
upgrade
say "remove, then purge"
remove_and_purge
say "passed"
