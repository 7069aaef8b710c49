#!/usr/bin/python3
"""Fidelity: how close psdcomp's flatten, ImageMagick's and psd-tools' are to
the picture the editor saved with each document (its stored composite).

Every document is graded by psdcomp itself (`psdcomp flatten --compare` for
its own flatten and ImageMagick's, `psdcomp grade` for psd-tools'), so one
function in render/fidelity.cpp decides every grade. A document whose flatten
changes when the stored composite in a copy of it is blanked is off: a
flatten draws the layers, and a document with layers never takes its picture
from the stored composite.

  bench/fidelity.py --psdcomp build/psdcomp [--documents DIR ...] [--packages]
      [--report bench/FIDELITY.md]                 the report (make fidelity)
  bench/fidelity.py --psdcomp build/psdcomp --no-peers --expect FILE [--update]
      psdcomp alone against the grades recorded in FILE: exit 1 when one got
      worse; --update rewrites FILE (make fidelity-expect)

The documents default to ../shared/fidelity/documents beside the repository;
their groups and features come from the README beside that folder. With
--packages, the PSD documents of the Debian packages listed in PACKAGES join
them where those are installed (scripts/install-deps fidelity). Exit status
77 when there is no document folder.
"""

import argparse
import concurrent.futures
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DEFAULT_DOCUMENTS = os.path.normpath(os.path.join(ROOT, "..", "shared", "fidelity", "documents"))
PACKAGES = ["davegnukem-datasrc", "deepin-music", "graphite-web", "kytos-sphinx-theme-common", "libjs-dojo-dijit",
            "libjs-jquery-i18n-properties", "libstylebook-java", "node-opentip"]
SKIP = 77
GRADES = ("exact", "close", "off")
# How bad each recorded grade is; a document without a reference either
# flattens or fails.
RANK = {"exact": 0, "close": 1, "off": 2, "no reference": 0, "fails": 2}

# Run by psd-tools' own interpreter: the composite of the document and of
# its copy with the stored composite blanked, as RGBA PNGs, and whether the
# two differ. Prints one JSON line.
PSD_TOOLS = r"""
import json, sys
import numpy
from psd_tools import PSDImage
path, blanked, out = sys.argv[1:4]
def composite(p):
    image = PSDImage.open(p).composite(ignore_preview=True)
    if image is None:
        raise ValueError("no image")
    return image.convert("RGBA")
try:
    image = composite(path)
except Exception as e:
    print(json.dumps({"error": "%s: %s" % (type(e).__name__, e)}))
    sys.exit(0)
image.save(out)
changes = None
if blanked != "-":
    try:
        changes = not numpy.array_equal(numpy.asarray(image), numpy.asarray(composite(blanked)))
    except Exception as e:
        changes = True
print(json.dumps({"changes": changes}))
"""


def one_line(text, limit=160):
    lines = [line.strip() for line in text.strip().splitlines() if line.strip()]
    line = lines[-1] if lines else "no message"
    line = re.sub(r"^psdcomp: (\S+: )?", "", line).replace("|", "/")
    return line if len(line) <= limit else line[:limit - 3] + "..."


def run(command, timeout):
    """(exit status, standard output, standard error); a run over its time
    is killed and fails."""
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
        return done.returncode, done.stdout, done.stderr
    except subprocess.TimeoutExpired:
        return -1, "", "took more than %d s" % timeout


# The PSD sections, as far as blanking the stored composite needs them.
def merged_image(data):
    """(offset of the merged image's compression field, version, channels,
    height, width, depth), or None when the sections do not read so."""
    if len(data) < 26 or data[:4] != b"8BPS":
        return None
    version, channels, height, width, depth = struct.unpack(">H6xHIIH", data[4:24])
    pos = 26
    for size_bytes in (4, 4, 8 if version == 2 else 4):  # colour mode data, resources, layers and masks
        if pos + size_bytes > len(data):
            return None
        pos += size_bytes + int.from_bytes(data[pos:pos + size_bytes], "big")
    if pos + 2 > len(data):
        return None
    return pos, version, channels, height, width, depth


def blanked(data):
    """The document with its stored composite replaced by raw zeros."""
    found = merged_image(data)
    if found is None:
        return None
    pos, _, channels, height, width, depth = found
    return data[:pos] + b"\0\0" + bytes(channels * height * ((width * depth + 7) // 8))


def parse_readme(path):
    """{document: (group, features)} from the README's table of documents."""
    table = {}
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                cells = [c.strip() for c in line.strip().strip("|").split("|")]
                if len(cells) >= 3 and cells[0].endswith(".psd"):
                    table[cells[0]] = (cells[1], cells[2])
    except OSError:
        pass
    return table


def features_from_info(info):
    """The README's features of a document, from `psdcomp info --json` (which
    does not tell clipping and masks)."""
    found = set()
    for layer in info.get("layers", []):
        if not layer.get("visible"):
            continue
        kind, blend = layer.get("kind", ""), layer.get("blend", "normal")
        for word, feature in (("adjustment", "adjustment"), ("fill", "fill"), ("shape", "shape"), ("smart", "smart"),
                              ("text", "text")):
            if word in kind:
                found.add(feature)
        if kind == "group":
            if blend != "pass through":
                found.add("isolated-group")
        elif blend != "normal":
            found.add("blend")
        if layer.get("effects"):
            found.add("effects")
        if layer.get("opacity", 255) < 255:
            found.add("opacity")
        if layer.get("fill", 255) < 255:
            found.add("fill-opacity")
    return sorted(found)


def group_of(features):
    if "adjustment" in features:
        return "adjustments"
    return "effects" if "effects" in features else "compositing"


def package_documents():
    """[(path, package)] of the installed packages' PSD documents."""
    found = []
    for package in PACKAGES:
        listed = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True)
        if listed.returncode != 0:
            continue
        for path in listed.stdout.splitlines():
            if path.lower().endswith(".psd") and os.path.isfile(path):
                found.append((path, package))
    return sorted(found, key=lambda d: (d[1], d[0]))


def parse_compare(out):
    """From `psdcomp flatten --compare` or `psdcomp grade`: its grade, and
    ImageMagick's, the doubt, whether the document has layers."""
    found = {"layers": ", the stored composite, in" not in out}
    for key, pattern in (("psdcomp", r"^grade against the stored composite: (.*)$"),
                         ("imagemagick", r"^grade of ImageMagick's flatten:\s+(.*)$"),
                         ("doubt", r"^the stored composite is in doubt: (.*)$")):
        match = re.search(pattern, out, re.M)
        if match:
            found[key] = match.group(1).strip()
    return found


def grade_word(text):
    if text.startswith("no reference"):
        return "no reference"
    return text.split(" ", 1)[0]


def fails(reason):
    return {"grade": "off", "text": "off (fails: %s)" % reason}


def graded(text):
    return {"grade": grade_word(text), "text": text}


def grade_document(job):
    """One row of the report: the document's reference and each contender's
    grade."""
    path, psdcomp, peers, timeout = job["path"], job["psdcomp"], job["peers"], job["timeout"]
    start = time.monotonic()
    row = {"name": job["name"], "source": job["source"], "group": job.get("group"), "features": job.get("features")}
    work = tempfile.mkdtemp(prefix="fidelity-")
    try:
        with open(path, "rb") as f:
            data = f.read()
        ours = os.path.join(work, "ours.png")
        # Alone, psdcomp grades its flatten without making ImageMagick's.
        flatten = [psdcomp, "flatten", path, "-o", ours, "--threads", "1"]
        status, out, err = run(flatten + ([] if peers is None else ["--compare"]), timeout)
        if status == 0 and peers is None:
            layers = parse_compare(out)["layers"]
            status, out, err = run([psdcomp, "grade", path, ours, "--threads", "1"], timeout)
            found = dict(parse_compare(out), layers=layers)
        else:
            found = parse_compare(out) if status == 0 else {}
        if status != 0 or "psdcomp" not in found:
            # Nothing is graded: the flatten fails, or the stored composite
            # cannot be read.
            reason = one_line(err or out)
            flattens = run(flatten, timeout)[0] == 0
            if flattens:
                row["reference"] = ("unread", "psdcomp cannot read it: " + reason)
                row["psdcomp"] = {"grade": "off", "text": "not graded"}
            else:
                row["reference"] = ("unread", "psdcomp cannot read the document")
                row["psdcomp"] = fails(reason)
            row["imagemagick"] = row["psdtools"] = {"grade": "off", "text": "not graded"}
            return row
        if found["psdcomp"].startswith("no reference"):
            row["reference"] = ("none", found["psdcomp"][len("no reference ("):-1])
        elif "doubt" in found:
            row["reference"] = ("doubt", found["doubt"])
        else:
            row["reference"] = ("trusted", "")
        row["psdcomp"] = graded(found["psdcomp"])
        row["imagemagick"] = graded(found.get("imagemagick", "off (not graded)"))

        blank = os.path.join(work, "blank.psd")
        blank_data = blanked(data) if found["layers"] else None
        if blank_data is not None:
            with open(blank, "wb") as f:
                f.write(blank_data)
            blank_png = os.path.join(work, "blank.png")
            status, _, err = run([psdcomp, "flatten", blank, "-o", blank_png, "--threads", "1"], timeout)
            if status != 0 or not same_file(ours, blank_png):
                row["psdcomp"] = {"grade": "off", "text": "off (its flatten changes when the stored composite is "
                                  "blanked; otherwise %s)" % found["psdcomp"]}

        if peers is None:
            row.pop("imagemagick")
        elif peers:
            row["psdtools"] = grade_psd_tools(job, path, blank if blank_data is not None else "-", work, timeout)
        else:
            row["psdtools"] = {"grade": "off", "text": "not graded: psd-tools is not installed"}
        return row
    finally:
        row["seconds"] = time.monotonic() - start
        shutil.rmtree(work, ignore_errors=True)


def grade_psd_tools(job, path, blank, work, timeout):
    image = os.path.join(work, "psd-tools.png")
    status, out, err = run([job["python"], "-c", PSD_TOOLS, path, blank, image], timeout)
    try:
        result = json.loads(out.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return fails(one_line(err or out))
    if "error" in result:
        return fails(one_line(result["error"]))
    status, out, err = run([job["psdcomp"], "grade", path, image, "--threads", "1"], timeout)
    found = parse_compare(out)
    if status != 0 or "psdcomp" not in found:
        return fails("its image cannot be graded: " + one_line(err or out))
    if result.get("changes"):
        return {"grade": "off", "text": "off (its composite changes when the stored one is blanked; otherwise %s)" %
                found["psdcomp"]}
    return graded(found["psdcomp"])


def same_file(a, b):
    try:
        with open(a, "rb") as x, open(b, "rb") as y:
            return x.read() == y.read()
    except OSError:
        return False


def documents_of(args):
    """The jobs: every .psd of the folders, then the packages' documents."""
    jobs = []
    for folder in args.documents:
        table = parse_readme(os.path.join(os.path.dirname(os.path.abspath(folder)), "README.md"))
        for name in sorted(os.listdir(folder)):
            if not name.lower().endswith(".psd") or (args.only and name not in args.only):
                continue
            group, features = table.get(name, (None, None))
            source = "shared" if table else os.path.basename(os.path.normpath(folder))
            jobs.append({"path": os.path.join(folder, name), "name": name, "source": source, "group": group,
                         "features": features})
    if args.packages:
        for path, package in package_documents():
            jobs.append({"path": path, "name": path, "source": package, "group": None, "features": None})
    return jobs


def fill_features(job):
    """The job with the features and group of a document the README does not
    list."""
    if job["group"]:
        return job
    status, out, _ = run([job["psdcomp"], "info", "--json", job["path"]], 60)
    try:
        features = features_from_info(json.loads(out)) if status == 0 else []
    except ValueError:
        features = []
    job["features"] = ", ".join(features) or "–"
    job["group"] = group_of(features)
    return job


def python_with_psd_tools():
    for python in ("/usr/bin/python3", sys.executable):
        if subprocess.run([python, "-c", "import psd_tools, numpy"], capture_output=True).returncode == 0:
            return python
    return None


CONTENDERS = (("psdcomp", "psdcomp"), ("imagemagick", "ImageMagick"), ("psdtools", "psd-tools"))


def totals(rows):
    """Per group (and all): documents, those with a trustworthy reference,
    and per contender its exact and close counts among those."""
    groups = {}
    for row in rows:
        for key in (row["group"], "all"):
            t = groups.setdefault(key, {"documents": 0, "trusted": 0, "doubt": 0, "none": 0,
                                        **{c: [0, 0] for c, _ in CONTENDERS}})
            t["documents"] += 1
            kind = row["reference"][0]
            if kind in ("doubt", "none") or (kind == "unread" and row["psdcomp"]["text"] == "not graded"):
                t["none" if kind == "unread" else kind] += 1
                continue
            t["trusted"] += 1
            for contender, _ in CONTENDERS:
                grade = row.get(contender, {}).get("grade")
                if grade == "exact":
                    t[contender][0] += 1
                elif grade == "close":
                    t[contender][1] += 1
    order = sorted(k for k in groups if k != "all") + ["all"]
    return [(k, groups[k]) for k in order]


def reference_text(reference):
    kind, why = reference
    return {"trusted": "stored", "doubt": "in doubt: " + why, "none": "none: " + why,
            "unread": "unread: " + why}[kind]


def write_report(path, rows, seconds, peers_present):
    label = subprocess.run(["git", "-C", ROOT, "describe", "--always", "--dirty"], capture_output=True,
                           text=True).stdout.strip() or "unknown"
    lines = [
        "# Fidelity: the flatten against the editor's own composite",
        "",
        "Made by `make fidelity` (bench/fidelity.py) at commit %s: %d documents in %.0f s on %d cores." %
        (label, len(rows), seconds, os.cpu_count()),
        "",
        "Each document is graded against the composite the editor stored in it (per channel, on",
        "premultiplied 8-bit values, in 8-bit steps; a composite stored without alpha was laid over white,",
        "so the flatten is laid over white first): **exact** when no channel of any pixel is more than 2",
        "steps off; **close** when at most 0.5 % of the pixels are more than 8 steps off and the mean",
        "difference is at most 0.5 step; **off** otherwise, when there is no output, and when the flatten",
        "changes once the stored composite in a copy of the document is blanked. psdcomp grades all three",
        "(render/fidelity.cpp): its own `flatten`, ImageMagick's flatten (`psdcomp flatten --compare`) and",
        "psd-tools' `composite(ignore_preview=True)`%s." % ("" if peers_present else
                                                          " (psd-tools was not installed for this report)"),
        "",
        "Counted: the documents with a trustworthy reference. Listed but not counted: those saved",
        "without a composite (or whose composite psdcomp cannot read), and those whose composite is in",
        "doubt (CMYK, Lab, duotone and multichannel colour modes, whose picture depends on colour",
        "conversions; an extra channel the document does not mark as the transparency, which some readers",
        "take for alpha and others for a saved selection). A document psdcomp cannot read at all is",
        "counted, and nothing in it is graded: the grades need psdcomp's reading of the stored composite.",
        "",
        "## Totals",
        "",
        "Exact + close of the documents with a trustworthy reference.",
        "",
        "| group | documents | trustworthy | in doubt | no reference | psdcomp | ImageMagick | psd-tools |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for group, t in totals(rows):
        cells = ["%d + %d = **%d** / %d" % (t[c][0], t[c][1], t[c][0] + t[c][1], t["trusted"]) for c, _ in CONTENDERS]
        name = "**all**" if group == "all" else group
        lines.append("| %s | %d | %d | %d | %d | %s |" % (name, t["documents"], t["trusted"], t["doubt"], t["none"],
                                                          " | ".join(cells)))
    lines += ["", "## Documents", "",
              "Figures: the largest difference of any channel, the mean difference, and the share of the pixels",
              "with a channel more than 8 steps off.", "",
              "| document | source | group | features | reference | psdcomp | ImageMagick | psd-tools |",
              "|---|---|---|---|---|---|---|---|"]
    for row in rows:
        lines.append("| %s | %s | %s | %s | %s | %s |" % (
            row["name"], row["source"], row["group"], row["features"], reference_text(row["reference"]),
            " | ".join(row.get(c, {}).get("text", "–") for c, _ in CONTENDERS)))
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(temporary, path)


def check_expectations(path, rows, update):
    """Exit status 1 when a document's grade is worse than recorded."""
    recorded = {}
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for line in f:
                if line.strip() and not line.startswith("#"):
                    name, grade = line.rstrip("\n").split("\t")[:2]
                    recorded[name] = grade
    worse, better = [], []
    for row in rows:
        now, then = row["psdcomp"]["grade"], recorded.get(row["name"])
        change = "%s: %s, was %s: %s" % (row["name"], now, then, row["psdcomp"]["text"])
        if then is None or RANK[now] < RANK[then] or (RANK[now] == RANK[then] and now != then):
            better.append(change)
        elif RANK[now] > RANK[then]:
            worse.append(change)
    missing = sorted(set(recorded) - {row["name"] for row in rows})
    if update:
        with open(path + ".tmp", "w", encoding="utf-8") as f:
            f.write("# psdcomp's grade of each shared fidelity document (make fidelity-expect rewrites it)\n")
            for row in rows:
                f.write("%s\t%s\n" % (row["name"], row["psdcomp"]["grade"]))
        os.replace(path + ".tmp", path)
        print("wrote %s: %d documents" % (path, len(rows)))
        return 0
    for line in better:
        print("better (make fidelity-expect records it): " + line)
    for name in missing:
        print("missing: %s is recorded but was not graded" % name)
    for line in worse:
        print("WORSE: " + line)
    counts = {g: sum(1 for r in rows if r["psdcomp"]["grade"] == g) for g in GRADES + ("no reference", "fails")}
    print("%d documents: %s; %d worse, %d better than recorded" % (
        len(rows), ", ".join("%d %s" % (n, g) for g, n in counts.items() if n), len(worse), len(better)))
    return 1 if worse or missing else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--psdcomp", required=True)
    parser.add_argument("--documents", nargs="+", default=[DEFAULT_DOCUMENTS], help="folders of .psd documents")
    parser.add_argument("--only", nargs="+", help="only these documents of the folders (file names)")
    parser.add_argument("--packages", action="store_true", help="also the installed packages' documents")
    parser.add_argument("--report", help="write the report here (bench/FIDELITY.md)")
    parser.add_argument("--no-peers", action="store_true", help="grade psdcomp alone")
    parser.add_argument("--expect", help="check psdcomp's grades against this file of recorded grades")
    parser.add_argument("--update", action="store_true", help="with --expect: rewrite the file instead")
    parser.add_argument("--timeout", type=int, default=120, help="seconds for one run of one contender")
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    args = parser.parse_args()

    missing = [folder for folder in args.documents if not os.path.isdir(folder)]
    if missing:
        print("SKIP: no document folder %s (the shared fidelity documents lie beside the repository)" %
              ", ".join(missing))
        return SKIP
    if not os.access(args.psdcomp, os.X_OK):
        print("fidelity: %s is not a program" % args.psdcomp, file=sys.stderr)
        return 2
    start = time.monotonic()
    python = None if args.no_peers else python_with_psd_tools()
    jobs = documents_of(args)
    for job in jobs:
        job.update(psdcomp=os.path.abspath(args.psdcomp), python=python, timeout=args.timeout,
                   peers=None if args.no_peers else python is not None)
    with concurrent.futures.ProcessPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        if not args.expect:
            jobs = list(pool.map(fill_features, jobs))
        rows = list(pool.map(grade_document, jobs))
    seconds = time.monotonic() - start
    if args.expect:
        return check_expectations(args.expect, rows, args.update)
    if args.report:
        write_report(args.report, rows, seconds, python is not None)
        print("wrote %s: %d documents in %.1f s" % (args.report, len(rows), seconds))
    for group, t in totals(rows):
        print("%-12s %s" % (group, "  ".join("%s %d+%d/%d" % (label, t[c][0], t[c][1], t["trusted"])
                                             for c, label in CONTENDERS)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
