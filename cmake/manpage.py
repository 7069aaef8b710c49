#!/usr/bin/env python3
"""Writes psdcomp's man page: the prose of docs/psdcomp.1.in with the
synopsis, every command with its options, and the exit statuses taken from
the tool's own help, so that the page lists what the built tool takes.

    manpage.py PSDCOMP TEMPLATE OUTPUT

The template's @VERSION@, @SYNOPSIS@, @COMMANDS@ and @EXIT_STATUS@ are
replaced; a help text this script cannot take apart stops it with a message.
"""
import re
import subprocess
import sys


def run(psdcomp, *args):
    return subprocess.run([psdcomp, *args], check=True, capture_output=True, text=True).stdout


def escape(text):
    """Text for roff: backslashes, and a line that would start with a request."""
    text = text.replace("\\", "\\e")
    return re.sub(r"(?m)^([.'])", r"\\&\1", text)


def option(name):
    return "\\fB" + name.replace("-", "\\-") + "\\fR"


def prose(text):
    """A paragraph of help: options in bold."""
    return re.sub(r"(?<![\w-])(--?[a-z][\w-]*)", lambda m: option(m.group(1)), escape(text))


def synopsis(line):
    """One usage line: the program, the command and options in bold, the
    values the user gives in italics."""
    words = []
    for i, word in enumerate(escape(line).split()):
        opening, core, closing = re.fullmatch(r"(\[?)(.*?)(\]?)", word).groups()
        if core.startswith("-"):
            core = option(core)
        elif re.search(r"[A-Z]", core):
            core = "\\fI" + core + "\\fR"
        elif i < 2:
            core = "\\fB" + core + "\\fR"
        words.append(opening + core + closing)
    # Hanging: the lines a long synopsis wraps into are indented.
    return ".PP\n.in +4n\n.ti -4n\n" + " ".join(words) + "\n.in\n"


def blocks(help_text):
    return [block.strip("\n") for block in help_text.strip("\n").split("\n\n")]


def usage_lines(block):
    if not block.startswith("usage: "):
        sys.exit("manpage.py: the help does not start with 'usage: '")
    return [line.strip() for line in block[len("usage: "):].split("\n")]


def options(block):
    """(left, help) of each option in a command's help: a line that starts
    with two spaces and a dash opens one, deeper lines go on with it."""
    found = []
    for line in block.split("\n"):
        if line.startswith("  -"):
            left, _, text = line.strip().partition("  ")
            found.append([left, text.strip()])
        elif line.startswith("   ") and found:
            found[-1][1] += " " + line.strip()
        else:
            sys.exit(f"manpage.py: cannot read this line of an option list: {line!r}")
    return found


def command_section(psdcomp, name):
    parts = blocks(run(psdcomp, name, "--help"))
    if len(parts) < 3 or not parts[-1].startswith("Exit status:"):
        sys.exit(f"manpage.py: psdcomp {name} --help is not usage, text, options and exit status")
    text = [f'.SS "psdcomp {name}"\n', synopsis(usage_lines(parts[0])[0]), ".PP\n" + prose(parts[1]) + "\n"]
    for block in parts[2:-1]:
        for left, help_text in options(block):
            flag, _, value = left.partition(" ")
            text.append(".TP\n" + option(flag) + (" \\fI" + escape(value) + "\\fR" if value else "") + "\n")
            text.append(prose(help_text) + "\n")
    return "".join(text)


def exit_status(block):
    """'Exit status: 0 done, 1 ...' as a list, one status a paragraph."""
    body = " ".join(block.split())[len("Exit status:"):].strip().rstrip(".")
    statuses = re.split(r", (?=\d+ )", body)
    if not all(re.match(r"\d+ ", status) for status in statuses):
        return ".PP\n" + prose(body) + ".\n"
    return "".join(".TP\n.B " + code + "\n" + prose(what) + "\n" for code, what in (s.split(" ", 1) for s in statuses))


def main():
    psdcomp, template, output = sys.argv[1:4]
    version = run(psdcomp, "--version").split("\n")[0].split(" ")[-1]
    top = blocks(run(psdcomp, "--help"))
    lines = usage_lines(top[0])
    commands = [m.group(1) for m in (re.match(r"psdcomp ([a-z][a-z-]*)( |$)", line) for line in lines) if m]
    if not commands or not top[-1].startswith("Exit status:"):
        sys.exit("manpage.py: psdcomp --help names no command or no exit status")
    page = open(template, encoding="utf-8").read()
    for key, value in {
        "@VERSION@": version,
        "@SYNOPSIS@": "".join(synopsis(line) for line in lines).rstrip("\n"),
        "@COMMANDS@": "".join(command_section(psdcomp, name) for name in commands).rstrip("\n"),
        "@EXIT_STATUS@": exit_status(top[-1]).rstrip("\n"),
    }.items():
        if key not in page:
            sys.exit(f"manpage.py: {template} has no {key}")
        page = page.replace(key, value)
    with open(output, "w", encoding="utf-8") as out:
        out.write(page)


if __name__ == "__main__":
    main()
