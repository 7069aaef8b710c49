#!/usr/bin/python3
"""The tool benchmark: psdcomp against ImageMagick and psd-tools, as whole
processes on one large layered document.

Each round runs every contender once, in the same order, so that a change in
the machine's load touches them all alike; the report gives each one's median
wall time and peak memory (resident set) over the rounds, and the ratios the
tool is held to. psd-tools runs where Debian's python3-psd-tools is
installed. ImageMagick runs with bench/tool/policy.xml, whose limits let it
hold the document at all.

  bench/tool/bench.py --psdcomp build/psdcomp --document DOC.psd \\
      [--rounds 5] [--results bench/RESULTS.md] [--small samples/*.psd ...] \\
      [--png-bands build/bench/psdcomp_png_bands]
  bench/tool/bench.py --psdcomp build/psdcomp --quick    # one small round, no report

The results replace the section between the markers below in RESULTS.md,
or are appended to it.
"""

import argparse
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from results import write_section  # bench/results.py
BEGIN = "<!-- tool benchmark: begin (bench/tool/bench.py) -->"
END = "<!-- tool benchmark: end -->"

PSD_TOOLS = """
import os, sys
from psd_tools import PSDImage
mode, path, out = sys.argv[1:4]
psd = PSDImage.open(path)
if mode == "flatten":
    psd.composite(force=True).save(out)
else:
    os.makedirs(out, exist_ok=True)
    for i, layer in enumerate(psd):
        layer.composite().save(os.path.join(out, "layer-%02d.png" % i))
    psd.composite(force=True).save(os.path.join(out, "all.png"))
"""


def layer_pixels(path):
    """The document's size and the pixels of its layers, from its layer
    records (8-bit PSD, layers in the layer block)."""
    with open(path, "rb") as f:
        data = f.read()
    version, = struct.unpack(">H", data[4:6])
    height, width = struct.unpack(">II", data[14:22])
    pos = 26
    for _ in range(2):  # colour mode data, image resources
        size, = struct.unpack(">I", data[pos:pos + 4])
        pos += 4 + size
    long = 8 if version == 2 else 4
    pos += long + long  # layer and mask section, layer info lengths
    count = abs(struct.unpack(">h", data[pos:pos + 2])[0])
    pos += 2
    pixels = 0
    for _ in range(count):
        top, left, bottom, right = struct.unpack(">iiii", data[pos:pos + 16])
        channels, = struct.unpack(">H", data[pos + 16:pos + 18])
        pos += 18 + channels * (2 + long) + 12  # channels, signature, blend mode, opacity, flags
        extra, = struct.unpack(">I", data[pos:pos + 4])
        pos += 4 + extra
        pixels += max(0, bottom - top) * max(0, right - left)
    return width, height, count, pixels


def with_blend_mode(document, key, out):
    """A copy of the document with every layer above the bottom one in the
    blend mode `key` (four bytes, such as b"mul "): its records' blend mode
    signatures patched in place."""
    with open(document, "rb") as f:
        data = bytearray(f.read())
    version, = struct.unpack(">H", data[4:6])
    pos = 26
    for _ in range(2):  # colour mode data, image resources
        size, = struct.unpack(">I", data[pos:pos + 4])
        pos += 4 + size
    long = 8 if version == 2 else 4
    pos += long + long
    count = abs(struct.unpack(">h", data[pos:pos + 2])[0])
    pos += 2
    for i in range(count):
        channels, = struct.unpack(">H", data[pos + 16:pos + 18])
        pos += 18 + channels * (2 + long)
        assert data[pos:pos + 4] == b"8BIM"
        if i > 0:
            data[pos + 4:pos + 8] = key
        pos += 12
        extra, = struct.unpack(">I", data[pos:pos + 4])
        pos += 4 + extra
    with open(out, "wb") as f:
        f.write(data)
    return out


def adjustment_record(name, key, data, long):
    """A layer record of an adjustment layer (no pixels, four empty
    channels) whose tagged block `key` holds `data`, and its channels' data."""
    channels = [-1, 0, 1, 2]
    record = struct.pack(">iiiiH", 0, 0, 0, 0, len(channels))
    for c in channels:
        record += struct.pack(">h", c) + (struct.pack(">Q", 2) if long == 8 else struct.pack(">I", 2))
    record += b"8BIMnorm" + bytes([255, 0, 8, 0])  # opacity, clipping, flags (pixel data irrelevant), filler
    title = name.encode("ascii")
    title = bytes([len(title)]) + title
    title += b"\0" * (-len(title) % 4)
    block = data + b"\0" * (len(data) % 2)
    extra = struct.pack(">I", 0) + struct.pack(">I", 0) + title + b"8BIM" + key + struct.pack(">I", len(block)) + block
    record += struct.pack(">I", len(extra)) + extra
    return record, struct.pack(">H", 0) * len(channels)


def with_adjustments(document, out):
    """A copy of the document with a curves and a hue/saturation adjustment
    layer over all its layers: two records added on top of the layer block."""
    with open(document, "rb") as f:
        data = bytearray(f.read())
    version, = struct.unpack(">H", data[4:6])
    long = 8 if version == 2 else 4
    length = ">Q" if long == 8 else ">I"
    pos = 26
    for _ in range(2):  # colour mode data, image resources
        size, = struct.unpack(">I", data[pos:pos + 4])
        pos += 4 + size
    section, info = pos, pos + long
    info_size, = struct.unpack(length, data[info:info + long])
    pos = info + long
    count = struct.unpack(">h", data[pos:pos + 2])[0]
    counted = pos
    pos += 2
    channel_bytes = 0
    for _ in range(abs(count)):
        channels, = struct.unpack(">H", data[pos + 16:pos + 18])
        for c in range(channels):
            channel_bytes += struct.unpack(length, data[pos + 18 + c * (2 + long) + 2:pos + 18 + (c + 1) * (2 + long)])[0]
        pos += 18 + channels * (2 + long) + 12
        extra, = struct.unpack(">I", data[pos:pos + 4])
        pos += 4 + extra
    records_end, channels_end = pos, pos + channel_bytes
    # Curves: the composite through (0, 0), (128 -> 150), (255, 255); points are stored output first.
    curves = bytes([0]) + struct.pack(">HI", 1, 1) + struct.pack(">H", 3) + struct.pack(">6H", 0, 0, 150, 128, 255, 255)
    # Hue/saturation: hue +30, saturation +20, and the six ranges untouched.
    ranges = [(315, 345, 15, 45), (15, 45, 75, 105), (75, 105, 135, 165), (135, 165, 195, 225), (195, 225, 255, 285),
              (255, 285, 315, 345)]
    hue = struct.pack(">HBB3h3h", 2, 0, 0, 0, 25, 0, 30, 20, 0)
    for r in ranges:
        hue += struct.pack(">4h3h", *r, 0, 0, 0)
    added = [adjustment_record("Curves", b"curv", curves, long), adjustment_record("Hue/Saturation", b"hue2", hue, long)]
    new_records = b"".join(r for r, _ in added)
    new_channels = b"".join(c for _, c in added)
    out_data = (data[:records_end] + new_records + data[records_end:channels_end] + new_channels + data[channels_end:])
    grown = len(new_records) + len(new_channels)
    struct.pack_into(">h", out_data, counted, (abs(count) + 2) * (1 if count >= 0 else -1))
    struct.pack_into(length, out_data, info, info_size + grown)
    section_size, = struct.unpack(length, data[section:section + long])
    struct.pack_into(length, out_data, section, section_size + grown)
    with open(out, "wb") as f:
        f.write(out_data)


def with_effects(document, out):
    """A copy of the document with a drop shadow and a stroke on every layer
    (bench/effects/add-effects.py)."""
    subprocess.run([sys.executable, os.path.join(HERE, "..", "effects", "add-effects.py"), document, out], check=True)
    return out


def run(command, env=None, required=True):
    """Wall seconds and peak resident kilobytes of one process; None for a
    process that failed when it is not required to succeed."""
    start = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.monotonic() - start
    error = process.stderr.read().decode(errors="replace")
    process.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        if not required:
            return None
        sys.exit("bench: %s failed:\n%s" % (" ".join(command), error))
    return seconds, usage.ru_maxrss


def contenders(psdcomp, document, work):
    magick = dict(os.environ, MAGICK_CONFIGURE_PATH=HERE)
    multiply = os.path.join(work, "multiply.psd")
    if not os.path.exists(multiply):
        with_blend_mode(document, b"mul ", multiply)
    adjusted = os.path.join(work, "adjusted.psd")
    if not os.path.exists(adjusted):
        with_adjustments(document, adjusted)
    effects = os.path.join(work, "effects.psd")
    if not os.path.exists(effects):
        with_effects(document, effects)
    found = [
        ("psdcomp flatten", [psdcomp, "flatten", document, "-o", os.path.join(work, "flat.png")], None),
        ("psdcomp flatten, layers in multiply", [psdcomp, "flatten", multiply, "-o", os.path.join(work, "flat.png")],
         None),
        ("psdcomp flatten, under curves and hue/saturation",
         [psdcomp, "flatten", adjusted, "-o", os.path.join(work, "flat.png")], None),
        ("psdcomp flatten, drop shadow and stroke on every layer",
         [psdcomp, "flatten", effects, "-o", os.path.join(work, "flat.png")], None),
        ("psdcomp groups", [psdcomp, "groups", document, "-o", os.path.join(work, "groups")], None),
        ("ImageMagick flatten",
         ["convert", document, "-delete", "0", "-background", "none", "-layers", "flatten",
          os.path.join(work, "magick.png")], magick),
    ]
    python = "/usr/bin/python3"
    if os.path.exists(python) and subprocess.run([python, "-c", "import psd_tools"],
                                                 stderr=subprocess.DEVNULL).returncode == 0:
        found += [
            ("psd-tools composite", [python, "-c", PSD_TOOLS, "flatten", document,
                                     os.path.join(work, "psd-tools.png")], None),
            ("psd-tools every layer", [python, "-c", PSD_TOOLS, "groups", document,
                                       os.path.join(work, "psd-tools")], None),
        ]
    return found


def small_contenders(psdcomp, documents, work):
    magick = dict(os.environ, MAGICK_CONFIGURE_PATH=HERE)
    for document in documents:
        yield document, "psdcomp", [psdcomp, "flatten", document, "-o", os.path.join(work, "small.png")], None
        yield document, "ImageMagick", ["convert", document, "-delete", "0", "-background", "none", "-layers",
                                        "flatten", os.path.join(work, "small-magick.png")], magick


def png_bands(program, psdcomp, documents, work):
    """The table of psdcomp_png_bands on the flattens of the documents."""
    folder = os.path.join(work, "pngs")
    os.makedirs(folder, exist_ok=True)
    pngs = []
    for document in documents:
        parent = os.path.basename(os.path.dirname(os.path.abspath(document)))
        png = os.path.join(folder, "%s-%s.png" % (parent, os.path.splitext(os.path.basename(document))[0]))
        if run([psdcomp, "flatten", document, "-o", png], required=False) is not None:
            pngs.append(png)
    return subprocess.run([program, "--threads", str(os.cpu_count())] + pngs, check=True,
                          stdout=subprocess.PIPE).stdout.decode()


def report(rows, small, document, rounds, label, bands=None):
    width, height, count, pixels = layer_pixels(document)
    times = {name: statistics.median(t for t, _ in runs) for name, runs in rows.items()}
    memory = {name: max(m for _, m in runs) * 1024 for name, runs in rows.items()}
    decoded = (pixels + width * height) * 4  # decoded layers and the output, 8-bit RGBA
    lines = [
        BEGIN,
        "## The tool, end to end",
        "",
        "`make bench-tool`: whole processes on one document of %d x %d pixels and %d layers "
        "(8-bit RGB, run-length channel data, written by bench/tool/make-document.sh), median of %d "
        "interleaved rounds (ratios: the median of the rounds' ratios); peak memory is the largest resident "
        "set of any round. %s" %
        (width, height, count, rounds, label),
        "",
        "| contender | median wall time | peak memory |",
        "|---|---:|---:|",
    ]
    for name in rows:
        lines.append("| %s | %.2f s | %.0f MB |" % (name, times[name], memory[name] / 1e6))

    # The median of the rounds' ratios: each round's contenders ran under
    # the same load.
    def ratio(a, b):
        if a not in rows or b not in rows:
            return "not measured"
        return "%.1f x" % statistics.median(tb / ta for (ta, _), (tb, _) in zip(rows[a], rows[b]))

    lines += [
        "",
        "| measure | must | aim | measured |",
        "|---|---|---|---|",
        "| `psdcomp flatten` vs ImageMagick's flatten | >= 5x faster | >= 10x | %s faster |" %
        ratio("psdcomp flatten", "ImageMagick flatten"),
        "| `psdcomp groups` vs psd-tools exporting every layer | >= 5x faster | >= 10x | %s faster |" %
        ratio("psdcomp groups", "psd-tools every layer"),
        "| peak memory of `flatten` | <= 1.2x (decoded layers + output) | <= 1.0x | %.2f x (%.0f MB of %.0f MB) |" %
        (memory["psdcomp flatten"] / decoded, memory["psdcomp flatten"] / 1e6, decoded / 1e6),
        "| `flatten` with every layer above the bottom one in multiply, against all normal | <= 1.5x the time "
        "| | %s the time |" % ratio("psdcomp flatten", "psdcomp flatten, layers in multiply"),
        "| `flatten` under a curves and a hue/saturation adjustment layer, against none | <= 1.3x the time "
        "| | %s the time |" % ratio("psdcomp flatten", "psdcomp flatten, under curves and hue/saturation"),
        "| `flatten` with a drop shadow and a stroke on every layer, against none | <= 3x the time "
        "| | %s the time |" % ratio("psdcomp flatten", "psdcomp flatten, drop shadow and stroke on every layer"),
    ]
    if small:
        # Each small document's median over the rounds, then the median over
        # the documents.
        def median_run(who):
            return statistics.median(statistics.median(runs) for (_, w), runs in small.items() if w == who)
        ours, theirs = median_run("psdcomp"), median_run("ImageMagick")
        lines.append("| real documents of the tests (%d), median run | <= 1/2 of ImageMagick's flatten | <= 1/4 | "
                     "%.3f s against %.3f s: %.2f of it |" %
                     (len({d for d, _ in small}), ours, theirs, ours / theirs))
    if bands:
        lines += [
            "",
            "### PNG encoding: bands against one stream",
            "",
            "The flattens of the benchmark document and of the real documents, decoded and encoded again "
            "(psdcomp_png_bands): by libspng in one stream, as psdcomp wrote every PNG before it encoded large "
            "images in bands; by its banded encoder in a single band (the same filter and deflate in one "
            "stream); and as psdcomp writes them now, in bands of 512 KB of rows for images of more than "
            "one band and through libspng for the others; the fastest of three runs each.",
            "",
            bands.rstrip("\n"),
        ]
    lines += ["", END]
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--psdcomp", required=True)
    parser.add_argument("--document", help="the benchmark document (made when missing)")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--results", help="the RESULTS.md to write the section into")
    parser.add_argument("--label", default="")
    parser.add_argument("--quick", action="store_true", help="a small document, one round, no report")
    parser.add_argument("--small", nargs="*", default=[], help="small real documents, each flattened by both")
    parser.add_argument("--png-bands", help="psdcomp_png_bands, run on the flattens of the documents")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="bench-tool-") as work:
        document = args.document or os.path.join(work, "doc.psd")
        if args.quick:
            document, args.rounds = os.path.join(work, "quick.psd"), 1
        if not os.path.exists(document):
            size, layers = ("256", "4") if args.quick else ("4096", "20")
            subprocess.run([os.path.join(HERE, "make-document.sh"), document, size, layers], check=True)
        rows, small, skipped = {}, {}, set()
        for round in range(args.rounds):
            for name, command, env in contenders(args.psdcomp, document, work):
                seconds, kilobytes = run(command, env)
                rows.setdefault(name, []).append((seconds, kilobytes))
                print("round %d: %-22s %7.2f s %8.0f MB" % (round + 1, name, seconds, kilobytes * 1024 / 1e6), flush=True)
                for leftover in ("groups", "psd-tools"):
                    shutil.rmtree(os.path.join(work, leftover), ignore_errors=True)
            # A small document that a contender cannot flatten (ImageMagick's
            # flatten of a document without layers) is left out.
            for small_document, who, command, env in small_contenders(args.psdcomp, args.small, work):
                result = run(command, env, required=False)
                if result is None:
                    print("%s: %s failed on it, left out" % (small_document, who))
                    skipped.add(small_document)
                small.setdefault((small_document, who), []).append(result[0] if result else None)
            small = {key: runs for key, runs in small.items() if key[0] not in skipped}
        bands = None
        if args.png_bands and not args.quick:
            bands = png_bands(args.png_bands, args.psdcomp, [document] + args.small, work)
        section = report(rows, small, document, args.rounds, args.label, bands)
        print(section)
        if args.results and not args.quick:
            write_section(args.results, section, BEGIN, END)


if __name__ == "__main__":
    main()
