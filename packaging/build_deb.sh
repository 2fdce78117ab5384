#!/usr/bin/env bash
# Builds the agent's Debian package from a build folder:
#   build_deb.sh BUILD_DIR OUT_DIR VERSION
# Prints the path of the .deb. The five programs go to <base>/components/<program>/<VERSION>/,
# the units to /lib/systemd/system, the documentation to /usr/share/doc/orvane-agent.
set -euo pipefail

build=$(realpath "$1")
out=$(realpath -m "$2")
version=$3
here=$(cd "$(dirname "$0")" && pwd)
source=$(dirname "$here")

readonly package=orvane-agent
readonly base=/opt/orvane
readonly programs=(brantle hollis skelmer ferrow pingwell)

arch=$(dpkg --print-architecture)
# The package's date is the sources' (reproducible), or now outside a git clone.
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$source" log -1 --format=%ct 2>/dev/null || date +%s)}
export SOURCE_DATE_EPOCH=$epoch

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
doc=$root/usr/share/doc/$package

# fill TEMPLATE > FILE, replacing the @NAME@ placeholders the templates use.
fill() {
  sed -e "s|@BASE@|$base|g" -e "s|@RELEASE@|$version|g" -e "s|@VERSION@|$version|g" \
    -e "s|@ARCH@|$arch|g" -e "s|@DATE@|$(date -R -u -d "@$epoch")|g" \
    -e "s|@INSTALLED_SIZE@|${installed_size:-}|g" -e "s#@DEPENDS@#${depends:-}#g" "$1"
}

install_programs() {
  for p in "${programs[@]}"; do
    local release=$root$base/components/$p/$version
    install -d -m 0755 "$release"
    install -m 0755 "$build/$p/$p" "$release/$p"
    # Line tables stay in the build folder; the package carries what runs.
    strip --strip-unneeded --remove-section=.comment --remove-section=.note "$release/$p"
  done
}

install_units() {
  install -d -m 0755 "$root/lib/systemd/system" "$root/etc/default"
  for unit in hollis brantle; do
    fill "$here/systemd/$unit.service.in" >"$root/lib/systemd/system/$unit.service"
    chmod 0644 "$root/lib/systemd/system/$unit.service"
  done
  fill "$here/debian/default" >"$root/etc/default/$package"
  chmod 0644 "$root/etc/default/$package"
}

install_docs() {
  install -d -m 0755 "$doc" "$root/usr/share/lintian/overrides"
  install -m 0644 "$source/README.md" "$doc/README.md"
  for p in hollis skelmer ferrow pingwell; do
    install -m 0644 "$source/$p/README.md" "$doc/$p.md"
  done
  for p in ferrow pingwell; do
    "$build/$p/$p" -h >"$doc/$p.help.txt" 2>&1 || true
    chmod 0644 "$doc/$p.help.txt"
  done
  # Larger texts compressed, as Debian's tools do; the copyright stays plain.
  find "$doc" -type f -size +4k -exec gzip -9n {} +
  install -m 0644 "$here/debian/copyright" "$doc/copyright"
  fill "$here/debian/changelog.in" | gzip -9n >"$doc/changelog.gz"
  chmod 0644 "$doc/changelog.gz"
  install -m 0644 "$here/debian/lintian-overrides" "$root/usr/share/lintian/overrides/$package"
}

# The shared libraries the programs link against, as package dependencies.
shlib_depends() {
  mkdir -p "$work/debian"
  printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$package" "$package" \
    >"$work/debian/control"
  local binaries=()
  for p in "${programs[@]}"; do binaries+=("root$base/components/$p/$version/$p"); done
  (cd "$work" && dpkg-shlibdeps -O "${binaries[@]}" 2>/dev/null) | sed -n 's/^shlibs:Depends=//p'
}

write_control() {
  local control=$root/DEBIAN
  install -d -m 0755 "$control"
  depends="$(shlib_depends), init-system-helpers (>= 1.54~)"
  installed_size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
  fill "$here/debian/control.in" >"$control/control"
  for script in postinst prerm postrm; do
    fill "$here/debian/$script" >"$control/$script"
    chmod 0755 "$control/$script"
  done
  install -m 0644 "$here/debian/conffiles" "$control/conffiles"
  (cd "$root" && find . -path ./DEBIAN -prune -o -path ./etc -prune -o -type f -printf '%P\0' |
    sort -z | xargs -0 md5sum) >"$control/md5sums"
  chmod 0644 "$control/md5sums"
}

install_programs
install_units
install_docs
write_control
find "$root" -exec touch --no-dereference -d "@$epoch" {} +
mkdir -p "$out"
deb=$out/${package}_${version}_$arch.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
