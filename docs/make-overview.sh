#!/usr/bin/env bash
# Makes docs/overview.png, the README's picture: the layers of
# samples/shapes.psd as `psdcomp groups` writes them, each shown in its place
# on the canvas over a checkerboard, beside the document as `psdcomp flatten`
# draws it. Run from the repository's root after a build:
#   docs/make-overview.sh [PSDCOMP]      (default build/psdcomp)
set -euo pipefail
psdcomp=${1:-build/psdcomp}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$psdcomp" groups samples/shapes.psd -o "$work/layers" >/dev/null
"$psdcomp" flatten samples/shapes.psd -o "$work/flat.png" >/dev/null

checker=(-size 480x320 pattern:checkerboard +level 65%,95%)
# One thumbnail per layer, bottom first, labelled with its record number and name.
montage=(-font Helvetica -pointsize 13 -background white)
while IFS=$'\t' read -r index x y file name; do
  convert "${checker[@]}" \( "$work/layers/$file" -repage "$x$y" \) -flatten -resize 160x107 "$work/$index.png"
  montage+=(-label "$index  $name" "$work/$index.png")
done < <(python3 -c '
import json, sys
for layer in json.load(open(sys.argv[1]))["layers"]:
    if layer["file"]:
        r = layer["rect"]
        print(layer["index"], "%+d" % r["x"], "%+d" % r["y"], layer["file"], layer["name"], sep="\t")
' "$work/layers/manifest.json")
montage "${montage[@]}" -tile 4x -geometry +6+4 "$work/layers.png"
convert "${checker[@]}" "$work/flat.png" -flatten -resize 348x232 "$work/flat-small.png"

convert -background white -font Helvetica -pointsize 15 \
  \( label:"its layers: psdcomp groups" -gravity center -extent 688x30 "$work/layers.png" -append \) \
  \( label:"samples/shapes.psd: psdcomp flatten" -gravity center -extent 372x30 \
     \( "$work/flat-small.png" -bordercolor white -border 12x4 \) -append \) \
  -gravity north +append -bordercolor white -border 8 -depth 8 -strip -define png:compression-level=9 \
  docs/overview.png
echo "docs/overview.png: $(identify -format '%wx%h' docs/overview.png), $(stat -c %s docs/overview.png) bytes"
