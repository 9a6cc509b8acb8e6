#!/usr/bin/env python3
"""Compares the build's link graph (<build>/linkgraph.txt, written by cmake/zavo.cmake) with the
graph of deliverables (cmake/deliverables.graph). Fails on an edge the graph does not give, on a
deliverable that links test support, and on a library the graph does not know.

    linkgraph.py GRAPH LINKGRAPH [--add-edge FROM:TO ...]

--add-edge adds an edge to the build's graph before the check (to see the check fail)."""
import sys

PLATFORM = "Platform"
TEST_SUPPORT = "test support"


def read(path):
    graph = {}
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            name, sep, rest = line.partition(":")
            if not sep or not name.strip():
                sys.exit(f"{path}:{n}: expected 'Name: linked names'")
            rest = rest.strip()
            graph[name.strip()] = TEST_SUPPORT if rest == TEST_SUPPORT else rest.split()
    return graph


def check(allowed, built):
    errors = []
    for target, deps in sorted(built.items()):
        if target == PLATFORM:
            continue
        if target not in allowed:
            errors.append(f"{target}: not a deliverable of the graph (add it to "
                          f"cmake/deliverables.graph, as a deliverable or as test support)")
            continue
        rule = allowed[target]
        for dep in deps:
            if dep == PLATFORM:
                continue
            if rule == TEST_SUPPORT:
                continue
            if allowed.get(dep) == TEST_SUPPORT:
                errors.append(f"{target} -> {dep}: a deliverable links test support")
            elif dep not in rule:
                errors.append(f"{target} -> {dep}: not in the graph of deliverables")
    return errors


def main(argv):
    args = argv[1:]
    extra = []
    while "--add-edge" in args:
        i = args.index("--add-edge")
        extra.append(args[i + 1])
        del args[i:i + 2]
    if len(args) != 2:
        sys.exit(__doc__)
    allowed = read(args[0])
    built = read(args[1])
    for edge in extra:
        a, _, b = edge.partition(":")
        built.setdefault(a, []).append(b)
    errors = check(allowed, built)
    for e in errors:
        print(e)
    print(f"{len(built)} targets, {sum(len(d) for d in built.values() if d != TEST_SUPPORT)} "
          f"edges: {'FAILED' if errors else 'all in the graph'}")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
