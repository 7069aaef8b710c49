#!/usr/bin/env bash
# Regenerates the sample documents in this folder with ImageMagick (Debian
# package imagemagick): every layer is drawn into its own PNG, then `convert`
# assembles the layered PSD, placing each layer at its page offset. The first
# image handed to it, ImageMagick's flatten of the layers, becomes the stored
# composite. Output is deterministic; run from anywhere:
#
#   samples/make-samples.sh            # uses `convert` from PATH
#   CONVERT=/usr/bin/convert-im6.q16 samples/make-samples.sh
set -euo pipefail
convert=${CONVERT:-convert}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

layers=()  # -page arguments and layer files of the document being assembled
n=0

# layer WIDTH HEIGHT X Y LABEL SOURCE IMAGEMAGICK-ARGS...: draws one layer,
# starting from the WIDTHxHEIGHT image SOURCE (xc:none for a transparent
# canvas, or a gradient), and places it at X,Y of the document.
layer() {
  local w=$1 h=$2 x=$3 y=$4 label=$5 source=$6
  shift 6
  local file=$work/layer$((n++)).png
  "$convert" -size "${w}x${h}" "$source" "$@" -set label "$label" "PNG32:$file"
  layers+=(-page "$(printf '%+d%+d' "$x" "$y")" "$file")
}

# soft COLOUR SIGMA: arguments that blur a drawn shape's alpha and give every
# pixel of it COLOUR, so that its soft edge fades out in its own colour.
soft() { echo "-channel A -blur 0x$2 +channel -channel RGB -fill $1 -colorize 100 +channel"; }

# document NAME WIDTH HEIGHT DEPTH: writes the layers drawn since the last
# call as NAME.psd, with their flatten as the stored composite.
document() {
  local name=$1 w=$2 h=$3 depth=$4
  # The stored composite is kept blended over white, as readers expect of it.
  "$convert" -size "${w}x${h}" xc:none "${layers[@]}" -background none -flatten \
    \( +clone -background white -flatten \) +swap -compose CopyOpacity -composite "PNG32:$work/$name-composite.png"
  local placed=() i
  for ((i = 0; i < ${#layers[@]}; i += 3)); do
    placed+=(-page "${w}x${h}${layers[i + 1]}" "${layers[i + 2]}")
  done
  "$convert" "$work/$name-composite.png" "${placed[@]}" -depth "$depth" -compress zip "$here/$name.psd"
  layers=()
  echo "$name.psd: $(stat -c %s "$here/$name.psd") bytes"
}

# shapes: overlapping semi-transparent shapes over an opaque gradient, two of
# them partly outside the canvas.
layer 480 320 0 0 "background" gradient:'#f4efe4-#c9d8e6'
layer 200 200 70 40 "red disc" xc:none -fill 'rgba(225,40,60,0.65)' -draw 'circle 100,100 100,8'
layer 200 200 190 40 "green disc" xc:none -fill 'rgba(40,180,90,0.55)' -draw 'circle 100,100 100,8'
layer 200 200 130 130 "blue disc" xc:none -fill 'rgba(40,90,230,0.6)' -draw 'circle 100,100 100,8'
layer 160 150 -50 -40 "star, off the top left" xc:none -fill 'rgba(250,200,20,0.8)' -stroke 'rgba(120,80,0,0.9)' \
  -strokewidth 4 -draw 'polygon 80,5 98,58 155,58 109,90 126,145 80,112 34,145 51,90 5,58 62,58'
layer 190 110 380 240 "bar, off the bottom right" xc:none -fill 'rgba(150,60,200,0.7)' -draw 'roundrectangle 0,0 189,109 24,24'
layer 480 320 0 0 "soft vignette" radial-gradient:'none-rgba(20,20,40,0.35)'
document shapes 480 320 8

# shadows: cards with soft drop shadows on a transparent canvas, 16 bits per
# channel; the lowest shadow runs off the bottom edge.
card() {  # card X Y WIDTH HEIGHT COLOUR NAME
  local x=$1 y=$2 w=$3 h=$4 colour=$5 name=$6
  layer $((w + 48)) $((h + 48)) $((x - 16)) $((y - 12)) "$name shadow" xc:none -fill 'rgba(0,0,0,0.55)' \
    -draw "roundrectangle 24,24 $((w + 23)),$((h + 23)) 14,14" -channel A -blur 0x7 +channel
  layer "$w" "$h" "$x" "$y" "$name" xc:none -fill "$colour" -draw "roundrectangle 0,0 $((w - 1)),$((h - 1)) 14,14"
  layer "$w" $((h / 2)) "$x" "$y" "$name gloss" gradient:'rgba(255,255,255,0.45)-none' -alpha set \
    \( -size "${w}x$((h / 2))" xc:none -fill white -draw "roundrectangle 0,0 $((w - 1)),$((h + 20)) 14,14" \) \
    -compose DstIn -composite
}
card 40 40 150 100 '#f2f2f2' "white card"
card 150 110 170 110 'rgba(255,170,60,0.92)' "orange card"
card 70 200 140 120 'rgba(70,130,220,0.85)' "blue card"
document shadows 400 300 16

# sprites: small soft-edged sprites scattered over a small canvas, some
# overlapping and two partly outside: one layer per sprite, for `groups`.
sprite=0
for placement in "20 20 #e74c3c" "80 14 #f1c40f" "140 30 #2ecc71" "200 10 #3498db" \
            "40 90 #9b59b6" "100 80 #1abc9c" "124 100 #e67e22" "-18 130 #34495e" \
            "60 140 #ff66aa" "92 150 #66ccff" "180 140 #99cc33" "230 160 #cc3333"; do
  read -r x y colour <<<"$placement"
  case $((sprite % 3)) in
    0) layer 48 48 "$x" "$y" "sprite $sprite" xc:none -fill "$colour" -draw 'circle 24,24 24,6' $(soft "$colour" 2) ;;
    1) layer 48 48 "$x" "$y" "sprite $sprite" xc:none -fill "${colour}bf" -draw 'polygon 24,2 46,24 24,46 2,24' ;;
    2) layer 48 48 "$x" "$y" "sprite $sprite" xc:none -fill none -stroke "$colour" -strokewidth 7 -draw 'circle 24,24 24,8' ;;
  esac
  sprite=$((sprite + 1))
done
document sprites 256 192 8

# poster: a larger document for timing, with large semi-transparent layers.
layer 1280 720 0 0 "sky" gradient:'#1d2b53-#f29e6d'
layer 600 600 730 -130 "sun glow" radial-gradient:'rgba(255,236,170,0.95)-none'
layer 1400 400 -60 370 "far hills" xc:none -fill 'rgba(70,60,110,0.8)' \
  -draw 'polygon 0,400 0,170 200,80 410,160 600,60 830,150 1070,40 1400,140 1400,400' -blur 0x1
layer 1330 350 -30 430 "near hills" xc:none -fill 'rgba(30,40,70,0.92)' \
  -draw 'polygon 0,350 0,130 280,40 510,120 790,30 1000,110 1330,50 1330,350'
layer 470 160 120 90 "cloud" xc:none -fill white -draw 'ellipse 235,80 200,46 0,360' \
  -draw 'ellipse 150,66 94,54 0,360' -draw 'ellipse 315,64 106,50 0,360' $(soft white 8) -channel A -evaluate multiply 0.75 +channel
layer 1000 240 140 250 "title shadow" xc:none -fill 'rgba(0,0,0,0.5)' -draw 'roundrectangle 40,40 959,199 26,26' \
  -channel A -blur 0x12 +channel
layer 930 170 160 265 "title bar" xc:none -fill 'rgba(255,250,240,0.82)' -draw 'roundrectangle 0,0 929,169 26,26'
layer 1280 120 0 640 "foreground haze" gradient:'none-rgba(10,10,30,0.6)'
document poster 1280 720 8
