#!/usr/bin/env bash
# pip install of the python folder, as a user does it, offline: into a fresh virtual
# environment with Debian's setuptools, from a copy (a build leaves files behind). The
# installed package loads the library and says its version, which pyproject.toml also says.
#   pip_install_test.sh SOURCE_DIR LIBRARY
set -euo pipefail
src=$1
lib=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
/usr/bin/python3 -c 'import setuptools, venv' 2>/dev/null || { echo "skipped: python3-setuptools or python3-venv missing"; exit 77; }
cp -r "$src/python" "$tmp/src"
rm -rf "$tmp/src/tests"
/usr/bin/python3 -m venv --system-site-packages "$tmp/venv"
"$tmp/venv/bin/pip" install -q --no-deps --no-build-isolation --no-index "$tmp/src"
cd "$tmp"
got=$(SONDRIK_LIBRARY=$lib "$tmp/venv/bin/python" -c '
import os, sondrik
assert sondrik.__file__.startswith(os.environ["VIRTUAL_ENV"] if "VIRTUAL_ENV" in os.environ else "'"$tmp"'/venv"), sondrik.__file__
assert os.path.exists(os.path.join(os.path.dirname(sondrik.__file__), "py.typed"))
print(sondrik.__version__, sondrik.library_version())')
want=$(sed -n 's/^version = "\(.*\)"/\1/p' "$src/python/pyproject.toml")
[ "$got" = "$want $want" ] || { echo "installed: $got, pyproject.toml: $want"; exit 1; }
echo "pip install test passed"
