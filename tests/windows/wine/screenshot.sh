#!/bin/sh
# screenshot.sh OUT.png: the whole X screen ($DISPLAY) as OUT.png, and the same picture as
# OUT.ppm (binary RGB, for a test to read). OUT.png appears last and complete, so a caller
# may wait for it.
#
# The screen comes from `xwd -root`. Windows with save-under (wine gives it to dialog boxes
# and message boxes) read back black from the root on Xvfb, so each viewable one is taken
# by itself (`xwd -id`) and laid over the screen at its place, lowest first.
set -eu
out=$1
base=${out%.png}
convert=convert
[ -x /usr/bin/convert ] && convert=/usr/bin/convert # ImageMagick's own
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

xwd -root -silent | "$convert" xwd:- "png:$work/screen.png"
# Every window (wine's virtual desktop holds the program windows), topmost first.
ids=$(xwininfo -root -tree | sed -n 's/^ *\(0x[0-9a-f]*\) .*/\1/p')
layers=""
for id in $ids; do
  info=$(xwininfo -id "$id" -all 2>/dev/null) || continue
  echo "$info" | grep -q 'Map State: IsViewable' || continue
  echo "$info" | grep -q 'Save Under State: yes' || continue
  x=$(echo "$info" | sed -n 's/.*Absolute upper-left X: *\(-*[0-9]*\).*/\1/p')
  y=$(echo "$info" | sed -n 's/.*Absolute upper-left Y: *\(-*[0-9]*\).*/\1/p')
  xwd -id "$id" -silent | "$convert" xwd:- "png:$work/$id.png" || continue
  layers="$id:$x:$y $layers" # lowest first
done
for layer in $layers; do
  IFS=: read -r id x y <<EOT
$layer
EOT
  "$convert" "$work/screen.png" "$work/$id.png" -geometry "+$x+$y" -composite "png:$work/screen.png"
done
"$convert" "$work/screen.png" -strip -depth 8 "ppm:$base.part.ppm"
mv "$work/screen.png" "$base.part.png"
mv "$base.part.ppm" "$base.ppm"
mv "$base.part.png" "$out"
