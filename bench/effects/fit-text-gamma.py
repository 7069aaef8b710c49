#!/usr/bin/python3
"""Fits the curve through which the editor mixes type layers' colours.

For each shown type layer without effects of the documents, the backdrop
under each of its pixels is recovered from psdcomp's flatten (inverting the
mix the renderer used, --used), and the stored composite is compared with
the text mixed over that backdrop through G(v) = ((v + k) / (1 + k))^g:
G^-1((1 - t) G(b) + t G(s)), t the text's alpha x opacity. Prints each
layer's figures for a few pure powers (k = 0), then the best (g, k) over all
the documents' pixels together.

  bench/effects/fit-text-gamma.py DOC.psd ...

Found (explanations.psd, credits.psd, masks2.psd, the deepin manual's
main.psd; 23,000 channel values of anti-aliased or translucent text):
g = 1.7, k = 0.1 leaves every value within 1 step (mean 0.1); the best
pure power, 1.55, leaves up to 7 (mean 0.5 to 1.9 per layer), plain "over"
up to 40 (mean 6 to 25 per layer).
Reads the documents with psd-tools (as a reader only).
"""
import argparse
import os
import subprocess
import tempfile

import numpy as np
from PIL import Image
from psd_tools import PSDImage


def flatten(doc, *extra):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, 'x.png')
        subprocess.run([os.environ.get('PSDCOMP', 'build/psdcomp'), 'flatten', doc, '-o', out, *extra],
                       check=True, capture_output=True)
        return np.asarray(Image.open(out).convert('RGBA')).astype(float)


def curve(g, k):
    return (lambda v: ((v + k) / (1 + k)) ** g), (lambda u: u ** (1 / g) * (1 + k) - k)


def grade(b, s, t, c, g, k):
    f, inverse = curve(g, k)
    r = inverse((1 - t) * f(b) + t * f(c))
    d = np.abs(np.round(np.clip(r, 0, 1) * 255) - s * 255)
    return d.mean(), d.max()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('docs', nargs='+')
    ap.add_argument('--used', default='1.7,0.1', help="the renderer's own curve, g,k (1,0: plain over)")
    args = ap.parse_args()
    used_g, used_k = (float(v) for v in args.used.split(','))
    f_used, inverse_used = curve(used_g, used_k)
    pooled = []
    for doc in args.docs:
        psd = PSDImage.open(doc)
        stored, mine = flatten(doc, '--stored') / 255, flatten(doc) / 255
        print(doc)
        for layer in psd.descendants():
            if layer.kind != 'type' or not layer.is_visible() or layer.has_effects():
                continue
            a = np.asarray(layer.topil().convert('RGBA')).astype(float) / 255
            x0, y0 = layer.bbox[0], layer.bbox[1]
            H, W = stored.shape[:2]
            ys, ye, xs, xe = max(0, y0), min(H, y0 + a.shape[0]), max(0, x0), min(W, x0 + a.shape[1])
            a = a[ys - y0:ye - y0, xs - x0:xe - x0]
            t = a[:, :, 3] * layer.opacity / 255
            shown = (a[:, :, 3] > 0) & (t < 0.999)
            for ch in range(3):
                m, s, c = mine[ys:ye, xs:xe, ch][shown], stored[ys:ye, xs:xe, ch][shown], a[:, :, ch][shown]
                tt = t[shown]
                with np.errstate(divide='ignore', invalid='ignore'):
                    b = np.clip(inverse_used(np.clip((f_used(m) - tt * f_used(c)) / (1 - tt), 0, None)), 0, 1)
                pooled.append((b, s, tt, c))
            b, s, tt, c = (np.concatenate(v) for v in zip(*pooled[-3:]))
            figures = ['%.2f: %.2f/%d' % ((g,) + grade(b, s, tt, c, g, 0)) for g in (1.0, 1.45, 1.55, 1.7)]
            figures.append('1.7 + 0.1: %.2f/%d' % grade(b, s, tt, c, 1.7, 0.1))
            print('  %-32.32s %5d px  %s' % (layer.name, shown.sum(), '  '.join(figures)))
    b, s, tt, c = (np.concatenate(v) for v in zip(*pooled))
    fits = sorted(grade(b, s, tt, c, g, k) + (g, k) for g in np.arange(1.4, 2.01, 0.05)
                  for k in np.arange(0, 0.21, 0.02))
    print('all: %d values; best g, k:' % len(b))
    for mean, most, g, k in fits[:5]:
        print('  g %.2f k %.2f: mean %.3f, max %d' % (g, k, mean, most))


if __name__ == '__main__':
    main()
