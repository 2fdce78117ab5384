#!/usr/bin/env bash
# The package passes lintian without errors or warnings (the overrides it ships say why).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

command -v lintian >/dev/null || skip "lintian is not installed (./dev setup installs it)"
lintian --fail-on error,warning --display-level ">=info" --show-overrides "$(current_deb)"
