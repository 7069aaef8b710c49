#!/usr/bin/env python3
"""Fits three rules of the editor's drawing of effects on type layers
against the composites stored in layer_effects.psd and
transparency_fill-opacity.psd (docs/effects.md):

- where a pattern linked with the layer starts: the tile origin that
  matches the composite, beside the layer's reference point ("fxrp") and
  the corner of its pixels;
- the text gamma: the power on which a type layer's anti-aliased edge is
  mixed with what lies below (the "Pattern Overlay" layer, over the grey
  background, its colours the pattern's);
- satin: how far the blurred shape moves each way ("Satin": multiply
  black at 50 %, inverted, linear contour).

    /usr/bin/python3 bench/effects/type_effects_fit.py DOCUMENTS_DIR

Reads the documents with psd-tools (layers, patterns, stored composite).
"""
import sys

import numpy as np
from psd_tools import PSDImage
from scipy import ndimage

GREY = 129.0  # layer_effects' background: a colour overlay #818181


def open_doc(folder, name):
    psd = PSDImage.open(f"{folder}/{name}")
    return psd, np.array(psd.topil().convert("RGBA")).astype(float)


def layer(psd, name):
    found = [x for x in psd.descendants() if x.name == name][0]
    return found, np.array(found.topil().convert("RGBA")).astype(float)


def block(found, tag):
    for k, v in found._record.tagged_blocks.items():
        if k.name == tag:
            return v.data
    return None


def tile(psd):
    blocks = psd._record.layer_and_mask_information.tagged_blocks
    pattern = [v for k, v in blocks.items() if k.name == "PATTERNS1"][0].data[0]
    channels = [c for c in pattern.data.channels if c is not None and c.is_written][:3]
    return np.stack([np.frombuffer(c.get_data(), np.uint8).reshape(c.rectangle[2] - c.rectangle[0],
                                                                    c.rectangle[3] - c.rectangle[1])
                     for c in channels], -1).astype(float)


def pattern_origin(folder):
    print("pattern origin (tile 80 x 80): fitted, reference point, corner of the pixels")
    for name, layer_name in (("transparency_fill-opacity.psd", "A"), ("layer_effects.psd", "Pattern Overlay")):
        psd, stored = open_doc(folder, name)
        found, pixels = layer(psd, layer_name)
        t = tile(psd)
        x0, y0, x1, y1 = found.bbox
        ys, xs = np.mgrid[y0:y1, x0:x1]
        inside = (pixels[..., 3] == 255) & (stored[y0:y1, x0:x1, 3] >= 60)
        target = stored[y0:y1, x0:x1, :3]
        best = min((np.abs(t[(ys - oy) % 80, (xs - ox) % 80] - target)[inside].mean(), ox, oy)
                   for oy in range(80) for ox in range(80))
        fxrp = block(found, "REFERENCE_POINT")
        print(f"  {name}: ({best[1]}, {best[2]}) mean {best[0]:.2f}; fxrp {fxrp} mod 80 "
              f"({fxrp[0] % 80:.0f}, {fxrp[1] % 80:.0f}); pixels at ({x0}, {y0})")


def text_gamma(folder):
    psd, stored = open_doc(folder, "layer_effects.psd")
    found, pixels = layer(psd, "Pattern Overlay")
    x0, y0, x1, y1 = found.bbox
    ys, xs = np.mgrid[y0:y1, x0:x1]
    ox, oy = block(found, "REFERENCE_POINT")
    colour = tile(psd)[(ys - int(oy)) % 80, (xs - int(ox)) % 80]
    soft = (pixels[..., 3] > 0) & (pixels[..., 3] < 255)
    a = pixels[..., 3][soft][:, None] / 255
    fg, target = colour[soft], stored[y0:y1, x0:x1, :3][soft]
    print(f"text gamma ({soft.sum()} edge pixels): gamma, mean and max step, pixels > 8 steps")
    for g in (1.0, 1.3, 1.4, 1.45, 1.5, 1.6, 2.2):
        mixed = 255 * ((1 - a) * (GREY / 255) ** g + a * (fg / 255) ** g) ** (1 / g)
        e = np.abs(mixed - target)
        print(f"  {g:4.2f}  {e.mean():5.2f} {e.max():5.1f} {(e.max(1) > 8).sum():5d}")


def satin(folder):
    psd, stored = open_doc(folder, "layer_effects.psd")
    found, pixels = layer(psd, "Satin")
    x0, y0, x1, y1 = found.bbox
    m = 60
    a = np.pad(pixels[..., 3] / 255, m)
    padded = np.pad(stored, ((m, m), (m, m), (0, 0)), constant_values=np.nan)
    red = padded[y0:y1 + 2 * m, x0:x1 + 2 * m, 0]
    inside = a == 1
    seen = 2 * (1 - red[inside] / 255)  # the layer's red is 255, multiplied by black at 50 %

    def box2(p, w):  # the two boxes of width w, the second shifted when w is even
        for axis in (1, 0):
            for before in (w // 2, w - 1 - w // 2):
                p = ndimage.correlate1d(p, np.ones(w) / w, axis=axis, mode="constant",
                                        origin=(w - 1) // 2 - before)
        return p

    blurred = box2(a, 35)
    angle = np.deg2rad(-60)
    print("satin (distance 20, size 35, -60 degrees): share of the distance each way, mean and max error")
    for share in (0.5, 1.0):
        dx, dy = round(20 * share * np.cos(angle)), round(-20 * share * np.sin(angle))
        moved = np.abs(ndimage.shift(blurred, (dy, dx), order=0) - ndimage.shift(blurred, (-dy, -dx), order=0))
        e = np.abs(1 - np.clip(moved, 0, 1)[inside] - seen)
        print(f"  {share:3.1f}  {e.mean():.4f} {e.max():.4f}")


if __name__ == "__main__":
    pattern_origin(sys.argv[1])
    text_gamma(sys.argv[1])
    satin(sys.argv[1])
