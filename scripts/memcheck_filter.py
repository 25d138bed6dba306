"""Reads valgrind's XML report and prints only the errors that belong to _morvane: those with a
frame of the module anywhere in the stack of the error or of its allocation. The interpreter's
own findings (its arenas, its deliberate leaks at exit) are left out, and so are two kinds of
block that are never freed by design and do not grow: interned strings (immortal since Python
3.12) and what the module's registration allocates once at import (pybind11 keeps its type
records for the life of the process). Exit status 1 if anything is left."""

import sys
import xml.etree.ElementTree as ET


def frames(stack):
    for frame in stack.iter("frame"):
        yield (
            frame.findtext("fn") or "?",
            frame.findtext("obj") or "",
            frame.findtext("file") or "",
            frame.findtext("line") or "",
        )


# Frames that mark a leak as a one-time allocation that lives until the process ends.
BY_DESIGN = ("PyUnicode_InternFromString", "pybind11_exec__morvane", "PyInit__morvane")


def by_design(error, stacks):
    kind = error.findtext("kind") or ""
    return kind.startswith("Leak_") and any(
        mark in fn for stack in stacks for fn, _, _, _ in stack for mark in BY_DESIGN
    )


def main(path):
    root = ET.parse(path).getroot()
    ours, theirs = [], 0
    for error in root.iter("error"):
        stacks = [list(frames(s)) for s in error.iter("stack")]
        if by_design(error, stacks):
            theirs += 1
        elif any("_morvane" in obj for stack in stacks for _, obj, _, _ in stack):
            ours.append((error, stacks))
        else:
            theirs += 1
    for error, stacks in ours:
        what = error.findtext("what") or error.findtext("xwhat/text") or error.findtext("kind")
        print(f"== {error.findtext('kind')}: {what}")
        for stack in stacks:
            for fn, obj, file, line in stack[:25]:
                where = f"{file}:{line}" if file else obj
                print(f"     {fn}  ({where})")
            print("   --")
    print(
        f"{len(ours)} error(s) in _morvane; {theirs} left out (the interpreter's own, or by design)"
    )
    return 1 if ours else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
