#!/usr/bin/env bash
# A short demonstration: builds Quorlin, starts a throwaway MariaDB server
# with a small sample database, backs it up, shows what was written, checks
# the archive without a server, restores it onto a second throwaway server
# and compares the tables.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

bash scripts/install-deps.sh
bash scripts/build.sh
bin="$repo/build/quorlin"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quorlin-demo.XXXXXX")
cleanup() {
  bash "$repo/scripts/test-server.sh" stop "$scratch/server" || true
  bash "$repo/scripts/test-server.sh" stop "$scratch/target" || true
  bash "$repo/scripts/test-server.sh" stop "$scratch/full" || true
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo
echo "== Starting a throwaway MariaDB server"
bash scripts/test-server.sh start "$scratch/server"
port=$(cat "$scratch/server/port")
echo "listening on 127.0.0.1:$port (user bench, password benchpw)"
mariadb --no-defaults --default-character-set=utf8mb4 -uroot -S "$scratch/server/sock" \
  <tests/fixtures/demo.sql
echo "loaded tests/fixtures/demo.sql: database shop with customers, orders, products, a view, a trigger, a function"

echo
echo "== quorlin -?"
status=0
"$bin" "-?" || status=$?
printf "\n(exit status %s)\n" "$status"

out="$scratch/out"
mkdir -p "$out"
echo
echo "== quorlin -s 127.0.0.1 -p $port -u bench -w benchpw -d shop -l   (in $out)"
status=0
(cd "$out" && HOME="$scratch" "$bin" -s 127.0.0.1 -p "$port" -u bench -w benchpw -d shop -l) || status=$?
printf "\n(exit status %s)\n" "$status"

echo
echo "== Files written"
(cd "$out" && find . -mindepth 1 | sort | while read -r f; do ls -ld "$f"; done)
for log in "$out"/quorlin.log "$out"/error.log; do
  if [ -f "$log" ]; then
    echo
    echo "== $(basename "$log")"
    cat "$log"
  fi
done
shopt -s nullglob
for zip in "$out"/*.zip; do
  echo
  echo "== unzip -l $(basename "$zip")"
  unzip -l "$zip" || true
  echo
  echo "== unzip -z $(basename "$zip")   (the archive comment)"
  unzip -z "$zip" || true
  first=$(unzip -Z1 "$zip" 2>/dev/null | grep 'customers' | head -n 1 || true)
  if [ -n "$first" ]; then
    echo
    echo "== unzip -p $(basename "$zip") $first"
    unzip -p "$zip" "$first" || true
  fi
done

for zip in "$out"/*.zip; do
  echo
  echo "== quorlin -v $(basename "$zip")   (no server needed)"
  status=0
  (cd "$out" && HOME="$scratch" "$bin" -v "$zip") || status=$?
  printf "(exit status %s)\n" "$status"

  echo
  echo "== Starting a second throwaway server and restoring the archive onto it"
  bash scripts/test-server.sh start "$scratch/target"
  target_port=$(cat "$scratch/target/port")
  echo "== quorlin -s 127.0.0.1 -p $target_port -u bench -w benchpw -r $(basename "$zip")"
  status=0
  (cd "$out" && HOME="$scratch" "$bin" -s 127.0.0.1 -p "$target_port" -u bench -w benchpw -r "$zip") || status=$?
  printf "(exit status %s)\n" "$status"

  echo
  echo "== Every row on both servers"
  for table in customers orders products; do
    for side in server target; do
      mariadb --no-defaults --default-character-set=utf8mb4 -uroot -S "$scratch/$side/sock" --batch \
        -e "SELECT * FROM shop.$table ORDER BY 1" >"$scratch/$side.$table.txt"
    done
    if cmp -s "$scratch/server.$table.txt" "$scratch/target.$table.txt"; then
      echo "shop.$table: the same $(($(wc -l <"$scratch/server.$table.txt") - 1)) rows"
    else
      echo "shop.$table: DIFFERENT"
      diff "$scratch/server.$table.txt" "$scratch/target.$table.txt" || true
    fi
  done
done

echo
echo "== The whole schema: quorlin ... -d shop -x -n shop-full   (keys, views, triggers, routines)"
status=0
(cd "$out" && HOME="$scratch" "$bin" -s 127.0.0.1 -p "$port" -u bench -w benchpw -d shop -x -n shop-full) || status=$?
printf "\n(exit status %s)\n" "$status"
full_zip="$out/shop-full.zip"
if [ -f "$full_zip" ]; then
  echo
  echo "== unzip -l shop-full.zip"
  unzip -l "$full_zip" || true
  echo
  echo "== unzip -p shop-full.zip shop/orders.sql"
  unzip -p "$full_zip" shop/orders.sql || true

  echo
  echo "== Starting a third throwaway server and restoring the whole schema onto it"
  bash scripts/test-server.sh start "$scratch/full"
  full_port=$(cat "$scratch/full/port")
  status=0
  (cd "$out" && HOME="$scratch" "$bin" -s 127.0.0.1 -p "$full_port" -u bench -w benchpw -r "$full_zip") || status=$?
  printf "(exit status %s)\n" "$status"

  echo
  echo "== Every definition and row on both servers"
  objects="SHOW CREATE TABLE customers; SHOW CREATE TABLE orders; SHOW CREATE TABLE products;
    SHOW CREATE VIEW order_lines; SHOW CREATE FUNCTION with_tax; SHOW CREATE TRIGGER orders_positive;
    SELECT * FROM order_lines ORDER BY id; SELECT with_tax(100)"
  for side in server full; do
    mariadb --no-defaults --default-character-set=utf8mb4 -uroot -S "$scratch/$side/sock" --batch shop \
      -e "$objects" | sed 's/\tCreated:.*//; s/\t[0-9-]* [0-9:.]*$//' >"$scratch/$side.schema.txt"
  done
  if cmp -s "$scratch/server.schema.txt" "$scratch/full.schema.txt"; then
    echo "shop: the same tables, keys, view, function, trigger and rows"
  else
    echo "shop: DIFFERENT"
    diff "$scratch/server.schema.txt" "$scratch/full.schema.txt" || true
  fi
fi
