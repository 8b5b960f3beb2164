"""The documents whose fenced commands are checked, and their marked blocks.

A block is marked by an HTML comment on the line just before its fence
(```). The documents are read in a fixed order, the README first and then
doc/*.md by name, so that a block may use what an earlier one made."""

import glob
import os
import re


class MarkError(Exception):
    """A mark that is not just before a fence: its file and line."""


def documents(top):
    """The documents' paths, in the order their blocks run."""
    return [os.path.join(top, "README.md")] + sorted(glob.glob(os.path.join(top, "doc", "*.md")))


def marked(path, mark, name=None):
    """The blocks after a line that `mark` (a compiled pattern) matches whole:
    [(match, body lines, "name:line")], name being the path as shown in
    messages; line is the mark's, counted from 1."""
    name = name or path
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    found = []
    for n, line in enumerate(lines):
        match = mark.fullmatch(line.strip())
        if not match:
            continue
        if n + 1 >= len(lines) or not lines[n + 1].startswith("```"):
            raise MarkError(f"{name}:{n + 1}: a mark must come just before a fenced block")
        body = []
        for inner in lines[n + 2 :]:
            if inner.startswith("```"):
                break
            body.append(inner)
        else:
            raise MarkError(f"{name}:{n + 2}: the fenced block is never closed")
        found.append((match, body, f"{name}:{n + 1}"))
    return found


def marked_in_all(top, mark):
    """marked() over every document, in order, each named from top."""
    found = []
    for path in documents(top):
        found += marked(path, mark, os.path.relpath(path, top))
    return found


LAB = re.compile(r"<!-- lab(?:: (host))? -->")
RECIPE = re.compile(r"<!-- recipe: emulated board -->")
