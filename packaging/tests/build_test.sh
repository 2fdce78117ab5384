#!/usr/bin/env bash
# Builds the package, and a newer one for the upgrade test, and checks what the package holds:
# the five programs in their release folders, the units, the settings file, the documentation,
# and the maintainer scripts with their modes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

rm -rf "$PACKAGE_TEST_DIR"
mkdir -p "$PACKAGE_TEST_DIR"
build() { "$here/../build_deb.sh" "$AGENT_BINARY_DIR" "$PACKAGE_TEST_DIR/$1" "$2" >/dev/null; }
build current "$AGENT_PACKAGE_VERSION" &
build newer "$AGENT_PACKAGE_VERSION+1"
wait $! || fail "building the package failed"
ln -s "$(cd "$PACKAGE_TEST_DIR" && echo current/*.deb)" "$(current_deb)"
ln -s "$(cd "$PACKAGE_TEST_DIR" && echo newer/*.deb)" "$(newer_deb)"

# "mode owner path" of every entry, as dpkg will install it.
contents=$(dpkg-deb -c "$(current_deb)" | awk '{print $1, $2, $6}')
controls=$(dpkg-deb --ctrl-tarfile "$(current_deb)" | tar -tvf - | awk '{print $1, $2, $6}')
expect() {
  grep -qxF -e "$2" <<<"$1" || fail "the package lacks \"$2\"; it holds:"$'\n'"$1"
}
v=$AGENT_PACKAGE_VERSION
for p in brantle hollis skelmer ferrow pingwell; do
  expect "$contents" "-rwxr-xr-x root/root ./opt/orvane/components/$p/$v/$p"
done
for f in lib/systemd/system/hollis.service lib/systemd/system/brantle.service \
  etc/default/orvane-agent usr/share/doc/orvane-agent/copyright \
  usr/share/doc/orvane-agent/changelog.gz usr/share/lintian/overrides/orvane-agent; do
  expect "$contents" "-rw-r--r-- root/root ./$f"
done
for f in postinst prerm postrm; do expect "$controls" "-rwxr-xr-x root/root ./$f"; done
for f in control conffiles md5sums; do expect "$controls" "-rw-r--r-- root/root ./$f"; done
# State never ships: the maintainer scripts make those folders and dpkg never owns them.
if grep -E '/common/|bootstrap' <<<"$contents"; then fail "the package ships state folders"; fi
[[ $(dpkg-deb -f "$(current_deb)" Version) == "$v" ]] || fail "wrong version"
echo "$(current_deb) holds:"
echo "$contents"
