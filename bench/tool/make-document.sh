#!/usr/bin/env bash
# Writes the tool benchmark's document: SIZE x SIZE pixels, LAYERS layers of
# the canvas's size, 8-bit RGB with run-length channel data, as ImageMagick
# writes it. Each layer holds a gradient or translucent shapes with soft
# and hard edges, so that the layers compress as real artwork does and
# every layer covers much of the canvas. Deterministic.
#
#   bench/tool/make-document.sh OUT.psd [SIZE [LAYERS]]
set -euo pipefail
out=$1 size=${2:-4096} count=${3:-20}
convert=${CONVERT:-convert}
export MAGICK_CONFIGURE_PATH=$(cd "$(dirname "$0")" && pwd)  # policy.xml: room for the layers
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

colours=(red orange gold green teal blue purple magenta brown gray)
s=$size
layers=()
for ((i = 0; i < count; i++)); do
  c=${colours[i % ${#colours[@]}]}
  case $((i % 4)) in
    0) # a gradient, half of it translucent
       "$convert" -size "${s}x${s}" gradient:"$c-none" -rotate $((i * 37 % 360)) -gravity center -extent "${s}x${s}" \
         "PNG32:$work/$i.png" ;;
    1) # discs, translucent
       "$convert" -size "${s}x${s}" xc:none -fill "rgba(40,120,200,0.5)" -stroke "$c" -strokewidth $((s / 200 + 1)) \
         -draw "circle $((s * (i % 7 + 2) / 10)),$((s / 2)) $((s * (i % 7 + 2) / 10)),$((s / 10))" \
         -draw "circle $((s / 3)),$((s * (i % 5 + 3) / 10)) $((s / 3)),$((s * (i % 5 + 3) / 10 + s / 6))" \
         "PNG32:$work/$i.png" ;;
    2) # rectangles and a polygon, opaque and translucent
       "$convert" -size "${s}x${s}" xc:none -fill "$c" \
         -draw "rectangle $((s / 10)),$((s / 8)) $((s * 6 / 10)),$((s * 5 / 8))" -fill "rgba(250,220,90,0.6)" \
         -draw "polygon $((s / 2)),$((s / 20)) $((s * 19 / 20)),$((s * 9 / 10)) $((s / 20)),$((s * 8 / 10))" \
         "PNG32:$work/$i.png" ;;
    3) # a soft-edged vignette
       "$convert" -size "${s}x${s}" radial-gradient:"none-$c" -channel A -evaluate multiply 0.6 +channel \
         "PNG32:$work/$i.png" ;;
  esac
  "$convert" "$work/$i.png" -set label "layer $i" "PNG32:$work/$i.png"
  layers+=(-page "${s}x${s}+0+0" "$work/$i.png")
done
# The stored composite: the layers' flatten, as an editor stores it.
"$convert" -size "${s}x${s}" xc:none "${layers[@]}" -background none -flatten "PNG32:$work/composite.png"
"$convert" "$work/composite.png" "${layers[@]}" -compress RLE "$out"
