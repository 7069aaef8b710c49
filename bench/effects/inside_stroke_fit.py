#!/usr/bin/env python3
"""Fits the inside stroke's coverage at an anti-aliased edge against the
composite stored in effects_shape-fx2.psd: a polygon with a gradient
overlay, under the same polygon at fill 0 with a 4 px cyan inside stroke.

Each rule is drawn over psdcomp's own drawing of the polygon below (from
`psdcomp groups`) and graded as `psdcomp flatten --compare` grades: the
pixels more than 8 steps off on premultiplied values, and the mean. The
rules differ in which pixel of the edge a stroked pixel is measured from
(the nearest, or the one giving the most coverage) and in the level of the
inverted alpha below which an edge pixel counts as the layer's inside.

    /usr/bin/python3 bench/effects/inside_stroke_fit.py build/psdcomp DOCS/effects_shape-fx2.psd

Reads the document with psd-tools (its layers and stored composite).
"""
import os
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image
from psd_tools import PSDImage

SIZE = 4.0


def main():
    psdcomp, path = sys.argv[1], sys.argv[2]
    psd = PSDImage.open(path)
    stored = np.array(psd.topil().convert("RGBA")).astype(float)
    h, w = stored.shape[:2]
    with tempfile.TemporaryDirectory() as out:
        subprocess.run([psdcomp, "groups", path, "-o", out], check=True, stdout=subprocess.DEVNULL)
        below = np.array(Image.open(os.path.join(out, "Polygon 1.png")).convert("RGBA")).astype(float)
    under = np.zeros((h, w, 4))
    under[: below.shape[0], : below.shape[1]] = below
    top = psd[1]
    raw = np.round(top.numpy()[..., 3] * 255)
    alpha = np.zeros((h, w))
    x0, y0 = top.bbox[0], top.bbox[1]
    for y in range(h):
        for x in range(w):
            ly, lx = y - y0, x - x0
            if 0 <= ly < raw.shape[0] and 0 <= lx < raw.shape[1]:
                alpha[y, x] = raw[ly, lx] / 255
    cyan = np.array([0, 255, 255.0])

    def premultiplied(img):
        return np.concatenate([img[..., :3] * img[..., 3:4] / 255, img[..., 3:4]], -1)

    target = premultiplied(stored)

    def grade(cov):
        t = cov * alpha
        ab = under[..., 3] / 255
        ao = t + ab * (1 - t)
        col = np.stack([np.where(ao > 0, (cyan[k] * t + under[..., k] * ab * (1 - t)) / np.maximum(ao, 1e-9), 0)
                        for k in range(3)], -1)
        drawn = premultiplied(np.concatenate([np.round(col), np.round(ao * 255)[..., None]], -1))
        d = np.abs(drawn - target)
        return int((d.max(-1) > 8).sum()), float(d.mean()), float(d.max())

    def coverage(level, most):
        # The inverted alpha above the level, rescaled; beyond the layer: 1.
        inv = np.pad(1 - alpha, 1, constant_values=1.0)
        shape = np.where(inv > level, (inv - level) / (1 - level), 0.0)
        ys, xs = np.nonzero(shape > 0)
        cov = np.zeros((h, w))
        for y in range(h):
            for x in range(w):
                if alpha[y, x] == 0:
                    continue
                d = np.hypot(xs - 1 - x, ys - 1 - y)
                v = SIZE + shape[ys, xs] - d
                cov[y, x] = np.clip(v.max() if most else v[np.argmin(d)], 0, 1)
        return cov

    print("pixel measured from   level   >8 steps   mean    max")
    for most in (False, True):
        for level in (0, 5, 7, 9, 11, 13, 20):
            n, mean, top_ = grade(coverage(level / 255, most))
            print(f"{'the most' if most else 'the nearest':<20} {level:>6} {n:>10} {mean:>7.3f} {top_:>6.0f}")


if __name__ == "__main__":
    main()
