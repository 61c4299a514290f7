#!/usr/bin/env bash
# Runs the integration tests against the built binary.
#
#   tests/integration/run_tests.sh [--slow] [unittest arguments...]
#
# Without unittest arguments, runs every tests/integration/test_*.py module
# in a process of its own, QUORLIN_TEST_JOBS (default 4) at a time, each with
# a server of its own. With arguments (e.g. -k lock), starts one shared
# MariaDB server, exports its coordinates for harness.py and runs the
# matching tests in one process. Every server is stopped again however the
# run ends. QUORLIN_BIN picks the binary (default: build/quorlin). --slow
# also runs the slow tests (large tables).
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
test_server="$repo/scripts/test-server.sh"

unittest_args=()
for arg in "$@"; do
  case "$arg" in
    --slow) export QUORLIN_SLOW_TESTS=1 ;;
    *) unittest_args+=("$arg") ;;
  esac
done

export QUORLIN_BIN=${QUORLIN_BIN:-$repo/build/quorlin}
case "$QUORLIN_BIN" in /*) ;; *) QUORLIN_BIN="$repo/$QUORLIN_BIN" ;; esac
if [ ! -x "$QUORLIN_BIN" ]; then
  echo "run_tests: no binary at $QUORLIN_BIN (build it with scripts/build.sh)" >&2
  exit 1
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/quorlin-it.XXXXXX")
cleanup() {
  local d
  # Extra servers are the tests' own; stop any that a killed test left.
  for d in "$root"/server "$root"/extra-*; do
    [ -d "$d" ] && bash "$test_server" stop "$d" || true
  done
  # The object-store tests' gateways, when they ran.
  for d in "$root"/s3-*; do
    [ -d "$d" ] && bash "$repo/scripts/s3-gateway.sh" stop "$d" || true
  done
  if [ "${QUORLIN_KEEP_TEMP:-0}" = 1 ]; then
    echo "run_tests: scratch kept in $root" >&2
  else
    rm -rf "$root"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

export QUORLIN_TEST_DIR="$root"
cd "$repo"

if [ ${#unittest_args[@]} -eq 0 ]; then
  echo "run_tests: binary $QUORLIN_BIN, ${QUORLIN_TEST_JOBS:-4} modules at a time" >&2
  modules=()
  for f in tests/integration/test_*.py; do
    m=${f##*/}
    modules+=("${m%.py}")
  done
  python3 tests/integration/run_parallel.py "${QUORLIN_TEST_JOBS:-4}" "${modules[@]}"
  exit $?
fi

bash "$test_server" start "$root/server"
export QUORLIN_TEST_PORT
QUORLIN_TEST_PORT=$(cat "$root/server/port")
export QUORLIN_TEST_SOCKET="$root/server/sock"

echo "run_tests: binary $QUORLIN_BIN, server on 127.0.0.1:$QUORLIN_TEST_PORT" >&2
python3 -m unittest discover -s tests/integration -p 'test_*.py' -v ${unittest_args[@]+"${unittest_args[@]}"}
