#!/usr/bin/env bash
# cmake --install into a temporary prefix, then build and run a small C program against
# it once through pkg-config and once through find_package, and run the installed rk512.
#   install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(find "$prefix" -name 'libsondrik.so.1' -printf '%h\n' | head -1)
for f in "$libdir/libsondrik.so" "$libdir/libsondrik.so.1" "$prefix/include/sondrik.h" \
         "$libdir/pkgconfig/sondrik.pc" "$libdir/cmake/Sondrik/SondrikConfig.cmake" \
         "$prefix/bin/rk512" "$prefix/bin/s5sim"; do
  [ -e "$f" ] || { echo "not installed: $f"; exit 1; }
done
[ "$(readlink "$libdir/libsondrik.so.1")" = "$(basename "$(readlink -f "$libdir/libsondrik.so.1")")" ]
objdump -p "$libdir/libsondrik.so.1" | grep 'SONAME *libsondrik.so.1$' >/dev/null || { echo "wrong soname"; exit 1; }

# Man pages from docs/ (when pandoc made them): the programs', and one per export.
if command -v pandoc >/dev/null; then
  man="$prefix/share/man"
  for f in "$man/man1/rk512.1" "$man/man1/s5sim.1" "$man/man3/RK512_OpenComm.3" "$man/man3/RK512_GetPortErrorText.3"; do
    [ -s "$f" ] || { echo "no man page $f"; exit 1; }
  done
  exports=$(grep -c '^RK512_API(' "$prefix/include/sondrik.h")
  pages=$(ls "$man/man3" | wc -l)
  [ "$pages" -eq "$exports" ] || { echo "$pages section 3 pages for $exports exports"; exit 1; }
  man -l "$man/man1/rk512.1" 2>/dev/null | grep -q 'rk512 - read, write and poll' || { echo "rk512.1 unreadable"; exit 1; }
fi
for f in libsondrik1/README.md libsondrik1/CHANGELOG.md libsondrik-dev/exports.md sondrik-tools/tools.md \
         python3-sondrik/python.md; do
  [ -s "$prefix/share/doc/$f" ] || { echo "not installed: share/doc/$f"; exit 1; }
done

# pkg-config
export PKG_CONFIG_PATH=$libdir/pkgconfig
cc -std=c11 -Wall -Werror "$src/consumer/consumer.c" $(pkg-config --cflags --libs sondrik) -o "$tmp/by-pkg-config"
LD_LIBRARY_PATH=$libdir "$tmp/by-pkg-config"
LD_LIBRARY_PATH=$libdir ldd "$tmp/by-pkg-config" | grep "$libdir/libsondrik.so.1" >/dev/null || { echo "not the installed library"; exit 1; }

# The README's C example, as written: it names the device it could not open and why.
awk '/^    #include <sondrik.h>/ {on=1} on && /^is installed/ {exit} on {sub(/^    /, ""); print}' \
  "$src/../../README.md" > "$tmp/readme.c"
cc -std=c11 -Wall -Werror "$tmp/readme.c" $(pkg-config --cflags --libs sondrik) -o "$tmp/readme"
if LD_LIBRARY_PATH=$libdir "$tmp/readme" /dev/sondrik-none 2>"$tmp/readme.err"; then
  echo "README example: opened a missing device"; exit 1
fi
grep -qx 'cannot open the serial port: open /dev/sondrik-none: No such file or directory' "$tmp/readme.err" ||
  { echo "README example said:"; cat "$tmp/readme.err"; exit 1; }

# The installed examples as a user runs them: the C example built with its own Makefile, the
# Python example against the installed binding; the README shows them as they are.
source "$src/examples.sh"
doc=$prefix/share/doc
diff -B <(awk '/^    #include <sondrik.h>/ {on=1} on && /^is installed/ {exit} on {sub(/^    /, ""); print}' \
  "$src/../../README.md") "$doc/libsondrik-dev/examples/read_db.c" >/dev/null ||
  { echo "the README's C example is not the installed one"; exit 1; }
PKG_CONFIG_PATH=$libdir/pkgconfig LD_LIBRARY_PATH=$libdir run_c_example "$prefix/bin/s5sim" "$doc/libsondrik-dev/examples"
PYTHONPATH=$(dirname "$(find "$prefix" -name __init__.py -path '*/sondrik/*' | head -1)")/.. LD_LIBRARY_PATH=$libdir \
  run_python_example "$prefix/bin/s5sim" "$doc/python3-sondrik/examples/example.py" python3
if [ -x "$build/gateway/s5gateway" ]; then
  LD_LIBRARY_PATH=$libdir "$prefix/bin/s5gateway" --config "$doc/sondrik-gateway/examples/gateway.example.yaml" \
    --check >/dev/null || { echo "the installed gateway example does not pass --check"; exit 1; }
  check_completions "$prefix/share/bash-completion/completions" s5gateway
else
  check_completions "$prefix/share/bash-completion/completions"
fi
# The wheel: pip puts it into any Python environment, and it finds the library the system's
# way.
LD_LIBRARY_PATH=$libdir wheel_in_venv "$src/../.."

# find_package
cmake -S "$src/consumer" -B "$tmp/consumer-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$tmp/consumer-build" >/dev/null
LD_LIBRARY_PATH=$libdir "$tmp/consumer-build/consumer"

# The installed programs find the installed library by themselves.
"$prefix/bin/rk512" --help >/dev/null
used=$(ldd "$prefix/bin/rk512" | awk '/libsondrik.so.1/ {print $3}')
[ "$(readlink -f "$used")" = "$(readlink -f "$libdir/libsondrik.so.1")" ] || { echo "rk512 uses $used"; exit 1; }
echo "install test passed"
