#!/usr/bin/env bash
# The full test run: dependencies, the normal build with its unit and
# integration tests, then the same with AddressSanitizer and UBSan.
#
#   scripts/test.sh [--slow]
#
# --slow also runs the slow integration tests (large tables). Exits
# non-zero if any build or any test failed; every stage runs regardless.
set -uo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

slow=()
for arg in "$@"; do
  case "$arg" in
    --slow) slow=(--slow) ;;
    *) echo "usage: $0 [--slow]" >&2; exit 2 ;;
  esac
done

if ! bash scripts/install-deps.sh; then
  echo "test: installing the dependencies failed" >&2
  exit 1
fi

failed=()
stage() {
  local name=$1
  shift
  echo
  echo "==== $name"
  if "$@"; then
    echo "==== $name: ok"
    return 0
  fi
  echo "==== $name: FAILED"
  failed+=("$name")
  return 1
}

run_suite() {
  local label=$1 build_dir=$2
  shift 2
  if stage "$label build" bash scripts/build.sh "$@"; then
    stage "$label unit tests" ctest --test-dir "$build_dir" --output-on-failure -j4
    stage "$label integration tests" env QUORLIN_BIN="$repo/$build_dir/quorlin" \
      bash tests/integration/run_tests.sh ${slow[@]+"${slow[@]}"}
  fi
}

run_suite "release" build

# Sanitizer findings end the process with a report instead of letting it
# carry on; the integration tests then see the wrong exit status and fail.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
QUORLIN_SANITIZED=1 run_suite "sanitizer" build-asan --sanitize address,undefined

# The compression threads, the row writer thread and their hand-offs.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
QUORLIN_SANITIZED=1 run_suite "thread sanitizer" build-tsan --sanitize thread

echo
if [ ${#failed[@]} -eq 0 ]; then
  echo "test: everything passed"
  exit 0
fi
echo "test: FAILED: ${failed[*]}"
exit 1
