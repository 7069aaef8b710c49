#!/usr/bin/env python3
"""The fit behind the stroke's distance (docs/effects.md, "The stroke's
distance"): the stored composite of effects_stroke-effects.psd around the
hard square corners of its outside strokes, against what each candidate
rule gives there. A corner's pixels sit at (dx, dy) from the corner pixel
of the shape (both outside it); size is the stroke's.

    bench/effects/stroke-corners.py build/psdcomp DOCUMENTS/effects_stroke-effects.psd

Prints, per corner pixel, the stored alpha and each rule's: the Euclidean
distance between pixel centres (clamp(size + 1 - d)), the round join (the
pixel's area within size of the square), and the chamfer distance of the
moves 1, sqrt 2 and sqrt 5 (what the renderer now uses).
"""
import math
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image

# (layer name, size, the corner pixel of the shape, the direction outwards)
CORNERS = [
    ("Shape Rectangle, top left", 3, (4, 3), (-1, -1)),
    ("Raster OutsetFrame, bottom left", 3, (4, 87), (-1, 1)),
    ("Solid color, top left", 4, (4, 131), (-1, -1)),
]


def chamfer(u, v):
    u, v = abs(u), abs(v)
    if u < v:
        u, v = v, u
    if u >= 2 * v:
        return (u - 2 * v) + v * math.sqrt(5)
    return (2 * v - u) * math.sqrt(2) + (u - v) * math.sqrt(5)


def round_join(dx, dy, size, n=64):
    # The shape's corner at the pixel's corner nearest it; the pixel spans dx - 1 .. dx, dy - 1 .. dy.
    s = (np.arange(n) + 0.5) / n
    x = dx - 1 + s[None, :]
    y = dy - 1 + s[:, None]
    d = np.hypot(np.maximum(x, 0), np.maximum(y, 0))
    return float((d <= size).mean())


def main():
    psdcomp, doc = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as work:
        stored = f"{work}/stored.png"
        subprocess.run([psdcomp, "flatten", doc, "-o", stored, "--stored"], check=True, stdout=subprocess.DEVNULL)
        alpha = np.asarray(Image.open(stored).convert("RGBA"))[..., 3].astype(int)
    print(f"{'corner':34} size  dx dy  stored  euclid  round  chamfer")
    for name, size, (cx, cy), (sx, sy) in CORNERS:
        for dx in range(0, size + 1):
            for dy in range(0, size + 1):
                if dx + dy == 0:
                    continue
                d = math.hypot(dx, dy)
                if not size - 1 < d < size + 1:
                    continue
                got = alpha[cy + sy * dy, cx + sx * dx]
                rules = [
                    255 * min(max(size + 1 - d, 0), 1),
                    255 * round_join(dx, dy, size),
                    255 * min(max(size + 1 - chamfer(dx, dy), 0), 1),
                ]
                print(f"{name:34} {size:4} {dx:3} {dy:2} {got:7} " + " ".join(f"{r:6.0f}" for r in rules))


if __name__ == "__main__":
    main()
