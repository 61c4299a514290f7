#!/usr/bin/env bash
# The benchmark's throwaway MariaDB server: the test suite's server script
# with a buffer pool that holds the data set and relaxed flushing for fast
# loading, pinned here so the figures do not drift with the tests' settings.
#
#   server.sh start DIR    start on 127.0.0.1 and a free port (DIR/port, DIR/pid)
#   server.sh stop DIR     stop it
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
case "$1" in
  start)
    exec bash "$here/../scripts/test-server.sh" start "$2" \
      --innodb-buffer-pool-size=1G --innodb-log-file-size=512M \
      --innodb-flush-log-at-trx-commit=2 --max-connections=200
    ;;
  stop) exec bash "$here/../scripts/test-server.sh" stop "$2" ;;
  *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
