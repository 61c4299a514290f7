#!/usr/bin/env bash
# Installs every Debian package that building, testing, the demo and the
# benchmark need. Quiet and quick when everything is already present.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config
  libwxgtk3.2-dev libmariadb-dev libmariadb-dev-compat zlib1g-dev libisal-dev
  libgtest-dev googletest
  mariadb-server mariadb-client
  python3 unzip time procps tzdata gdb openssl
  mydumper
  nlohmann-json3-dev libssl-dev libcurl4-openssl-dev
  ceph-mon ceph-osd radosgw uuid-runtime s3cmd
  mariadb-test-data
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "Installing: ${missing[*]}" >&2
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
