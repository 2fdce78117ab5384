#!/usr/bin/env bash
# Runs the demo program from a build folder.
set -euo pipefail
exec "$1/tests/e2e/demo" "$1"
