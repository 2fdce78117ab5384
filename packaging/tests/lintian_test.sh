#!/usr/bin/env bash
# The package passes lintian without errors or warnings; the overrides it ships (shown with their
# reasons) are the only exceptions.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

command -v lintian >/dev/null || skip "lintian is not installed (./dev setup installs it)"
# Overridden tags count for --fail-on when they are shown, so the verdict is read from the tags.
report=$(lintian --display-level ">=info" --show-overrides "$(current_deb)" 2>&1) || true
echo "$report"
if grep -qE '^[EW]: ' <<<"$report"; then fail "lintian reports errors or warnings"; fi
grep -qE '^[IOP]: ' <<<"$report" || fail "lintian did not run: $report"
