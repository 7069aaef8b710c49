#!/usr/bin/env python3
"""Draws bench/throughput.png from the CSV that zinto_bench --csv writes:
throughput per input on one core, and over thread counts.

    chart.py RESULTS.csv OUT.png
"""
import csv
import sys
from collections import defaultdict

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main(source, target):
    one_core = defaultdict(dict)  # case -> contender -> Mpix/s
    scaling = defaultdict(dict)  # (input, contender) -> threads -> Mpix/s
    thread_counts = set()
    cases, contenders = [], []
    with open(source, newline="") as f:
        for row in csv.DictReader(f):
            mpix = float(row["mpix"])
            if row["section"] == "one-core":
                if row["case"] not in cases:
                    cases.append(row["case"])
                if row["contender"] not in contenders:
                    contenders.append(row["contender"])
                one_core[row["case"]][row["contender"]] = mpix
            else:
                scaling[(row["input"], row["contender"])][int(row["threads"])] = mpix
                thread_counts.add(int(row["threads"]))

    fig, (bars, lines) = plt.subplots(1, 2, figsize=(18, 6.5), gridspec_kw={"width_ratios": [3, 1.2]})
    width = 0.8 / max(len(contenders), 1)
    colours = plt.get_cmap("tab20")
    for k, contender in enumerate(contenders):
        xs = [i + (k - (len(contenders) - 1) / 2) * width for i in range(len(cases))]
        ys = [one_core[c].get(contender, 0) for c in cases]
        bars.bar(xs, ys, width, label=contender, color=colours(k % 20))
    bars.set_yscale("log")
    low, high = bars.get_ylim()
    bars.set_ylim(low, high * 8)  # room for the legend above the bars
    bars.set_xticks(range(len(cases)))
    bars.set_xticklabels(cases, rotation=30, ha="right", fontsize=8)
    bars.set_ylabel("Mpix/s (log scale)")
    bars.set_title("One core: layer pixels blended per second")
    bars.grid(axis="y", which="both", alpha=0.3)
    bars.legend(fontsize=8, ncol=5, loc="upper center")

    styles = {"flatten": "-o", "convert": "-s", "flatten8": ":o", "convert8": ":s", "floor": "--^",
              "floor_convert": "--v"}
    highest = max((v for points in scaling.values() for v in points.values()), default=1)
    for (inp, contender), points in sorted(scaling.items()):
        threads = sorted(points)
        lines.plot(threads, [points[t] for t in threads], styles.get(contender, "-"), label=f"{inp} {contender}")
        if contender == "flatten" and 1 in points:
            lines.plot(threads, [points[1] * t for t in threads], ":", color="grey", linewidth=0.8)
    lines.set_ylim(0, highest * 1.15)
    lines.set_xscale("log", base=2)
    lines.set_xticks(sorted(thread_counts))
    lines.set_xticklabels([str(t) for t in sorted(thread_counts)])
    lines.set_xlabel("threads (grey: linear from one thread)")
    lines.set_ylabel("Mpix/s")
    lines.set_title("Many outputs over threads")
    lines.grid(alpha=0.3)
    lines.legend(fontsize=8)

    fig.tight_layout()
    fig.savefig(target, dpi=90)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
