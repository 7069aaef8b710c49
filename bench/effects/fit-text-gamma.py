#!/usr/bin/python3
"""Fits the gamma in which the editor mixes type layers' colours.

For each shown type layer of the documents, the backdrop under each of its
pixels is recovered from a flatten and the stored composite is compared
with the text mixed over it in gamma g: ((1 - t) b^g + t s^g)^(1/g), t the
text's alpha x opacity. Prints the mean and largest difference per gamma
for each layer, over the layer's pixels with any alpha. Found: 1.55 fits
best overall (1.5 to 1.6 per layer, five documents); plain "over" (1.0) is
4 to 17 steps off on average.

  bench/effects/fit-text-gamma.py --over OVER.png DOC.psd
  bench/effects/fit-text-gamma.py DOC.psd ...

With --over, OVER.png is a flatten that laid the type as plain "over";
without it the backdrop comes from a flatten with psdcomp (which mixes in
the fitted gamma, 1.55; the backdrop is recovered with that gamma then).
Layers with effects or layers above them skew their own figures.
Reads the documents with psd-tools (as a reader only).
"""
import argparse
import os
import subprocess
import tempfile

import numpy as np
from PIL import Image
from psd_tools import PSDImage

GAMMAS = [1.0, 1.3, 1.4, 1.45, 1.5, 1.55, 1.6, 1.7, 1.8, 2.2]


def flatten(doc, *extra):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, 'x.png')
        subprocess.run([os.environ.get('PSDCOMP', 'build/psdcomp'), 'flatten', doc, '-o', out, *extra],
                       check=True, capture_output=True)
        return np.asarray(Image.open(out).convert('RGBA')).astype(float)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('docs', nargs='+')
    ap.add_argument('--over', help='a flatten of the (single) document with the type laid as plain over')
    args = ap.parse_args()
    for doc in args.docs:
        psd = PSDImage.open(doc)
        stored = flatten(doc, '--stored')
        mine = np.asarray(Image.open(args.over).convert('RGBA')).astype(float) if args.over else flatten(doc)
        used = 1.0 if args.over else 1.55
        print(doc)
        for layer in psd.descendants():
            if layer.kind != 'type' or not layer.is_visible():
                continue
            a = np.asarray(layer.topil().convert('RGBA')).astype(float)
            x0, y0 = layer.bbox[0], layer.bbox[1]
            H, W = stored.shape[:2]
            ys, ye, xs, xe = max(0, y0), min(H, y0 + a.shape[0]), max(0, x0), min(W, x0 + a.shape[1])
            a = a[ys - y0:ye - y0, xs - x0:xe - x0]
            s, m = stored[ys:ye, xs:xe, :3], mine[ys:ye, xs:xe, :3] / 255
            t = (a[:, :, 3] / 255 * layer.opacity / 255)[..., None]
            c = a[:, :, :3] / 255
            shown = a[:, :, 3] > 0
            with np.errstate(divide='ignore', invalid='ignore'):
                # The backdrop that gives our flatten in the gamma it was made with.
                b = np.where(t < 0.999, ((m ** used - t * c ** used) / (1 - t)).clip(0) ** (1 / used), 0)
            figures = []
            for g in GAMMAS:
                r = (t * c ** g + (1 - t) * b ** g) ** (1 / g) * 255
                d = np.abs(np.round(r) - s)[shown]
                figures.append('%.2f: %.2f/%d' % (g, d.mean(), d.max()))
            print('  %-32.32s %5d px  %s' % (layer.name, shown.sum(), '  '.join(figures)))


if __name__ == '__main__':
    main()
