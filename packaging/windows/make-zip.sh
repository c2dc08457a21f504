#!/usr/bin/env bash
# make-zip.sh WIN32_BUILD WIN64_BUILD OUT_DIR: packs both Windows DLLs, their import
# libraries, the test programs Pollbench and Snapbench beside each DLL, the header, the .def
# file and the README for Windows users into one zip.
set -euo pipefail
cd "$(dirname "$0")/../.."
win32=$1
win64=$2
out=$3
version=$(sed -n 's/^project(Sondrik VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name="sondrik-$version-windows"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

mkdir -p "$stage/$name/x86" "$stage/$name/x64" "$stage/$name/include"
for pair in "x86:$win32:i686" "x64:$win64:x86_64"; do
  IFS=: read -r arch dir triplet <<<"$pair"
  cp "$dir/sondrik/sondrik.dll" "$dir/sondrik/libsondrik.dll.a" "$stage/$name/$arch/"
  "$triplet-w64-mingw32-strip" --strip-unneeded "$stage/$name/$arch/sondrik.dll"
  for program in pollbench snapbench; do
    cp "$dir/sondrik/$program.exe" "$stage/$name/$arch/"
    "$triplet-w64-mingw32-strip" "$stage/$name/$arch/$program.exe"
  done
done
cp sondrik/include/sondrik.h "$stage/$name/include/"
cp sondrik/sondrik.def "$stage/$name/x86/"
sed 's/@[0-9]*$//' sondrik/sondrik.def > "$stage/$name/x64/sondrik.def"
sed 's/$/\r/' packaging/windows/README.txt > "$stage/$name/README.txt"

mkdir -p "$out"
rm -f "$out/$name.zip"
(cd "$stage" && zip -qr -X "$OLDPWD/$out/$name.zip" "$name")
echo "$out/$name.zip"
