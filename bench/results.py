"""bench/RESULTS.md is shared by the benchmarks: each writes its own section,
between its begin and end markers, and leaves the others as they are."""

import os


def write_section(path, section, begin, end):
    """Puts `section` (which starts with `begin` and ends with `end` and a
    newline) in place of the file's section between those markers, or at its
    end when it has none."""
    text = open(path).read() if os.path.exists(path) else ""
    if begin in text and end in text:
        start, stop = text.index(begin), text.index(end) + len(end) + 1
        text = text[:start] + section + text[stop:]
    else:
        text = text.rstrip("\n") + "\n\n" + section
    with open(path, "w") as f:
        f.write(text)
