#!/usr/bin/env python3
"""Prints what each failed test said where it failed, from ctest's LastTest.log, a few lines each:
a reader who sees only the output's tail still sees why. With --brief, one line a test: its name,
a tab, and the first place it failed with what it said there.

    failures.py [--brief] LOG NAME...
"""
import re
import sys

PER_TEST = 32  # lines at most for one test


def blocks(text):
    """(name, output) of every test in the log."""
    for m in re.finditer(r"^\d+/\d+ Testing: (\S+)\n(.*?)^<end of output>", text, re.S | re.M):
        yield m.group(1), m.group(2)


def failure_lines(output):
    """The assertion lines of gtest (file:line: Failure and what follows), else the output's end."""
    lines = output.splitlines()
    picked = []
    covered = 0  # lines before this are printed already
    for i, line in enumerate(lines):
        if i >= covered and re.search(r": (Failure|error:)|^\[  FAILED  \]|Sanitizer|Segmentation|Timeout", line):
            picked.extend(lines[i:i + 14])
            covered = i + 14
    if not picked:
        picked = lines[-PER_TEST:]
    return picked[:PER_TEST]


def brief(output):
    """The first place of failure and the few lines after it, on one line."""
    lines = output.splitlines()
    for i, line in enumerate(lines):
        if re.search(r": (Failure|error:)|Sanitizer|Segmentation|did not get there", line):
            said = [line.strip()] + [l.strip() for l in lines[i + 1:i + 6] if l.strip()]
            return re.sub(r"^(\.\./)+", "", " / ".join(said))[:240]
    tail = [l.strip() for l in lines if l.strip()]
    return tail[-1][:240] if tail else "(no output)"


def main():
    args = sys.argv[1:]
    short = bool(args) and args[0] == "--brief"
    if short:
        args = args[1:]
    if len(args) < 2:
        return
    try:
        text = open(args[0], encoding="utf-8", errors="replace").read()
    except OSError:
        return
    wanted = set(args[1:])
    for name, output in blocks(text):
        if name not in wanted:
            continue
        if short:
            print(name + "\t" + brief(output))
            continue
        print("-- " + name)
        for line in failure_lines(output):
            print("   " + line[:200])


if __name__ == "__main__":
    main()
