"""Which documents' marked blocks the checks find, in which order, and the
messages for a mark out of place."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import documents  # noqa: E402


def write(top, name, text):
    path = os.path.join(top, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def block(mark, command):
    return f"text\n\n{mark}\n```sh\n{command}\n```\n"


def test_the_readme_first_then_doc_by_name(tmp_path):
    top = str(tmp_path)
    write(top, "doc/reading.md", block("<!-- lab -->", "third"))
    write(top, "doc/bench.md", block("<!-- lab: host -->", "second") + block("<!-- lab -->", "second too"))
    write(top, "README.md", block("<!-- lab -->", "first"))
    write(top, "doc/notes.txt", block("<!-- lab -->", "not a document"))
    found = [(m.group(1), body, name) for m, body, name in documents.marked_in_all(top, documents.LAB)]
    assert found == [
        (None, ["first"], "README.md:3"),
        ("host", ["second"], "doc/bench.md:3"),
        (None, ["second too"], "doc/bench.md:9"),
        (None, ["third"], "doc/reading.md:3"),
    ]


def test_unmarked_and_other_marks_are_left(tmp_path):
    top = str(tmp_path)
    write(top, "README.md", "```sh\nunmarked\n```\n" + block("<!-- recipe: emulated board -->", "recipe"))
    assert documents.marked_in_all(top, documents.LAB) == []
    assert [body for _, body, _ in documents.marked_in_all(top, documents.RECIPE)] == [["recipe"]]


@pytest.mark.parametrize(
    "text, message",
    [
        ("intro\n<!-- lab -->\n\n```sh\nx\n```\n", "doc/bench.md:2: a mark must come just before a fenced block"),
        ("intro\n<!-- lab -->\n", "doc/bench.md:2: a mark must come just before a fenced block"),
        ("<!-- lab -->\n```sh\nx\n", "doc/bench.md:2: the fenced block is never closed"),
    ],
)
def test_a_mark_out_of_place_names_its_file_and_line(tmp_path, text, message):
    top = str(tmp_path)
    write(top, "README.md", block("<!-- lab -->", "fine"))
    write(top, "doc/bench.md", text)
    with pytest.raises(documents.MarkError) as raised:
        documents.marked_in_all(top, documents.LAB)
    assert str(raised.value) == message
