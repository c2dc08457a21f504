#!/usr/bin/env bash
# Man pages made from docs/ with pandoc, so that no copy is kept by hand:
#   man1/rk512.1, man1/s5sim.1, man1/s5gateway.1 from docs/tools.md (each program's section),
#   man3/RK512_*.3 from docs/exports.md (one page per export's entry).
#   man_pages.sh DOCS_DIR OUT_DIR VERSION
set -euo pipefail
docs=$1
out=$2
version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rm -rf "$out/man1" "$out/man3"
mkdir -p "$out/man1" "$out/man3"

page() { # NAME SECTION SUMMARY BODY_FILE: pandoc's man page with a NAME section first
  local name=$1 section=$2 summary=$3 body=$4
  {
    printf -- '---\ntitle: %s\nsection: %s\nheader: Sondrik\nfooter: Sondrik %s\n---\n\n' "$name" "$section" "$version"
    printf '# NAME\n\n%s - %s\n\n' "$name" "$summary"
    cat "$body"
    if [ "$section" = 3 ]; then
      printf '\n# SEE ALSO\n\nThe Sondrik reference: exports.md and error-codes.md in /usr/share/doc/libsondrik-dev or the project'"'"'s docs/ folder.\n'
    fi
  } > "$work/page.md"
  # Links to the other documents stay as their text; headings one level up.
  sed -e 's/\[\([^]]*\)\]([^)]*\.md[^)]*)/\1/g' "$work/page.md" > "$work/page2.md"
  pandoc -s -f markdown -t man "$work/page2.md" -o "$out/man$section/$name.$section"
}

# The programs: their sections of tools.md, subsections one level up.
awk -v dir="$work" '
  /^## / { name = $2; file = dir "/" name ".md"; next }
  name != "" { line = $0; sub(/^### /, "# ", line); print line > file }
' "$docs/tools.md"
for program in rk512 s5sim s5gateway; do
  [ -s "$work/$program.md" ] || { echo "docs/tools.md has no section ## $program" >&2; exit 1; }
  { printf '# DESCRIPTION\n\n'; cat "$work/$program.md"; } > "$work/$program.body"
  case $program in
    rk512) summary="read, write and poll S5 PLC operands over RK 512 / 3964(R)" ;;
    s5sim) summary="S5 PLC simulator: the responding station of 3964(R) with RK 512" ;;
    s5gateway) summary="polled items of S5 PLCs to an MQTT broker, and writes back" ;;
  esac
  page "$program" 1 "$summary" "$work/$program.body"
done

# The exports: each ### `RK512_Name` entry of exports.md up to the next heading.
awk -v dir="$work/exports" '
  BEGIN { system("mkdir -p " dir) }
  /^##/ { name = ""; }
  /^### `RK512_[A-Za-z0-9_]+`$/ { name = $2; gsub(/`/, "", name); file = dir "/" name; next }
  name != "" { print > file }
' "$docs/exports.md"
count=0
for body in "$work"/exports/RK512_*; do
  name=$(basename "$body")
  # The first sentence of the entry after its signature, for the NAME line.
  summary=$(awk 'f && NF { p = p (p == "" ? "" : " ") $0; next } f && p != "" { exit }
                 /^```$/ && seen { f = 1 } /^```c$/ { seen = 1 } END { print p }' "$body" |
            sed -e 's/\*\*//g' -e 's/`//g' -e 's/\. .*//' -e 's/\.$//')
  {
    printf '# SYNOPSIS\n\n```c\n#include <sondrik.h>\n```\n\n'
    awk '/^```c$/ { f = 1 } f { print } f && /^```$/ { exit }' "$body"
    printf '\n# DESCRIPTION\n\n'
    awk 'done { print } /^```$/ && started { done = 1 } /^```c$/ { started = 1 }' "$body"
  } > "$work/$name.body"
  page "$name" 3 "${summary:-a function of the Sondrik library}" "$work/$name.body"
  count=$((count + 1))
done
echo "man pages: 3 programs, $count exports"
