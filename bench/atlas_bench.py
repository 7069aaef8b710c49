#!/usr/bin/python3
"""The atlas benchmark: how tightly `psdcomp atlas` packs real sprite sheets
and how little of a run the packing takes.

- Occupancy: the frames' area over the pages' area (pages cut to the area
  they use) of one atlas of the sprite sheets of Debian's
  davegnukem-datasrc, `--layers-only --max-size 256 --padding 0`, and the
  same sprites under other options.
- The packer against stb_rect_pack's skyline on the same boxes and on
  random ones (bench/atlas/pack_compare.cpp), where it is built.
- The packing's share of whole runs on the tool benchmark's 4096 x 4096
  document (bench/tool/make-document.sh), median of the rounds.

  bench/atlas_bench.py --psdcomp build/psdcomp --document DOC.psd \\
      [--compare build/bench/atlas_pack_compare] [--rounds 5] [--results bench/RESULTS.md]
  bench/atlas_bench.py --psdcomp build/psdcomp --quick    # a small document, one round, no report

The results replace the section between the markers below in RESULTS.md,
or are appended to it.
"""

import argparse
import glob
import json
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import time

from results import write_section  # bench/results.py, beside this file

HERE = os.path.dirname(os.path.abspath(__file__))
BEGIN = "<!-- atlas benchmark: begin (bench/atlas_bench.py) -->"
END = "<!-- atlas benchmark: end -->"
SPRITES = "/usr/share/games/davegnukem/src/sprites/sprites*.psd"
# The last line of a run: "... written in 2.88 s, of which packing 0.03 ms".
TIMES = re.compile(r"written in ([0-9.]+) s, of which packing ([0-9.]+) ms")


def atlas(psdcomp, documents, out, options):
    """Runs `psdcomp atlas`; returns its last line, its wall seconds and its manifest."""
    command = [psdcomp, "atlas", *documents, "-o", out, *options]
    start = time.monotonic()
    result = subprocess.run(command, capture_output=True, text=True)
    seconds = time.monotonic() - start
    if result.returncode != 0:
        sys.exit("bench: %s failed:\n%s" % (" ".join(command), result.stderr))
    with open(os.path.join(out, "atlas.manifest.json")) as f:
        manifest = json.load(f)
    return result.stdout.strip().splitlines()[-1], seconds, manifest


def occupancy(manifest):
    frames = sum(s["frame"]["w"] * s["frame"]["h"] for s in manifest["sprites"])
    pages = sum(p["size"]["w"] * p["size"]["h"] for p in manifest["pages"])
    return frames / pages if pages else 0.0


def compare(program, boxes, size, padding):
    """Each packer's pages, occupancy and seconds on `boxes`."""
    text = "".join("%d %d\n" % box for box in boxes)
    result = subprocess.run([program, str(size), str(padding)], input=text, capture_output=True, text=True, check=True)
    found = {}
    for line in result.stdout.splitlines():
        name, pages, filled, seconds = line.split()
        found[name] = (int(pages), float(filled), float(seconds))
    return found


def count(number, what):
    return "%d %s%s" % (number, what, "" if number == 1 else "s")


def random_boxes(count, width, height, seed):
    generator = random.Random(seed)
    return [(generator.randint(1, width), generator.randint(1, height)) for _ in range(count)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--psdcomp", required=True)
    parser.add_argument("--document", help="the tool benchmark's document (made when missing)")
    parser.add_argument("--compare", help="bench/atlas/pack_compare.cpp built (atlas_pack_compare)")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--results", help="the RESULTS.md to write the section into")
    parser.add_argument("--label", default="")
    parser.add_argument("--quick", action="store_true", help="a small document, one round, no report")
    args = parser.parse_args()

    sheets = sorted(glob.glob(SPRITES))
    if not sheets:
        sys.exit("bench: no sprite sheets at %s (scripts/install-deps bench installs davegnukem-datasrc)" % SPRITES)
    lines = [BEGIN, "## The atlas", ""]
    with tempfile.TemporaryDirectory(prefix="bench-atlas-") as work:
        out = os.path.join(work, "atlas")
        # One of the sheets' layers, 'Layer 1' of sprites00.psd, is 257 pixels
        # wide in a 256-pixel canvas: --clip cuts it to what the document
        # shows, so that it fits a page of 256.
        settings = [
            ("`--layers-only --max-size 256 --padding 0 --clip`", ["--layers-only", "--max-size", "256", "--padding", "0",
                                                                  "--clip"], True),
            ("`--layers-only --max-size 256 --clip` (padding 2)", ["--layers-only", "--max-size", "256", "--clip"], False),
            ("`--layers-only --max-size 512 --pot --square --clip`",
             ["--layers-only", "--max-size", "512", "--pot", "--square", "--clip"], False),
            ("the defaults (every layer, pages of 2048, padding 2)", [], False),
        ]
        lines += [
            "`make bench-atlas`. Occupancy: the frames' area over the pages' area, each page cut to the area "
            "its sprites use, of one atlas of the %d sprite sheets of Debian's davegnukem-datasrc "
            "(%s). %s" % (len(sheets), os.path.dirname(SPRITES) + "/sprites*.psd", args.label),
            "",
            "| options | pages | sprites | occupancy | must |",
            "|---|---:|---:|---:|---|",
        ]
        boxes = []
        for name, options, must in settings:
            _, _, manifest = atlas(args.psdcomp, sheets, out, options)
            filled = occupancy(manifest)
            if must:
                boxes = [(s["frame"]["w"], s["frame"]["h"]) for s in manifest["sprites"]]
            verdict = ("%s (>= 85 %%)" % ("met" if filled >= 0.85 else "MISSED")) if must else ""
            lines.append("| %s | %d | %d | %.1f %% | %s |" %
                         (name, len(manifest["pages"]), len(manifest["sprites"]), 100 * filled, verdict))
            print("occupancy, %s: %.1f %%" % (name, 100 * filled), flush=True)

        if args.compare and os.path.exists(args.compare):
            sets = [
                ("the sheets' %d sprites, pages of 256, padding 0" % len(boxes), boxes, 256, 0),
                ("300 boxes up to 400 x 100, pages of 1024, padding 2", random_boxes(300, 400, 100, 2), 1024, 2),
                ("3000 boxes up to 64 x 64, pages of 1024, padding 2", random_boxes(3000, 64, 64, 1), 1024, 2),
                ("20000 boxes up to 500 x 20, pages of 2048, padding 2", random_boxes(20000, 500, 20, 4), 2048, 2),
            ]
            lines += [
                "",
                "The packer (MaxRects, each box tallest first at the free place nearest the top, then the left; "
                "the last page packed again narrower when that takes less area) against stb_rect_pack's skyline "
                "(Debian libstb-dev) on the same boxes, both filling pages one after the other and cut the same way "
                "(bench/atlas/pack_compare.cpp; occupancy, pages, and the fastest of 5 runs):",
                "",
                "| boxes | MaxRects (psdcomp) | stb skyline, bottom-left | stb skyline, best fit |",
                "|---|---|---|---|",
            ]
            for name, set_boxes, size, padding in sets:
                found = compare(args.compare, set_boxes, size, padding)
                cells = ["%.1f %%, %d pages, %.2f ms" % (100 * found[k][1], found[k][0], 1e3 * found[k][2])
                         for k in ("maxrects", "stb-skyline-bottom-left", "stb-skyline-best-fit")]
                lines.append("| %s | %s |" % (name, " | ".join(cells)))
                print("packers, %s: %s" % (name, "; ".join(cells)), flush=True)

        document = args.document or os.path.join(work, "doc.psd")
        if args.quick:
            document, args.rounds = os.path.join(work, "quick.psd"), 1
        if not os.path.exists(document):
            size, layers = ("256", "4") if args.quick else ("4096", "20")
            subprocess.run([os.path.join(HERE, "tool", "make-document.sh"), document, size, layers], check=True)
        options = ["--max-size", "8192"]
        shares, walls, packs = [], [], []
        for round in range(args.rounds):
            last, seconds, manifest = atlas(args.psdcomp, [document], out, options)
            found = TIMES.search(last)
            if not found:
                sys.exit("bench: no times in the last line: %s" % last)
            packing = float(found.group(2)) / 1e3
            shares.append(packing / seconds)
            walls.append(seconds)
            packs.append(packing)
            print("round %d: %.2f s, packing %.3f ms (%s)" % (round + 1, seconds, packing * 1e3, last), flush=True)
        share = statistics.median(shares)
        lines += [
            "",
            "The packing's share of whole runs of `psdcomp atlas DOC.psd %s` on the tool benchmark's document "
            "(%s on %s, %.1f %% filled), median of %s:" %
            (" ".join(options), count(len(manifest["sprites"]), "sprite"), count(len(manifest["pages"]), "page"),
             100 * occupancy(manifest), count(args.rounds, "round")),
            "",
            "| measure | must | measured |",
            "|---|---|---|",
            "| packing time over the run's wall time | < 5 %% | %.4f %% (%.3f ms of %.2f s): %s |" %
            (100 * share, 1e3 * statistics.median(packs), statistics.median(walls), "met" if share < 0.05 else "MISSED"),
            "",
            END,
        ]
    section = "\n".join(lines) + "\n"
    print(section)
    if args.results and not args.quick:
        write_section(args.results, section, BEGIN, END)


if __name__ == "__main__":
    main()
