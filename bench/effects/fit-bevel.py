#!/usr/bin/python3
"""Fits the smooth bevel's shading against a document's stored composite.

Where a bevelled layer is opaque and no shown layer lies above it, the
composite is the layer's colour with the bevel's shadow (multiply) and
highlight (screen) painted on it, whatever lies below; so the shading there
can be checked without drawing anything else. For one layer (by name) this
models the smooth bevel in numpy as the renderer draws it (the "rule"
variant: the alpha blurred by two boxes of width max(2, size), its Sobel
slope times max(1, width x depth), the Lambert light no darker than 0, the
gloss contour as a natural spline of its points, the soften on the light
less sin(altitude), then the split into highlight and shadow) and prints how
far each variant asked for lands from the composite over those pixels, with
a map of the worst pixels for the first (--map).

What it found: the gloss contour (sprites05's TeleporterElectricity, a cone
contour) maps the light before the soften, as a spline ("rule": mean 1.5
steps, max 7); straight lines (--lines) are 23 off on average, the other
places for the contour 12 to 43. The light no darker than 0 (sprites01's
SolidShootableBlock, sprites16's fin2, under lights at 16 and 21 degrees):
"unclamped" is 1.7 and 2.3 steps off on average, the rule 0.1 and 0.5. The
soften's kernel: SOFTEN_KERNEL=two-box (the shadows' blur) fits best. The
shape contour (sprites01's Layer 36, linear at 50 %): SHAPE_RULE=below, the
contour of min(1, h / range), 0.6 steps off on average; none 9, above 37.

  bench/effects/fit-bevel.py DOC.psd LAYER [--variants rule,...] [--sizes 2,3] [--depths ...] [--map]
  SOFTEN_KERNEL=one-box bench/effects/fit-bevel.py ...

The stored composite comes from `build/psdcomp flatten --stored` ($PSDCOMP);
the document is read with psd-tools (as a reader only: the layer's pixels,
its effect settings).
"""
import argparse
import math
import os
import sys

import numpy as np
from psd_tools import PSDImage
from psd_tools.constants import Tag


def box(plane, w, before, outside=0.0):
    """One box pass of width w across rows: mean of [i - before, i + w - 1 - before]."""
    after = w - 1 - before
    padded = np.pad(plane, ((0, 0), (before, after)), constant_values=outside)
    c = np.cumsum(np.pad(padded, ((0, 0), (1, 0))), axis=1)
    return (c[:, w:] - c[:, :-w]) / w


def blur2(plane, size, outside=0.0):
    """Two box blurs of width max(2, round(size)) across and down, the second shifted for even widths."""
    if size < 0.5:
        return plane
    w = max(2, int(math.floor(size + 0.5)))
    first, second = w // 2, w - 1 - w // 2
    for before in (first, second):
        plane = box(plane, w, before, outside)
        plane = box(plane.T, w, before, outside).T
    return plane


def contour_table(points, spline=False):
    """The contour's points (input, output on 0..255) as a function of 0..1: straight
    lines between them, or a natural cubic spline through them."""
    xs = np.array([p[0] for p in points]) / 255
    ys = np.array([p[1] for p in points]) / 255
    if spline and len(points) > 2:
        from scipy.interpolate import CubicSpline
        curve = CubicSpline(xs, ys, bc_type='natural')
        return lambda t: np.clip(curve(np.clip(t, xs[0], xs[-1])), 0, 1)
    return lambda t: np.interp(np.clip(t, 0, 1), xs, ys)


def shading(alpha, size, depth, angle, altitude, soften, down=False, shape=None):
    """The Lambert light (0..1 and beyond) of the smooth bevel's surface and the
    flat ground's; `shape` maps the height map (the shape contour) when given."""
    w = 0 if size < 0.5 else max(2, int(math.floor(size + 0.5)))
    h = blur2(alpha, size)
    if shape is not None:
        h = shape(h)
    hp = np.pad(h, 1)
    gx = (hp[:-2, 2:] + 2 * hp[1:-1, 2:] + hp[2:, 2:] - hp[:-2, :-2] - 2 * hp[1:-1, :-2] - hp[2:, :-2]) / 8
    gy = (hp[2:, :-2] + 2 * hp[2:, 1:-1] + hp[2:, 2:] - hp[:-2, :-2] - 2 * hp[:-2, 1:-1] - hp[:-2, 2:]) / 8
    k = max(1.0, w * depth)
    if down:
        k = -k
    a, e = math.radians(angle), math.radians(altitude)
    lx, ly, lz = math.cos(e) * math.cos(a), -math.cos(e) * math.sin(a), math.sin(e)
    nx, ny = -k * gx, -k * gy
    shade = (nx * lx + ny * ly + lz) / np.sqrt(nx * nx + ny * ny + 1)
    return shade, lz


def split(shade, flat, soften, variant, gloss, alpha=None):
    """Highlight and shadow shares (0..1) from the Lambert shade (0..1; flat ground
    shades `flat`) by one variant of where the gloss contour and the soften act."""
    def soft(v):
        kernel = os.environ.get('SOFTEN_KERNEL', 'two-box')
        if soften < 0.5:
            return v
        if kernel == 'two-box':  # as the shadows' blur
            return blur2(v, soften)
        w = int(math.floor(soften + 0.5))
        if kernel == 'two-box-plus-one':  # two boxes of width soften + 1
            return blur2(v, w + 1)
        if kernel == 'one-box':  # one centred box of width 2 soften + 1
            v = box(v, 2 * w + 1, w)
            return box(v.T, 2 * w + 1, w).T
        if kernel == 'three-box':  # three boxes of width max(2, soften)
            v = blur2(v, soften)
            ww = max(2, w)
            v = box(v, ww, ww // 2)
            return box(v.T, ww, ww // 2).T
        raise SystemExit('unknown soften kernel ' + kernel)

    def halves(signed):
        return np.clip(signed / (1 - flat), 0, 1), np.clip(-signed / flat, 0, 1)

    gloss = gloss or (lambda v: v)
    light = np.clip(shade, 0, 1)
    if variant == 'rule':  # the renderer's: the light, no darker than 0, through the contour, softened
        return halves(soft(gloss(light) - flat))
    if variant == 'unclamped':  # the light as it comes, below 0 under a low light
        return halves(soft(gloss(shade) - flat))
    if variant == 'soften-inside':  # the shading beyond the layer's pixels flat before the soften
        return halves(soft(np.where(alpha > 0, gloss(light) - flat, 0)))
    if variant == 'soften-alpha':  # the shading weighted by the layer's alpha before the soften
        return halves(soft((gloss(light) - flat) * alpha))
    if variant == 'gloss-t':  # the softened shading from full shadow (0) to full light (1) through the contour
        hi, lo = halves(soft(light - flat))
        t = gloss(np.clip(0.5 + (hi - lo) / 2, 0, 1))
        return np.maximum(0, 2 * t - 1), np.maximum(0, 1 - 2 * t)
    if variant == 'gloss-t-then-soften':  # as gloss-t before the soften
        hi, lo = halves(light - flat)
        t = soft(gloss(np.clip(0.5 + (hi - lo) / 2, 0, 1)))
        return np.maximum(0, 2 * t - 1), np.maximum(0, 1 - 2 * t)
    if variant == 'gloss-after':  # the softened light through the contour, split about flat
        return halves(gloss(np.clip(soft(light - flat) + flat, 0, 1)) - flat)
    if variant == 'gloss-hi-lo':  # each share through the contour
        hi, lo = halves(soft(light - flat))
        return gloss(hi) * (hi > 0), gloss(lo) * (lo > 0)
    raise SystemExit('unknown variant ' + variant)


def paint(colour, hi, lo, hi_opacity, lo_opacity, hi_colour, lo_colour):
    """Shadow in multiply, then highlight in screen, on the layer's colour (0..255)."""
    c = colour / 255
    hc, lc = np.array(hi_colour) / 255, np.array(lo_colour) / 255
    lo, hi = (lo * lo_opacity)[..., None], (hi * hi_opacity)[..., None]
    c = c + (c * lc - c) * lo
    c = c + ((c + hc - c * hc) - c) * hi
    return c * 255


def colour_of(d):
    return (float(d[b'Rd  ']), float(d[b'Grn ']), float(d[b'Bl  ']))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('doc')
    ap.add_argument('layer')
    ap.add_argument('--variants', default='rule,unclamped,gloss-t,gloss-t-then-soften,gloss-after,gloss-hi-lo')
    ap.add_argument('--lines', action='store_true', help='the gloss contour as straight lines, not a spline')
    ap.add_argument('--sizes', default='', help='blur sizes to try instead of the stored one')
    ap.add_argument('--depths', default='', help='depths (1 = 100 %%) to try instead of the stored one')
    ap.add_argument('--softens', default='', help='soften sizes to try instead of the stored one')
    ap.add_argument('--map', action='store_true', help='print the worst pixels of the first variant')
    args = ap.parse_args()
    psd = PSDImage.open(args.doc)
    layer = next(l for l in psd.descendants() if l.name == args.layer)
    fx = layer.tagged_blocks.get_data(Tag.OBJECT_BASED_EFFECTS_LAYER_INFO)
    b = fx[b'ebbl']
    light = psd.image_resources.get_data(1037, 120) if b[b'uglg'] else b[b'lagl']
    altitude = psd.image_resources.get_data(1049, 30) if b[b'uglg'] else b[b'Lald']
    gloss = None
    if b'TrnS' in b and str(b[b'TrnS'][b'Nm  '].value).rstrip('\0') != 'Linear':
        gloss = contour_table([(float(p[b'Hrzn']), float(p[b'Vrtc'])) for p in b[b'TrnS'][b'Crv ']], not args.lines)
    down = b[b'bvlD'].enum == b'Out '
    # The shape contour over its range (the share of the height it spans):
    # SHAPE_RULE=below (the contour of h / range up to 1), above (of
    # (h - 1 + range) / range from 0), centre, or none.
    shape = None
    rule = os.environ.get('SHAPE_RULE', 'below')
    if b.get(b'useShape') and rule != 'none':
        curve = contour_table([(float(p[b'Hrzn']), float(p[b'Vrtc'])) for p in b[b'MpgS'][b'Crv ']])
        r = max(0.01, float(b.get(b'Inpr', 50)) / 100)
        shape = {'below': lambda h: curve(np.clip(h / r, 0, 1)),
                 'above': lambda h: curve(np.clip((h - 1 + r) / r, 0, 1)),
                 'centre': lambda h: curve(np.clip(0.5 + (h - 0.5) / r, 0, 1))}[rule]
    pixels = np.asarray(layer.topil().convert('RGBA')).astype(float)
    margin = 8
    alpha = np.pad(pixels[:, :, 3] / 255, margin)
    colour = np.pad(pixels[:, :, :3], ((margin, margin), (margin, margin), (0, 0)))
    from PIL import Image
    import subprocess, tempfile
    # The stored composite, as psdcomp writes it.
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, 's.png')
        subprocess.run([os.environ.get('PSDCOMP', 'build/psdcomp'), 'flatten', args.doc, '-o', out, '--stored'],
                       check=True, capture_output=True)
        stored = np.asarray(Image.open(out).convert('RGB')).astype(float)
    x0, y0 = layer.bbox[0] - margin, layer.bbox[1] - margin
    H, W = alpha.shape
    region = np.zeros((H, W, 3))
    ys, xs = slice(max(0, y0), min(stored.shape[0], y0 + H)), slice(max(0, x0), min(stored.shape[1], x0 + W))
    region[ys.start - y0:ys.stop - y0, xs.start - x0:xs.stop - x0] = stored[ys, xs]
    inside = np.zeros((H, W), bool)
    inside[ys.start - y0:ys.stop - y0, xs.start - x0:xs.stop - x0] = True
    # Only where no shown layer above has any pixel (nor effects: their layer's rectangle grown by 8).
    covered = np.zeros((H, W), bool)
    layers = list(psd.descendants())
    for above in layers[layers.index(layer) + 1:]:
        if above.is_group() or not above.is_visible() or above.bbox == (0, 0, 0, 0):
            continue
        image = above.topil()
        if image is None:
            continue
        a = np.asarray(image.convert('RGBA'))[:, :, 3] > 0
        grow = 8 if above.has_effects() else 0
        if grow:
            a = np.pad(a, grow)
            a = blur2(a.astype(float), 2 * grow + 1) > 0
        ax, ay = above.bbox[0] - grow - x0, above.bbox[1] - grow - y0
        ys_, xs_ = slice(max(0, ay), min(H, ay + a.shape[0])), slice(max(0, ax), min(W, ax + a.shape[1]))
        if ys_.start < ys_.stop and xs_.start < xs_.stop:
            covered[ys_, xs_] |= a[ys_.start - ay:ys_.stop - ay, xs_.start - ax:xs_.stop - ax]
    opaque = (alpha >= 1) & inside & ~covered
    size, depth, soften = float(b[b'blur']), float(b[b'srgR']) / 100, float(b.get(b'Sftn', 0))
    mode_ok = b[b'hglM'].enum == b'Scrn' and b[b'sdwM'].enum == b'Mltp'
    print('%s: size %g depth %g soften %g light %g/%g down %s gloss %s%s, %d opaque pixels' % (
        args.layer, size, depth, soften, light, altitude, down, 'yes' if gloss else 'linear',
        '' if mode_ok else ' (modes not screen/multiply: the model paints them so)', opaque.sum()))
    if not opaque.any():
        print('  no opaque pixel left uncovered')
        return
    sizes = [float(s) for s in args.sizes.split(',')] if args.sizes else [size]
    depths = [float(s) for s in args.depths.split(',')] if args.depths else [depth]
    softens = [float(s) for s in args.softens.split(',')] if args.softens else [soften]
    first = True
    for s, depth, soften in [(s, d, f) for s in sizes for d in depths for f in softens]:
        shade, flat = shading(alpha, s, depth, light, altitude, soften, down, shape)
        for variant in args.variants.split(','):
            hi, lo = split(shade, flat, soften, variant, gloss, alpha)
            r = paint(colour, hi, lo, float(b[b'hglO']) / 100, float(b[b'sdwO']) / 100, colour_of(b[b'hglC']), colour_of(b[b'sdwC']))
            d = np.abs(np.round(r) - region).max(axis=2)[opaque]
            print('  size %-4g depth %-4g soften %-4g %-24s mean %6.2f  max %3d  > 8: %5.1f %%' % (s, depth, soften, variant, d.mean(), d.max(), 100 * (d > 8).mean()))
            if args.map and first:
                full = np.where(opaque, np.abs(np.round(r) - region).max(axis=2), -1)
                for y in range(H):
                    print('   ' + ''.join(' ' if v < 0 else '.' if v <= 2 else 'o' if v <= 8 else 'X' for v in full[y]))
            first = False


if __name__ == '__main__':
    sys.exit(main())
