#!/usr/bin/env bash
# A throwaway S3 server for the tests and the benchmark: a one-node Ceph
# cluster (one monitor, one OSD on a sparse file) with its RADOS gateway.
#
#   s3-gateway.sh start DIR [--owner PID]
#   s3-gateway.sh stop DIR
#   s3-gateway.sh stop-rgw DIR | start-rgw DIR
#
# start: creates the cluster in DIR (which must be new or empty, and short:
# the daemons' Unix sockets live in it), starts the monitor, the OSD and the
# gateway on 127.0.0.1 and free ports, and returns once the gateway answers
# and its test user exists. It writes DIR/port (the gateway's HTTP port),
# DIR/endpoint (http://127.0.0.1:PORT), DIR/access-key and DIR/secret-key.
# Nothing outside DIR is read or written but the ports. With --owner, a
# watchdog stops every daemon once process PID has ended, so a run that is
# killed leaves nothing running.
#
# stop: ends the gateway, the OSD and the monitor, each by the pid it wrote,
# and waits until each is gone.
#
# stop-rgw, start-rgw: end the gateway alone, and start it again on its port
# (a store that goes away and comes back, for the tests).
set -euo pipefail

usage() {
  echo "usage: $0 start DIR [--owner PID] | stop DIR" >&2
  exit 2
}

[ $# -ge 2 ] || usage
action=$1
dir=$2
shift 2

# The order stop() ends them in: clients of the cluster first.
DAEMONS=(watchdog rgw osd mon)

free_port() {
  python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()'
}

fail() {
  echo "s3-gateway: $*" >&2
  local f
  for f in "$dir"/log/*.log; do
    [ -f "$f" ] || continue
    echo "--- $f" >&2
    tail -n 15 "$f" >&2
  done
  stop_all
  exit 1
}

# A daemon that has ended but not been reaped yet still answers kill -0.
running() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null || true)
  [ -n "$state" ] && [ "$state" != Z ]
}

stop_one() {
  local name=$1 pid i
  [ -s "$dir/$name.pid" ] || return 0
  pid=$(cat "$dir/$name.pid")
  if [ -n "$pid" ] && running "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    for i in $(seq 1 300); do
      running "$pid" || break
      sleep 0.1
    done
    if running "$pid"; then
      echo "s3-gateway: $name $pid did not stop in 30 s, killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
      for i in $(seq 1 50); do
        running "$pid" || break
        sleep 0.1
      done
    fi
  fi
  rm -f "$dir/$name.pid"
}

stop_all() {
  local name
  for name in "${DAEMONS[@]}"; do
    # The watchdog is what calls stop; it must not end itself halfway.
    if [ "$name" = watchdog ] && [ "${S3_GATEWAY_WATCHDOG:-}" = 1 ]; then
      rm -f "$dir/watchdog.pid"
      continue
    fi
    stop_one "$name"
  done
}

# Starts a daemon in the background, out of the caller's process group (a
# Ctrl-C of the caller must not kill it halfway; stop ends it), pid in DIR.
spawn() {
  local name=$1
  shift
  setsid "$@" </dev/null >>"$dir/log/$name.out" 2>&1 &
  echo $! >"$dir/$name.pid"
}

alive() {
  local pid
  pid=$(cat "$dir/$1.pid" 2>/dev/null || true)
  [ -n "$pid" ] && running "$pid"
}

ceph_cli() {
  timeout 20 ceph --conf "$dir/ceph.conf" "$@"
}

wait_until() {
  local what=$1 daemon=$2 tries=$3
  shift 3
  local i
  for i in $(seq 1 "$tries"); do
    alive "$daemon" || fail "the $daemon daemon ended before $what"
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  fail "timed out waiting for $what"
}

osd_up() {
  ceph_cli osd dump -f json | python3 -c 'import json, sys
sys.exit(0 if any(o["up"] for o in json.load(sys.stdin)["osds"]) else 1)'
}

start_rgw() {
  spawn rgw radosgw --conf "$dir/ceph.conf" -n client.rgw.gw -f
  wait_until "the gateway" rgw 600 curl -s -o /dev/null "http://127.0.0.1:$1/"
}

start_all() {
  local owner=""
  while [ $# -gt 0 ]; do
    case "$1" in
      --owner) owner=${2:?--owner needs a pid}; shift 2 ;;
      *) usage ;;
    esac
  done
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  # Unix socket paths are limited to 107 bytes; the longest is the OSD's.
  if [ ${#dir} -gt 70 ]; then
    echo "s3-gateway: directory path too long for the daemons' sockets: $dir" >&2
    exit 1
  fi
  # A cluster whose first start failed halfway may not start again.
  if [ -n "$(ls -A "$dir")" ]; then
    echo "s3-gateway: $dir is not empty; give a new directory" >&2
    exit 1
  fi
  mkdir -p "$dir/log" "$dir/run" "$dir/mon" "$dir/osd" "$dir/rgw/client.rgw.gw" "$dir/crash"

  if [ -n "$owner" ]; then
    S3_GATEWAY_WATCHDOG=1 setsid bash -c '
      while kill -0 "$1" 2>/dev/null && [ -e "$2/watchdog.pid" ]; do sleep 1; done
      [ -e "$2/watchdog.pid" ] && exec bash "$0" stop "$2"' "$0" "$owner" "$dir" \
      </dev/null >>"$dir/log/watchdog.out" 2>&1 &
    echo $! >"$dir/watchdog.pid"
  fi

  local fsid mon_port rgw_port osd_uuid access secret
  fsid=$(uuidgen)
  mon_port=$(free_port)
  rgw_port=$(free_port)
  cat >"$dir/ceph.conf" <<EOF
[global]
fsid = $fsid
mon host = [v2:127.0.0.1:$mon_port]
public addr = 127.0.0.1
cluster addr = 127.0.0.1
ms bind msgr1 = false
auth cluster required = none
auth service required = none
auth client required = none
# With no authentication the monitor cannot give the gateway the secure
# mode it asks for by default, and the gateway never comes up.
ms mon client mode = crc
run dir = $dir/run
log file = $dir/log/\$name.log
mon cluster log file = $dir/log/cluster.log
crash dir = $dir/crash
keyring = $dir/keyring
mon data = $dir/mon/\$name
osd data = $dir/osd/\$name
rgw data = $dir/rgw/\$name
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0
mon allow pool size one = true
mon max pg per osd = 1000
mon warn on pool no redundancy = false
# The disk is shared with other work: a monitor that stops at 5 % free
# would end a test run halfway (the OSD's 95 % full still guards it).
mon data avail crit = 0
mon data avail warn = 0
# One monitor: commit maps at once instead of waiting for peers.
paxos propose interval = 0.1
paxos min wait = 0.01

[osd]
osd objectstore = bluestore
bluestore block path = $dir/block
bluestore block size = 21474836480
bluestore block create = true
bluestore cache autotune = false
bluestore cache size = 268435456
osd memory target = 1073741824

[client.rgw.gw]
# Without nodelay an answer's body waits for the ACK of its headers, which
# a client on a kept-alive connection delays by 40 ms: every small ranged
# GET would take that long.
rgw frontends = beast endpoint=127.0.0.1:$rgw_port tcp_nodelay=1
# Deleted objects are reclaimed after a minute, not hours.
rgw gc obj min wait = 60
rgw gc processor period = 60
EOF

  monmaptool --create --fsid "$fsid" --addv a "[v2:127.0.0.1:$mon_port]" "$dir/monmap" \
    >"$dir/log/monmaptool.out" 2>&1 || fail "monmaptool failed"
  ceph-mon --conf "$dir/ceph.conf" -i a --mkfs --monmap "$dir/monmap" \
    >"$dir/log/mon-mkfs.out" 2>&1 || fail "the monitor's mkfs failed"
  spawn mon ceph-mon --conf "$dir/ceph.conf" -i a -f
  wait_until "the monitor" mon 300 ceph_cli mon stat

  osd_uuid=$(uuidgen)
  local osd_id
  osd_id=$(ceph_cli osd new "$osd_uuid" 2>>"$dir/log/osd-new.out") || fail "ceph osd new failed"
  mkdir -p "$dir/osd/osd.$osd_id"
  ceph-osd --conf "$dir/ceph.conf" -i "$osd_id" --mkfs --osd-uuid "$osd_uuid" \
    >"$dir/log/osd-mkfs.out" 2>&1 || fail "the OSD's mkfs failed"
  spawn osd ceph-osd --conf "$dir/ceph.conf" -i "$osd_id" -f
  wait_until "the OSD" osd 600 osd_up

  start_rgw "$rgw_port"

  access=$(python3 -c 'import secrets; print("QT" + secrets.token_hex(9).upper())')
  secret=$(python3 -c 'import secrets; print(secrets.token_urlsafe(30))')
  timeout 60 radosgw-admin --conf "$dir/ceph.conf" user create --uid=test --display-name=test \
    --access-key="$access" --secret-key="$secret" >"$dir/log/user.out" 2>&1 \
    || fail "radosgw-admin user create failed"
  # Written last: a reader that finds the port finds a gateway ready to use.
  (umask 077; echo "$access" >"$dir/access-key"; echo "$secret" >"$dir/secret-key")
  echo "http://127.0.0.1:$rgw_port" >"$dir/endpoint"
  echo "$rgw_port" >"$dir/port"
}

case "$action" in
  start) start_all "$@" ;;
  stop)
    [ -d "$dir" ] || exit 0
    stop_all
    ;;
  stop-rgw) stop_one rgw ;;
  start-rgw)
    dir=$(cd "$dir" && pwd)
    alive rgw || start_rgw "$(cat "$dir/port")"
    ;;
  *) usage ;;
esac
