#!/usr/bin/env bash
# The Debian packages as a user installs them: build them with cpack, dpkg -i all of them,
# run rk512 --help and a C program built through pkg-config against the installed library,
# then remove (purge) them again. Runs only as root in CI (CI set) or when SONDRIK_DEB_TEST=1;
# otherwise it reports itself skipped (exit 77).
#   deb_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
src=$2
if [ "$(id -u)" -ne 0 ] || [ -z "${CI:-}${SONDRIK_DEB_TEST:-}" ]; then
  echo "skipped: needs root and CI=1 or SONDRIK_DEB_TEST=1"
  exit 77
fi
packages=(sondrik-tools libsondrik-dev libsondrik1)
with_gateway=0
if [ -x "$build/gateway/s5gateway" ]; then
  with_gateway=1
  packages=(sondrik-gateway "${packages[@]}")
fi
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep "install ok installed" >/dev/null; then
    echo "skipped: $p is installed on this machine already; not touching it"
    exit 77
  fi
done

tmp=$(mktemp -d)
# One package test at a time on this machine; the packages go again whatever happens.
exec 9>/tmp/sondrik-deb-test.lock
flock -w 600 9
cleanup() {
  dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT

(cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" >/dev/null)
debs=("$tmp"/*.deb)
[ ${#debs[@]} -eq ${#packages[@]} ] || { echo "expected ${#packages[@]} packages, got: ${debs[*]}"; exit 1; }
for d in "${debs[@]}"; do
  echo "== $(basename "$d"): $(dpkg-deb -f "$d" Depends)"
done
dpkg -i "${debs[@]}" >/dev/null

rk512 --help >/dev/null
uses_installed() { # PROGRAM: it loads the packaged library
  local used
  used=$(ldd "$1" | awk '/libsondrik.so.1/ {print $3}')
  [ -n "$used" ] && [ "$(readlink -f "$used")" = "$(readlink -f /usr/lib/libsondrik.so.1)" ] ||
    { echo "$1 uses ${used:-no libsondrik}"; return 1; }
}
uses_installed "$(command -v rk512)"
cc -std=c11 -Wall -Werror "$src/consumer/consumer.c" $(pkg-config --cflags --libs sondrik) -o "$tmp/consumer"
"$tmp/consumer"
uses_installed "$tmp/consumer"
if [ $with_gateway -eq 1 ]; then
  uses_installed "$(command -v s5gateway)"
  s5gateway --config /etc/sondrik/gateway.yaml --check >/dev/null
  getent passwd s5gateway >/dev/null || { echo "no s5gateway user"; exit 1; }
  [ -f /usr/lib/systemd/system/s5gateway.service ] || [ -f /lib/systemd/system/s5gateway.service ] ||
    { echo "no systemd unit"; exit 1; }
fi
echo "package test passed"
