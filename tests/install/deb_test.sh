#!/usr/bin/env bash
# The Debian packages as a user installs them: build them with cpack, dpkg -i all of them,
# run rk512 --help, a C program built through pkg-config against the installed library and
# the Python binding with Debian's python3, the installed examples and bash completions, the
# Python wheel in a venv, remove and purge the gateway (its unit and its user go), then
# purge them all again. Runs only as root in CI (CI set) or when SONDRIK_DEB_TEST=1;
# otherwise it reports itself skipped (exit 77).
#   deb_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
src=$2
if [ "$(id -u)" -ne 0 ] || [ -z "${CI:-}${SONDRIK_DEB_TEST:-}" ]; then
  echo "skipped: needs root and CI=1 or SONDRIK_DEB_TEST=1"
  exit 77
fi
packages=(python3-sondrik sondrik-tools libsondrik-dev libsondrik1)
# The About plugin, where it was built, comes as a package of its own.
ls "$build"/sondrik/libsondrik_about_x11.so >/dev/null 2>&1 && packages=(libsondrik-about-x11 "${packages[@]}")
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
# in_package PACKAGE REGEX: a file of the installed PACKAGE matches. The list is taken whole
# first: with pipefail, a grep -q that stops at its first match would fail dpkg's pipe.
in_package() { dpkg -L "$1" >"$tmp/files" && grep -q -- "$2" "$tmp/files"; }

(cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" >/dev/null)
debs=("$tmp"/*.deb)
[ ${#debs[@]} -eq ${#packages[@]} ] || { echo "expected ${#packages[@]} packages, got: ${debs[*]}"; exit 1; }
for d in "${debs[@]}"; do
  echo "== $(basename "$d"): $(dpkg-deb -f "$d" Depends)"
done
# A server install pulls no X11: the library's package does not depend on it.
if dpkg-deb -f "$tmp"/libsondrik1_*.deb Depends | grep -qi 'libx'; then
  echo "libsondrik1 depends on X11: $(dpkg-deb -f "$tmp"/libsondrik1_*.deb Depends)"; exit 1
fi
# The gateway's Sparkplug payloads come from the system's protobuf-c: a dependency of its own.
if [ $with_gateway -eq 1 ] && ! dpkg-deb -f "$tmp"/sondrik-gateway_*.deb Depends | grep -q 'libprotobuf-c1'; then
  echo "sondrik-gateway does not depend on libprotobuf-c1: $(dpkg-deb -f "$tmp"/sondrik-gateway_*.deb Depends)"; exit 1
fi
dpkg -i "${debs[@]}" >/dev/null

rk512 --help >/dev/null
# Reference where users look for it: man pages and the documentation folders.
man -w rk512 >/dev/null && man -w s5sim >/dev/null && man -w 3 RK512_OpenComm >/dev/null ||
  { echo "man pages missing"; exit 1; }
in_package sondrik-tools '/man1/rk512\.1' || { echo "rk512.1 not in sondrik-tools"; exit 1; }
in_package libsondrik-dev '/man3/RK512_GetPortErrorText\.3' || { echo "section 3 not in libsondrik-dev"; exit 1; }
for f in libsondrik1/README.md libsondrik1/CHANGELOG.md sondrik-tools/README.md python3-sondrik/python.md; do
  [ -s "/usr/share/doc/$f" ] || { echo "/usr/share/doc/$f missing"; exit 1; }
done
uses_installed() { # PROGRAM: it loads the packaged library
  local used
  used=$(ldd "$1" | awk '/libsondrik.so.1/ {print $3}')
  [ -n "$used" ] && [ "$(readlink -f "$used")" = "$(readlink -f "$packaged")" ] ||
    { echo "$1 uses ${used:-no libsondrik}"; return 1; }
}
# The library in the multiarch directory, as Debian's own.
packaged=$(dpkg -L libsondrik1 | grep '/libsondrik\.so\.1$')
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
[ "$packaged" = "/usr/lib/$multiarch/libsondrik.so.1" ] || { echo "library installed as $packaged"; exit 1; }
uses_installed "$(command -v rk512)"
cc -std=c11 -Wall -Werror "$src/consumer/consumer.c" $(pkg-config --cflags --libs sondrik) -o "$tmp/consumer"
"$tmp/consumer"
uses_installed "$tmp/consumer"
# Debian's own interpreter, not one a user put first on PATH.
[ "$(cd "$tmp" && /usr/bin/python3 -c 'import sondrik; print(sondrik.library_version() == sondrik.__version__)')" = True ] ||
  { echo "python3-sondrik does not load the installed library"; exit 1; }
# The installed examples, from where the packages put them.
source "$src/examples.sh"
run_c_example "$(command -v s5sim)" /usr/share/doc/libsondrik-dev/examples
run_python_example "$(command -v s5sim)" /usr/share/doc/python3-sondrik/examples/example.py /usr/bin/python3
wheel_in_venv "$src/../.."
completions=/usr/share/bash-completion/completions
if [ $with_gateway -eq 1 ]; then
  check_completions $completions s5gateway
else
  check_completions $completions
fi
if [ $with_gateway -eq 1 ]; then
  uses_installed "$(command -v s5gateway)"
  s5gateway --config /usr/share/doc/sondrik-gateway/examples/gateway.example.yaml --check >/dev/null ||
    { echo "the gateway's example does not pass --check"; exit 1; }
  s5gateway --config /etc/sondrik/gateway.yaml --check >/dev/null
  getent passwd s5gateway >/dev/null || { echo "no s5gateway user"; exit 1; }
  in_package sondrik-gateway '/man1/s5gateway\.1' || { echo "s5gateway.1 not in sondrik-gateway"; exit 1; }
  for doc in README.md CHANGELOG.md tools.md device-server.md; do
    in_package sondrik-gateway "/usr/share/doc/sondrik-gateway/$doc" ||
      { echo "$doc not in sondrik-gateway"; exit 1; }
  done
  [ -f /usr/lib/systemd/system/s5gateway.service ] || [ -f /lib/systemd/system/s5gateway.service ] ||
    { echo "no systemd unit"; exit 1; }
  # Removing stops and disables the unit and keeps the user and the configuration; purging
  # removes them too. (Without a running systemd here, the enabled unit is its symlink.)
  wants=/etc/systemd/system/multi-user.target.wants/s5gateway.service
  systemctl enable s5gateway.service >/dev/null 2>&1 || true
  [ -L $wants ] || { echo "systemctl enable made no $wants"; exit 1; }
  dpkg -r sondrik-gateway >/dev/null
  [ ! -e $wants ] && [ ! -L $wants ] || { echo "dpkg -r left the unit enabled"; exit 1; }
  getent passwd s5gateway >/dev/null || { echo "dpkg -r removed the user"; exit 1; }
  [ -f /etc/sondrik/gateway.yaml ] || { echo "dpkg -r removed the configuration"; exit 1; }
  dpkg -P sondrik-gateway >/dev/null
  ! getent passwd s5gateway >/dev/null || { echo "dpkg -P left the user s5gateway"; exit 1; }
  ! getent group s5gateway >/dev/null || { echo "dpkg -P left the group s5gateway"; exit 1; }
  [ ! -e /etc/sondrik/gateway.yaml ] || { echo "dpkg -P left /etc/sondrik/gateway.yaml"; exit 1; }
fi
echo "package test passed"
