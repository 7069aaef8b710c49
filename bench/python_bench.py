#!/usr/bin/python3
"""The Python module's benchmark: zinto in process against psd-tools, numpy
and the C++ host.

  - doc.flatten() against psd-tools' composite(ignore_preview=True) on the
    same opened documents (the fixtures and the samples), and the two from
    the file on (zinto.open + flatten, PSDImage.open + composite);
  - zinto.over on 2048 x 2048 random arrays against the same arrays laid by
    the C++ host (bench/over_timing.cpp, the module's path in C++) and
    against a numpy implementation of the same blend;
  - four threads each opening and flattening a document of its own against
    the same four one after another.

Each measure runs its contenders in rounds, interleaved where they run in
this process; ratios are the median of the rounds' ratios (per document,
then the median over the documents).

  bench/python_bench.py --build build [--rounds 7] [--results bench/RESULTS.md] [--label TEXT]
  bench/python_bench.py --build build --quick     # each measure once, small, no report

The results replace the section between the markers below in RESULTS.md,
or are appended to it.
"""

import argparse
import glob
import logging
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import zlib

from results import write_section  # bench/results.py, beside this file

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
BEGIN = "<!-- python benchmark: begin (bench/python_bench.py) -->"
END = "<!-- python benchmark: end -->"


def seconds(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def numpy_over(dst, src):
    """The library's blend in numpy: single precision, channels over 255,
    Da (1 - Sa) for the destination's weight, normalised by 1 / A (1 for A
    = 0), clamped, scaled and rounded to nearest even; a new array."""
    f32 = np.float32
    s = src.astype(f32) / f32(255)
    d = dst.astype(f32) / f32(255)
    sa, da = s[..., 3:], d[..., 3:]
    t = da * (f32(1) - sa)
    a = sa + t
    k = np.where(a > 0, f32(1) / np.where(a > 0, a, f32(1)), f32(1)).astype(f32)
    out = np.concatenate([((s[..., :3] * sa) + (d[..., :3] * t)) * k, a], axis=-1)
    return np.rint(np.clip(out, f32(0), f32(1)) * f32(255)).astype(np.uint8)


# zinto.over's thread counts: one, a few, every core.
THREADS = sorted({1, min(4, os.cpu_count()), os.cpu_count()})


def random_image(rng, size):
    image = rng.integers(0, 256, (size, size, 4), dtype=np.uint8)
    pick = rng.integers(0, 4, (size, size))
    image[..., 3] = np.where(pick == 0, 0, np.where(pick == 1, 255, image[..., 3]))
    return image


def bench_flatten(zinto, documents, rounds):
    """Per document: {measure: [seconds per round]}; psd-tools where
    Debian's python3-psd-tools is installed."""
    try:
        from psd_tools import PSDImage
        logging.getLogger("psd_tools").setLevel(logging.ERROR)
    except ImportError:
        PSDImage = None
    results = {}
    for path in documents:
        doc = zinto.open(path)
        contenders = [
            ("zinto flatten", lambda: doc.flatten()),
            ("zinto flatten, 1 thread", lambda: doc.flatten(threads=1)),
            ("zinto open + flatten", lambda: zinto.open(path).flatten()),
        ]
        if PSDImage:
            psd = PSDImage.open(path)
            contenders += [
                ("psd-tools composite", lambda: psd.composite(ignore_preview=True)),
                ("psd-tools open + composite", lambda: PSDImage.open(path).composite(ignore_preview=True)),
            ]
        for _, call in contenders:
            call()  # warm: the library loaded, psd-tools' layers read
        runs = results[path] = {}
        for _ in range(rounds):
            for name, call in contenders:
                runs.setdefault(name, []).append(seconds(call))
    return results


def bench_over(zinto, timing, size, rounds, work):
    """{measure: [seconds per round]}, and whether the C++ host's and numpy's
    results are the module's. Each round times the module and the C++ host
    (a process beside this one), in turn first, each one run to wake its
    workers and then the median of a few, so that both meet the same load."""
    rng = np.random.default_rng(1)
    dst, src = random_image(rng, size), random_image(rng, size)
    dst.tofile(os.path.join(work, "dst.raw"))
    src.tofile(os.path.join(work, "src.raw"))
    out = np.empty_like(dst)
    runs, same, runs_per_round = {}, True, 5

    def module(threads):
        """As the C++ host: one run first, then the runs timed; their median
        and the CRC-32 of the result."""
        times = []
        zinto.over(out, src, threads=threads)
        for _ in range(runs_per_round):
            np.copyto(out, dst)
            times.append(seconds(lambda: zinto.over(out, src, threads=threads)))
        return statistics.median(times), zlib.crc32(out.tobytes())

    # The C++ host, running beside this process for the whole measure.
    host_process = subprocess.Popen(
        [timing, os.path.join(work, "dst.raw"), os.path.join(work, "src.raw")] + [str(v) for v in (size, size, size, size, 0, 0)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def host(threads):
        host_process.stdin.write("%d %d\n" % (threads, runs_per_round))
        host_process.stdin.flush()
        median, crc = host_process.stdout.readline().split()
        return float(median), int(crc)

    contenders = [("zinto.over", module), ("C++ host", host)]
    for threads in THREADS:
        for round in range(rounds):
            crcs = set()
            for name, run in contenders if round % 2 == 0 else contenders[::-1]:  # in turn first
                median, crc = run(threads)
                runs.setdefault("%s, %d threads" % (name, threads), []).append(median)
                crcs.add(crc)
            same = same and len(crcs) == 1
    host_process.stdin.close()
    if host_process.wait() != 0:
        sys.exit("bench: %s failed" % timing)
    same = same and np.array_equal(numpy_over(dst, src), out)
    for _ in range(max(1, rounds // 2)):
        runs.setdefault("numpy", []).append(seconds(lambda: numpy_over(dst, src)))
    return runs, same


def bench_threads(zinto, documents, rounds):
    """{measure: [seconds per round]}: the documents opened and flattened
    one after another, then each on a thread of its own at once."""
    def job(path):
        zinto.open(path, threads=1).flatten(threads=1)

    for path in documents:
        job(path)
    runs = {}
    for _ in range(rounds):
        runs.setdefault("one after another", []).append(seconds(lambda: [job(path) for path in documents]))

        def together():
            threads = [threading.Thread(target=job, args=(path,)) for path in documents]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
        runs.setdefault("%d threads at once" % len(documents), []).append(seconds(together))
    return runs


def ratio(slow, fast):
    """The median of the rounds' ratios."""
    return statistics.median(s / f for s, f in zip(slow, fast))


def milliseconds(runs):
    return "%.2f ms" % (statistics.median(runs) * 1e3)


def report(flatten, over, over_same, threads, mixed, size, rounds, label):
    name = lambda path: os.path.relpath(path, SOURCE)
    lines = [
        BEGIN,
        "## The Python module",
        "",
        "`make bench-python`: zinto in process (Debian's Python 3 and numpy), median of %d rounds; ratios "
        "are the median of the rounds' ratios, for the documents the median over the documents. %s" %
        (rounds, label),
        "",
        "| document | `doc.flatten()` | 1 thread | psd-tools `composite(ignore_preview=True)` | ratio (1 thread) "
        "| `zinto.open(...).flatten()` | `PSDImage.open(...).composite(...)` | ratio |",
        "|---|---:|---:|---:|---:|---:|---:|---:|",
    ]
    composite_ratios, one_thread_ratios, open_ratios = [], [], []
    measured = all("psd-tools composite" in runs for runs in flatten.values())
    for path, runs in flatten.items():
        theirs, versus = ("not measured",) * 2, ("",) * 2
        if measured:
            composite_ratios.append(ratio(runs["psd-tools composite"], runs["zinto flatten"]))
            one_thread_ratios.append(ratio(runs["psd-tools composite"], runs["zinto flatten, 1 thread"]))
            open_ratios.append(ratio(runs["psd-tools open + composite"], runs["zinto open + flatten"]))
            theirs = milliseconds(runs["psd-tools composite"]), milliseconds(runs["psd-tools open + composite"])
            versus = ("%.0f x (%.0f x)" % (composite_ratios[-1], one_thread_ratios[-1]), "%.0f x" % open_ratios[-1])
        lines.append("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
            name(path), milliseconds(runs["zinto flatten"]), milliseconds(runs["zinto flatten, 1 thread"]), theirs[0],
            versus[0], milliseconds(runs["zinto open + flatten"]), theirs[1], versus[1]))
    lines += [
        "",
        "`zinto.over` on %d x %d random arrays (alphas of 0, 255 and between, each often), src wholly over dst; "
        "the C++ host lays the same arrays the module's way (`psdcomp::FlattenOnto`, "
        "bench/over_timing.cpp, a process running beside the benchmark); each round times the module and the C++ host, "
        "in turn first, each one run to wake its workers, then the median of 5%s:" % (
            size, size, "" if over_same else
                                        " **(its result differed from the module's)**"),
        "",
        "| contender | median time |",
        "|---|---:|",
    ]
    for who, runs in over.items():
        lines.append("| %s | %s |" % (who, milliseconds(runs)))
    host = lambda t: ratio(over["C++ host, %d threads" % t], over["zinto.over, %d threads" % t])
    lines += [
        "",
        "Threads each opening and flattening a document of their own (`threads=1`), against the same documents "
        "one after another:",
        "",
        "| documents | one after another | at once | ratio |",
        "|---|---:|---:|---:|",
    ]
    for title, runs in (("4 x samples/poster.psd", threads), ("the four samples", mixed)):
        at_once = next(k for k in runs if k.endswith("at once"))
        lines.append("| %s | %s | %s | %.2f x |" % (title, milliseconds(runs["one after another"]),
                                                     milliseconds(runs[at_once]),
                                                     ratio(runs["one after another"], runs[at_once])))
    lines += [
        "",
        "| measure | must | measured |",
        "|---|---|---|",
        "| `doc.flatten()` vs psd-tools' `composite(ignore_preview=True)`, the fixtures and the samples (%d), "
        "median | >= 20x faster | %s |" % (
            len(flatten), "%.0f x (%.0f x on 1 thread; from the file on: %.0f x)" % (
                statistics.median(composite_ratios), statistics.median(one_thread_ratios),
                statistics.median(open_ratios)) if measured else "not measured (no psd-tools)"),
        "| `zinto.over` vs the C++ host, %d x %d | >= 0.8x as fast | %s |" % (
            size, size, ", ".join("%.2f x (%d threads)" % (host(t), t) for t in THREADS)),
        "| `zinto.over` vs numpy, %d x %d | >= 20x faster | %s |" % (
            size, size, ", ".join("%.0f x (%d threads)" % (statistics.median(over["numpy"]) / statistics.median(
                over["zinto.over, %d threads" % t]), t) for t in THREADS)),
        "| four threads flattening four documents vs one after another | >= 2.5x faster | %.2f x |" % ratio(
            threads["one after another"], threads["4 threads at once"]),
        "",
        END,
    ]
    return "\n".join(lines).replace("1 threads", "1 thread") + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the build folder: its python/ and bench/zinto_over_timing")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--results", help="the RESULTS.md to write the section into")
    parser.add_argument("--label", default="")
    parser.add_argument("--quick", action="store_true", help="each measure once, small arrays, no report")
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(os.path.abspath(args.build), "python"))
    import zinto

    timing = os.path.join(args.build, "bench", "zinto_over_timing")
    documents = sorted(glob.glob(os.path.join(SOURCE, "tests", "tool", "fixtures", "*.psd"))) + sorted(
        glob.glob(os.path.join(SOURCE, "samples", "*.psd")))
    samples = sorted(glob.glob(os.path.join(SOURCE, "samples", "*.psd")))
    poster = os.path.join(SOURCE, "samples", "poster.psd")
    rounds, size = (1, 256) if args.quick else (args.rounds, 2048)
    label = "%s Load average %.1f at the start." % (args.label, os.getloadavg()[0])
    with tempfile.TemporaryDirectory(prefix="bench-python-") as work:
        flatten = bench_flatten(zinto, documents[:2] if args.quick else documents, rounds)
        print("flatten: done", flush=True)
        over, over_same = bench_over(zinto, timing, size, rounds, work)
        print("over: done", flush=True)
        threads = bench_threads(zinto, [poster] * 4, rounds)
        mixed = bench_threads(zinto, samples, rounds)
    section = report(flatten, over, over_same, threads, mixed, size, rounds, label.strip())
    print(section)
    if not over_same:
        sys.exit("bench: the C++ host's or numpy's result is not the module's")
    if args.results and not args.quick:
        write_section(args.results, section, BEGIN, END)


if __name__ == "__main__":
    main()
