"""The ```python blocks of README.md and docs/*.md, read the way a reader copies them.

Each block is a program that runs as pasted, whole. Its kind is the fence's info string:
`python` runs in the main suite (tests/test_readme.py), `python ray` starts Ray and runs in the
private network (tests/distributed/test_readme_ray.py). A block that is deliberately not a whole
program says so on the line before its fence, where a reader of the source sees it:

    <!-- not run: a fragment of the program above -->

A paragraph starting "It prints `...`" right after a block is what the program prints.
"""

import re
from dataclasses import dataclass
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
DOCUMENTS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
KINDS = ("python", "python ray")

_FENCE = re.compile(r"^```(.*)\n((?:(?!```).*\n)*?)```[ \t]*$", re.M)
_NOT_RUN = re.compile(r"<!-- not run: (\S.*?) -->\n\s*\Z")
_CLAIM = re.compile(r"\n\nIt prints `([^`]*)`")


@dataclass
class Block:
    where: str  # "docs/sweeps.md:9", the fence's line
    info: str  # the fence's info string: "python", "python ray", "bash", ...
    source: str
    claimed: str | None  # what the text says it prints
    not_run: str | None  # the reason given for not running it


def blocks(document: Path) -> list[Block]:
    text = document.read_text()
    name = document.relative_to(ROOT) if document.is_relative_to(ROOT) else document.name
    found = []
    for fence in _FENCE.finditer(text):
        line = text.count("\n", 0, fence.start()) + 1
        claim = _CLAIM.match(text, fence.end())
        marker = _NOT_RUN.search(text, 0, fence.start())
        found.append(
            Block(
                where=f"{name}:{line}",
                info=fence.group(1).strip(),
                source=fence.group(2),
                claimed=claim.group(1) if claim else None,
                not_run=marker.group(1) if marker else None,
            )
        )
    return found


def all_blocks() -> list[Block]:
    return [block for document in DOCUMENTS for block in blocks(document)]


def python_blocks() -> list[Block]:
    """Every block a reader would take for Python, whatever its kind."""
    return [b for b in all_blocks() if re.match(r"(python|py)\d*\b", b.info)]


def programs(kind: str) -> list:
    """The blocks of one kind that run, as parameters named by where they are."""
    assert kind in KINDS
    return [
        pytest.param(b, id=b.where) for b in python_blocks() if b.info == kind and b.not_run is None
    ]
