#!/usr/bin/env bash
# The benchmark's own throwaway MariaDB server.
#
#   server.sh start DIR    initialise DIR/data if needed, start mariadbd on
#                          127.0.0.1 and a free port; the port goes to DIR/port
#                          and the server's pid to DIR/pid
#   server.sh stop DIR     stop the server whose pid is in DIR/pid
#
# Kept apart from the test suite's server so that its settings (a buffer pool
# big enough for the data set, relaxed flushing for fast loading) are pinned
# here and cannot drift with the tests. Nothing from /etc/mysql is read.
# Accounts: root without password over DIR/sock; bench/benchpw with every
# privilege from 127.0.0.1 and localhost.
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
action=$1
dir=$2

client() {
  mariadb --no-defaults --default-character-set=utf8mb4 -uroot -S "$dir/sock" "$@"
}

free_port() {
  python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()'
}

stop_server() {
  [ -s "$dir/pid" ] || return 0
  local pid i
  pid=$(cat "$dir/pid")
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for i in $(seq 1 1200); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      echo "server.sh: mariadbd $pid did not stop in 120 s, killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  rm -f "$dir/pid"
}

start_server() {
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  if [ ${#dir} -gt 100 ]; then
    echo "server.sh: path too long for a Unix socket: $dir" >&2
    exit 1
  fi
  local me fresh=0
  me=$(id -un)
  if [ -s "$dir/pid" ] && kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
    echo "server.sh: a server is already running on $dir (pid $(cat "$dir/pid"))" >&2
    exit 1
  fi
  if [ ! -d "$dir/data/mysql" ]; then
    rm -rf "$dir/data"
    mariadb-install-db --no-defaults --datadir="$dir/data" --user="$me" \
      --auth-root-authentication-method=normal --skip-test-db \
      >"$dir/install.log" 2>&1 || {
        echo "server.sh: mariadb-install-db failed:" >&2
        cat "$dir/install.log" >&2
        exit 1
      }
    fresh=1
  fi

  local attempt port pid i ready
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    rm -f "$dir/pid" "$dir/sock"
    : >"$dir/err.log"
    # setsid: an interrupt of the caller must reach the caller's trap, which
    # stops the server cleanly, rather than killing mariadbd mid-write.
    setsid mariadbd --no-defaults \
      --datadir="$dir/data" \
      --socket="$dir/sock" \
      --port="$port" \
      --bind-address=127.0.0.1 \
      --skip-name-resolve \
      --pid-file="$dir/pid" \
      --log-error="$dir/err.log" \
      --user="$me" \
      --character-set-server=utf8mb4 \
      --collation-server=utf8mb4_general_ci \
      --innodb-buffer-pool-size=1G \
      --innodb-log-file-size=512M \
      --innodb-flush-log-at-trx-commit=2 \
      --max-connections=200 \
      </dev/null >>"$dir/mariadbd.out" 2>&1 &
    pid=$!
    ready=0
    for i in $(seq 1 600); do
      kill -0 "$pid" 2>/dev/null || break
      if client -e 'SELECT 1' >/dev/null 2>&1; then ready=1; break; fi
      sleep 0.1
    done
    if [ $ready -eq 1 ]; then break; fi
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    if grep -qi 'address already in use' "$dir/err.log" && [ $attempt -lt 5 ]; then
      continue
    fi
    echo "server.sh: mariadbd did not come up:" >&2
    tail -n 40 "$dir/err.log" >&2 || true
    exit 1
  done
  # The server writes its pid file itself (setsid may fork, so $! need not be
  # the server); fall back to $! only if the file is not there yet.
  for i in $(seq 1 50); do [ -s "$dir/pid" ] && break; sleep 0.1; done
  [ -s "$dir/pid" ] || echo "$pid" >"$dir/pid"
  echo "$port" >"$dir/port"

  if [ $fresh -eq 1 ]; then
    client <<'SQL'
CREATE USER 'bench'@'127.0.0.1' IDENTIFIED BY 'benchpw';
CREATE USER 'bench'@'localhost' IDENTIFIED BY 'benchpw';
GRANT ALL PRIVILEGES ON *.* TO 'bench'@'127.0.0.1';
GRANT ALL PRIVILEGES ON *.* TO 'bench'@'localhost';
FLUSH PRIVILEGES;
SQL
  fi
  echo "$port"
}

case "$action" in
  start) start_server ;;
  stop) [ -d "$dir" ] && stop_server; exit 0 ;;
  *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
