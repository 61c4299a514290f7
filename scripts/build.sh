#!/usr/bin/env bash
# Configures and builds Quorlin.
#
#   scripts/build.sh                                  -> build/
#   scripts/build.sh --sanitize address,undefined     -> build-asan/
#   scripts/build.sh --sanitize thread                -> build-tsan/
#
# Installs the build dependencies first. BUILD_JOBS sets the parallelism
# (default 4; all processors under CI).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)

sanitize=""
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) sanitize=${2:?--sanitize needs a value}; shift 2 ;;
    --sanitize=*) sanitize=${1#--sanitize=}; shift ;;
    *) echo "usage: $0 [--sanitize address,undefined|thread]" >&2; exit 2 ;;
  esac
done

case "$sanitize" in
  "") build_dir="$repo/build" ;;
  address,undefined|address|undefined,address) build_dir="$repo/build-asan" ;;
  thread) build_dir="$repo/build-tsan" ;;
  *) build_dir="$repo/build-$(echo "$sanitize" | tr ',' '-')" ;;
esac

if [ -n "${BUILD_JOBS:-}" ]; then
  jobs=$BUILD_JOBS
elif [ "${CI:-}" = true ]; then
  jobs=$(nproc)
else
  jobs=4
fi

bash "$repo/scripts/install-deps.sh"

cmake -S "$repo" -B "$build_dir" -DQUORLIN_SANITIZE="$sanitize"
cmake --build "$build_dir" -j"$jobs"
echo "build: $build_dir/quorlin" >&2
