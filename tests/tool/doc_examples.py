#!/usr/bin/env python3
"""Runs the shell examples of the README and docs/*.md against the build, so
that what they show is what the tool does.

    doc_examples.py --psdcomp BUILD/psdcomp --source REPOSITORY [FILE.md ...]

Each file runs in a new temporary folder laid out like the repository's root
(build/psdcomp, samples/ and tests/tool/fixtures/ linked in, build/ on the
PATH), its examples in order, so that one may read what an earlier one wrote:

- In a ```sh block, every line that starts with `psdcomp ` or
  `build/psdcomp ` runs and must exit 0 (other lines, such as `make` or
  `cmake --install`, are left to the reader).
- In a ```console block, every `$ psdcomp ...` or `$ build/psdcomp ...`
  line runs and must exit 0; the lines below it, up to the next `$`, are
  its output (standard error, then standard output): each must equal the
  next line printed, where `…` in a line stands for any text and a line
  `...` for any number of lines. Without a closing `...` nothing more may be
  printed. Transcripts of other programs are left to the reader.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

FENCE = re.compile(r"^```(\w*)\s*$")


def examples(path):
    """(line number, kind, command, expected lines) of each example."""
    found, kind, block = [], None, []
    for number, line in enumerate(path.read_text(encoding="utf-8").split("\n"), 1):
        fence = FENCE.match(line)
        if fence and kind is None:
            kind, block = fence.group(1), []
        elif line.rstrip() == "```" and kind is not None:
            found += from_block(kind, block)
            kind = None
        elif kind is not None:
            block.append((number, line))
    return found


def from_block(kind, block):
    found = []
    if kind == "sh":
        joined = []
        for number, line in block:  # a trailing backslash goes on to the next line
            if joined and joined[-1][1].endswith("\\"):
                joined[-1] = (joined[-1][0], joined[-1][1][:-1] + line.strip())
            else:
                joined.append((number, line.strip()))
        for number, line in joined:
            if is_psdcomp(line):
                found.append((number, "sh", line, None))
    elif kind == "console":
        command = None
        for number, line in block:
            if line.startswith("$ "):
                command = (number, "console", line[2:], []) if is_psdcomp(line[2:]) else None
                if command:
                    found.append(command)
            elif command:
                command[3].append(line)
    return found


def is_psdcomp(command):
    return command.startswith(("psdcomp ", "build/psdcomp "))


def matches(expected, actual):
    """Whether the printed lines are the expected ones, `…` and `...` as said."""
    if not expected:
        return not actual
    if expected[0] == "...":
        return any(matches(expected[1:], actual[i:]) for i in range(len(actual) + 1))
    pattern = ".*".join(re.escape(part) for part in expected[0].split("…"))
    return bool(actual) and re.fullmatch(pattern, actual[0]) is not None and matches(expected[1:], actual[1:])


def sandbox(folder, psdcomp, source):
    (folder / "build").mkdir()
    (folder / "build" / "psdcomp").symlink_to(psdcomp)
    (folder / "samples").symlink_to(source / "samples")
    (folder / "tests" / "tool").mkdir(parents=True)
    (folder / "tests" / "tool" / "fixtures").symlink_to(source / "tests" / "tool" / "fixtures")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--psdcomp", type=Path, required=True)
    parser.add_argument("--source", type=Path, required=True)
    parser.add_argument("files", nargs="*", type=Path)
    args = parser.parse_args()
    source = args.source.resolve()
    files = args.files or [source / "README.md", *sorted((source / "docs").glob("*.md"))]
    environment = {k: v for k, v in os.environ.items() if k != "ZINTO_LIBRARY"}
    passed, failures = 0, []
    for path in files:
        shown = path.relative_to(source) if path.is_relative_to(source) else path
        with tempfile.TemporaryDirectory(prefix="psdcomp-docs-") as work:
            folder = Path(work)
            sandbox(folder, args.psdcomp.resolve(), source)
            environment["PATH"] = f"{folder / 'build'}:{os.environ['PATH']}"
            for number, kind, command, expected in examples(path):
                run = subprocess.run(["sh", "-c", command], cwd=folder, env=environment, stdin=subprocess.DEVNULL,
                                     capture_output=True, text=True, timeout=120)
                printed = (run.stderr + run.stdout).rstrip("\n")
                where = f"{shown}:{number}: {command}"
                if run.returncode != 0:
                    failures.append(f"{where}\n  exit status {run.returncode}\n{indent(printed)}")
                elif expected is not None and not matches(trimmed(expected), printed.split("\n") if printed else []):
                    failures.append(f"{where}\n  printed:\n{indent(printed)}\n  where the text shows:\n"
                                    f"{indent(chr(10).join(trimmed(expected)))}")
                else:
                    passed += 1
                    print(f"ok  {where}")
    for failure in failures:
        print(f"FAIL {failure}", file=sys.stderr)
    if passed + len(failures) == 0:
        print("no example found: the fences or the file list changed", file=sys.stderr)
        return 1
    print(f"{passed} passed, {len(failures)} failed")
    return 1 if failures else 0


def trimmed(lines):
    while lines and not lines[-1].strip():
        lines = lines[:-1]
    return lines


def indent(text):
    return "\n".join("    " + line for line in text.split("\n"))


if __name__ == "__main__":
    sys.exit(main())
