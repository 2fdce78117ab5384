# Helpers of the package tests (sourced).

# Ends the test as skipped (CTest's SKIP_RETURN_CODE).
skip() {
  echo "skipped: $*"
  exit 77
}

say() { echo "== $*"; }

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# wait_for WHAT SECONDS COMMAND...: polls COMMAND five times a second until it succeeds.
wait_for() {
  local what=$1 limit=$2
  shift 2
  local deadline=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < deadline)) || fail "no $what within $limit s"
    sleep 0.2
  done
}

# expect_mode OCTAL PATH
expect_mode() {
  [[ -e $2 ]] || fail "missing: $2"
  local mode
  mode=$(stat -c %a "$2")
  [[ $mode == "$1" ]] || fail "$2 has mode $mode, not $1"
}

# json_get TEXT PYTHON_SUBSCRIPT, e.g. json_get "$doc" '["admin"]'
json_get() { python3 -c "import json,sys; print(json.loads(sys.argv[1])$2)" "$1"; }

# The package files the build test made.
current_deb() { echo "$PACKAGE_TEST_DIR/current.deb"; }
newer_deb() { echo "$PACKAGE_TEST_DIR/newer.deb"; }
