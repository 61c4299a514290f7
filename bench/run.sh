#!/usr/bin/env bash
# The backup benchmark: quorlin against mariadb-dump (and mydumper when it is
# installed) on a generated data set, on a throwaway local server.
#
#   bench/run.sh [--rounds N] [--cases LIST] [--tool PATH] [--tool-args ARGS]
#                [--work DIR] [--no-mydumper] [--no-mariadb-dump]
#   bench/run.sh --memory [--rounds N] [--memory-peer] [--work DIR]
#   bench/run.sh --restore [--rounds N] [--cases LIST] [--restore-stock] [--baseline PATH] [--no-mydumper] [--work DIR]
#   bench/run.sh --s3 [--rounds N] [--tool-args ARGS] [--work DIR]
#   bench/run.sh --stream [--rounds N] [--work DIR]
#
#   --rounds N      measured rounds after the warm-up (default 5, or $N)
#   --cases LIST    some of c9,c6,c1,file,q-c9,q-c1,q-file,c9-k4,c1-k4,file-k4,
#                   q-c9-k4,q-file-k4,q-c9-k8,small-c6,small-file,small-c6-k4,
#                   int-q-file-k1,int-q-file-k2,int-q-file-k4,int-q-file-k8,
#                   int-q-c6-k8,str-q-file-k1,str-q-file-k8
#                   (default all; the q- cases add -q, the -kN ones -k N; int-
#                   and str- back up one large table: 10 M rows with an
#                   integer key, 2 M rows with a composite string key).
#                   The warm-up runs of cases that differ only in -k must
#                   write the same table scripts, byte for byte (SHA-256 of
#                   each file or archive entry), or the benchmark fails
#   --tool PATH     the binary to measure (default build/quorlin)
#   --tool-args A   extra options for every tool run, e.g. "-j 1"
#   --work DIR      keep the server, its data and the scratch files in DIR;
#                   a later run with the same DIR skips the generation while
#                   the generator is unchanged. Without it a temporary
#                   directory under /tmp is used and removed.
#   --no-mydumper   compare against mariadb-dump only
#   --no-mariadb-dump  compare against mydumper only
#   --memory        instead of the comparison: back up one table of more than
#                   2 GB (generated on first use, about 5 GB of disk) in file
#                   mode and archive mode -c 1 and check that the tool's peak
#                   RSS stays under 64 MiB; the exit status tells
#   --memory-peer   in --memory, also time mariadb-dump once per mode
#   --restore       instead of the backup comparison: restore benchdb into an
#                   empty database with the tool (-k 4 and -k 8, from a backup
#                   without and with -x), myloader -t 4 and mariadb <
#                   mariadb-dump's dump, and a -x backup of splitint.ints
#                   (10 M rows) at -k 1 and -k 8, alternated; and verify
#                   against unzip -t. --cases picks some of k4,x-k4,k8,x-k8,
#                   int-x-k1,int-x-k8,myloader,mariadb,verify
#   --restore-stock in --restore, also unzip -p | mariadb once (minutes)
#   --baseline PATH in --restore, also restore with an earlier build of the
#                   tool in the same rounds (a change against what it replaces)
#   --s3            instead of the comparison: start a throwaway S3 gateway
#                   (scripts/s3-gateway.sh, in WORK/s3) and back up benchdb to
#                   it and to a local file, then restore from each (-k 4),
#                   alternated
#   --stream        instead of the backup comparison: a backup to a pipe against
#                   one to a file, and -n - | -r - into a second server against
#                   the backup and the restore one after the other
#
# The table goes to standard output and to bench/results/latest.md
# (--memory: bench/results/memory.md, --restore: bench/results/restore.md,
# --s3: bench/results/s3.md, --stream: bench/results/stream.md).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
rounds=${N:-5}
tool="$root/build/quorlin"
work=""
memory=0
restore=0
baseline=""
s3=0
stream=0
partial=0
py_args=()

while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --cases) py_args+=(--cases "$2"); partial=1; shift 2 ;;
    --tool) tool=$2; shift 2 ;;
    --tool-args) py_args+=(--tool-args "$2"); shift 2 ;;
    --work) work=$2; shift 2 ;;
    --no-mydumper) py_args+=(--no-mydumper); shift ;;
    --no-mariadb-dump) py_args+=(--no-mariadb-dump); shift ;;
    --memory) memory=1; shift ;;
    --memory-peer) py_args+=(--memory-peer); shift ;;
    --restore) restore=1; py_args+=(--restore); shift ;;
    --restore-stock) py_args+=(--restore-stock); shift ;;
    --baseline) baseline=$2; shift 2 ;;
    --s3) s3=1; shift ;;
    --stream) stream=1; py_args+=(--stream); shift ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) echo "run.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done

[ -x "$tool" ] || { echo "run.sh: $tool not found; build first (scripts/build.sh)" >&2; exit 1; }
tool=$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")
for c in mariadbd mariadb mariadb-dump gzip unzip python3 /usr/bin/time; do
  command -v "$c" >/dev/null || { echo "run.sh: $c is required" >&2; exit 1; }
done

remove_work=0
if [ -z "$work" ]; then
  work=$(mktemp -d /tmp/quorlin-bench.XXXXXX)
  remove_work=1
fi
mkdir -p "$work"
work=$(cd "$work" && pwd)

# Free space needed: data and one backup at a time, with room to spare.
need_gb=8
[ $memory -eq 1 ] && need_gb=16
avail_kb=$(df -Pk "$work" | awk 'NR==2 {print $4}')
if [ "$avail_kb" -lt $((need_gb * 1024 * 1024)) ]; then
  echo "run.sh: need about ${need_gb} GB free under $work, have $((avail_kb / 1024 / 1024)) GB" >&2
  exit 1
fi

bench_pid=""
cleanup() {
  if [ -n "$bench_pid" ] && kill -0 "$bench_pid" 2>/dev/null; then
    # bench.py ends the measured pipeline it is running, then exits.
    kill -TERM "$bench_pid" 2>/dev/null || true
    wait "$bench_pid" 2>/dev/null || true
  fi
  "$here/server.sh" stop "$work/server" || true
  [ -d "$work/s3" ] && bash "$root/scripts/s3-gateway.sh" stop "$work/s3" || true
  [ $stream -eq 1 ] && { "$here/server.sh" stop "$work/server2" || true; }
  if [ $remove_work -eq 1 ]; then rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Measure a private copy: others may rebuild build/ while the benchmark runs.
rev=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
if [ -n "$(git -C "$root" status --porcelain --untracked-files=no 2>/dev/null)" ]; then rev="$rev+changes"; fi
tool_desc="$tool, built $(date -u -r "$tool" '+%Y-%m-%d %H:%M UTC'), tree at $rev"
cp "$tool" "$work/quorlin"
tool="$work/quorlin"
if [ -n "$baseline" ]; then
  [ -x "$baseline" ] || { echo "run.sh: baseline $baseline not found" >&2; exit 1; }
  py_args+=(--baseline "$work/quorlin-baseline"
            --baseline-desc "$baseline, built $(date -u -r "$baseline" '+%Y-%m-%d %H:%M UTC')")
  cp "$baseline" "$work/quorlin-baseline"
fi

echo "run.sh: starting the server in $work/server" >&2
"$here/server.sh" start "$work/server" >/dev/null
port=$(cat "$work/server/port")

sql() {
  mariadb --no-defaults --default-character-set=utf8mb4 -uroot -S "$work/server/sock" "$@"
}

# Regenerate when the generator changed since the data was made.
generate() {
  local script=$1 marker=$2 sum
  sum=$(sha256sum "$script" | cut -d' ' -f1)
  if [ "$(cat "$marker" 2>/dev/null)" != "$sum" ]; then
    echo "run.sh: generating with $(basename "$script") ..." >&2
    local t0=$SECONDS
    sql <"$script" >/dev/null
    echo "$sum" >"$marker"
    echo "run.sh: generated in $((SECONDS - t0)) s" >&2
  fi
}

generate "$here/generate.sql" "$work/server/benchdb.sha256"
generate "$here/generate_split.sql" "$work/server/splitdb.sha256"
out="$here/results/latest.md"
if [ $memory -eq 1 ]; then
  # The big table is copied from benchdb, so it follows benchdb's generator.
  cat "$here/generate.sql" "$here/generate_big.sql" >"$work/big-generator.sql"
  if [ "$(cat "$work/server/bigdb.sha256" 2>/dev/null)" != "$(sha256sum "$work/big-generator.sql" | cut -d' ' -f1)" ]; then
    echo "run.sh: generating bigdb (a few minutes) ..." >&2
    t0=$SECONDS
    sql <"$here/generate_big.sql" >/dev/null
    sha256sum "$work/big-generator.sql" | cut -d' ' -f1 >"$work/server/bigdb.sha256"
    echo "run.sh: generated in $((SECONDS - t0)) s" >&2
  fi
  out="$here/results/memory.md"
  py_args+=(--memory)
fi

# Let the server finish background work from the load (purge, flushing)
# before anything is timed.
python3 - "$(cat "$work/server/pid")" <<'PY'
import os, sys, time
pid = int(sys.argv[1])
tck = os.sysconf("SC_CLK_TCK")
def cpu():
    f = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / tck
deadline = time.time() + 120
while time.time() < deadline:
    a = cpu(); time.sleep(1); b = cpu()
    if b - a < 0.05:
        break
PY

[ $restore -eq 1 ] && out="$here/results/restore.md"
if [ $s3 -eq 1 ]; then
  out="$here/results/s3.md"
  rm -rf "$work/s3"
  echo "run.sh: starting the S3 gateway in $work/s3" >&2
  bash "$root/scripts/s3-gateway.sh" start "$work/s3" --owner $$ >/dev/null
  py_args+=(--s3-dir "$work/s3")
fi
if [ $stream -eq 1 ]; then
  out="$here/results/stream.md"
  echo "run.sh: starting the restores' server in $work/server2" >&2
  "$here/server.sh" start "$work/server2" >/dev/null
  py_args+=(--target-port "$(cat "$work/server2/port")")
fi
# A run of some cases only is printed, not kept as the latest result.
[ $partial -eq 1 ] && [ $memory -eq 0 ] && out=""
# In the background, so that the traps above run as soon as a signal comes
# (bash runs a trap only between foreground commands).
python3 "$here/bench.py" --work "$work/scratch" --port "$port" \
  --server-pid-file "$work/server/pid" --tool "$tool" --tool-desc "$tool_desc" --rounds "$rounds" \
  --out "$out" "${py_args[@]}" &
bench_pid=$!
status=0
wait "$bench_pid" || status=$?
bench_pid=""
exit $status
