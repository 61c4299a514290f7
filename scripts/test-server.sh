#!/usr/bin/env bash
# A throwaway MariaDB server for the tests and the demo.
#
#   test-server.sh start DIR [mariadbd options...]
#   test-server.sh stop DIR
#
# start: initialises a data directory in DIR (unless one is there already),
# runs mariadbd on 127.0.0.1 and a free port with its socket at DIR/sock, and
# returns once the server answers. Extra arguments go to mariadbd unchanged
# (for example --max-allowed-packet=1M). The port is written to DIR/port.
# root is passwordless over the socket; the accounts bench@'%',
# bench@localhost and bench@127.0.0.1 have the password benchpw and every
# privilege. Nothing from /etc/mysql is read, and the character set is pinned
# to utf8mb4 so results do not depend on the machine's settings.
#
# stop: ends the server whose pid is in DIR/pid and waits until it is gone.
set -euo pipefail

usage() {
  echo "usage: $0 start DIR [mariadbd options...] | stop DIR" >&2
  exit 2
}

[ $# -ge 2 ] || usage
action=$1
dir=$2
shift 2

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

server_pid() {
  local pid=""
  [ -s "$dir/pid" ] && pid=$(cat "$dir/pid" 2>/dev/null || true)
  [ -n "$pid" ] || { [ -s "$dir/mariadbd.pid" ] && pid=$(cat "$dir/mariadbd.pid"); }
  echo "$pid"
}

stop_server() {
  local pid
  pid=$(server_pid)
  if [ -z "$pid" ] || ! kill -0 "$pid" 2>/dev/null; then
    rm -f "$dir/pid" "$dir/mariadbd.pid"
    return 0
  fi
  kill -TERM "$pid" 2>/dev/null || true
  local i
  for i in $(seq 1 600); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "test-server: mariadbd $pid did not stop in 60 s, killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
    for i in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
  fi
  rm -f "$dir/pid" "$dir/mariadbd.pid"
}

start_server() {
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  # A Unix socket path is limited to 107 bytes.
  if [ ${#dir} -gt 100 ]; then
    echo "test-server: directory path too long for a socket: $dir" >&2
    exit 1
  fi
  local me
  me=$(id -un)

  # A private temporary directory: servers bootstrapping side by side in a
  # shared /tmp have been seen to trip over each other's temporary tables.
  mkdir -p "$dir/tmp"
  if [ ! -d "$dir/data/mysql" ]; then
    rm -rf "$dir/data"
    if ! mariadb-install-db --no-defaults --datadir="$dir/data" --user="$me" \
        --tmpdir="$dir/tmp" \
        --auth-root-authentication-method=normal --skip-test-db \
        >"$dir/install.log" 2>&1; then
      echo "test-server: mariadb-install-db failed:" >&2
      cat "$dir/install.log" >&2
      exit 1
    fi
    : >"$dir/.needs-accounts"
  fi

  local attempt port pid
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    rm -f "$dir/pid" "$dir/sock"
    # setsid: the server must not die with the terminal or the caller's
    # process group when the caller is interrupted; stop() ends it.
    setsid mariadbd --no-defaults \
      --datadir="$dir/data" \
      --socket="$dir/sock" \
      --port="$port" \
      --bind-address=127.0.0.1 \
      --skip-name-resolve \
      --pid-file="$dir/pid" \
      --tmpdir="$dir/tmp" \
      --log-error="$dir/err.log" \
      --user="$me" \
      --character-set-server=utf8mb4 \
      --collation-server=utf8mb4_general_ci \
      --innodb-buffer-pool-size=64M \
      "$@" </dev/null >>"$dir/mariadbd.out" 2>&1 &
    pid=$!
    echo "$pid" >"$dir/mariadbd.pid"

    local ready=0 i
    for i in $(seq 1 600); do
      if ! kill -0 "$pid" 2>/dev/null; then
        break
      fi
      if client -e 'SELECT 1' >/dev/null 2>&1; then
        ready=1
        break
      fi
      sleep 0.1
    done
    if [ $ready -eq 1 ]; then
      break
    fi
    if kill -0 "$pid" 2>/dev/null; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
    # Another process may have taken the port between the probe and the bind.
    if grep -q -i 'address already in use' "$dir/err.log" 2>/dev/null && [ $attempt -lt 5 ]; then
      : >"$dir/err.log"
      continue
    fi
    echo "test-server: mariadbd did not come up; its error log:" >&2
    tail -n 40 "$dir/err.log" >&2 2>/dev/null || true
    tail -n 20 "$dir/mariadbd.out" >&2 2>/dev/null || true
    exit 1
  done
  echo "$port" >"$dir/port"

  if [ -e "$dir/.needs-accounts" ]; then
    client <<'SQL'
CREATE USER 'bench'@'%' IDENTIFIED BY 'benchpw';
CREATE USER 'bench'@'localhost' IDENTIFIED BY 'benchpw';
CREATE USER 'bench'@'127.0.0.1' IDENTIFIED BY 'benchpw';
GRANT ALL PRIVILEGES ON *.* TO 'bench'@'%' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO 'bench'@'localhost' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO 'bench'@'127.0.0.1' WITH GRANT OPTION;
FLUSH PRIVILEGES;
SQL
    rm -f "$dir/.needs-accounts"
  fi
}

case "$action" in
  start) start_server "$@" ;;
  stop)
    [ -d "$dir" ] || exit 0
    stop_server
    ;;
  *) usage ;;
esac
