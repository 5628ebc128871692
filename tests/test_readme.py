"""The examples in README.md and docs/*.md give what they show.

Each file's `pycon` blocks run in order as one doctest, sharing their names;
each `python` block runs as a module of its own (a `pyi` block is only
shown).  A block behind a line such as `<!-- needs: numpy -->` runs only
where that module can be imported, and numpy's not on a debug interpreter
(the leak runs), where numpy leaks references of its own.
Outside the source tree (an unpacked sdist has no docs/), only the files
present are read.
"""

import doctest
import importlib.util
import re
import sys
import types
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
FILES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
FENCE = re.compile(r"^(\s*)```(\w*)\s*$")
NEEDS = re.compile(r"^\s*<!-- needs: (\w+) -->$")
PROMPT = re.compile(r"^\s*>>>", re.MULTILINE)


def blocks(path):
    """(language, first line number, text, module needed or None) per fenced block."""
    found = []
    lines = path.read_text(encoding="utf-8").splitlines()
    index = 0
    while index < len(lines):
        opened = FENCE.match(lines[index])
        if not opened or not opened.group(2):
            index += 1
            continue
        indent = len(opened.group(1))
        previous = next((lines[k] for k in range(index - 1, -1, -1) if lines[k].strip()), "")
        needs = NEEDS.match(previous)
        end = index + 1
        while end < len(lines) and lines[end].strip() != "```":
            end += 1
        assert end < len(lines), f"{path.name}:{index + 1}: the block is never closed"
        text = "".join(line[indent:] + "\n" for line in lines[index + 1:end])
        found.append((opened.group(2), index + 2, text, needs.group(1) if needs else None))
        index = end + 1
    return found


DEBUG_INTERPRETER = hasattr(sys, "gettotalrefcount")


def missing(name):
    """Why the blocks that need module `name` cannot run here, or None."""
    if name == "numpy" and DEBUG_INTERPRETER:
        return "numpy, which leaks references of its own on a debug interpreter"
    if importlib.util.find_spec(name) is None:
        return name + ", which is not installed here"
    return None


def run_module(name, text):
    """Runs a block as a module, in sys.modules while it runs (dataclasses
    look their module up there)."""
    module = types.ModuleType("_doc_example")
    sys.modules[module.__name__] = module
    try:
        exec(compile(text, name, "exec"), module.__dict__)
    finally:
        del sys.modules[module.__name__]


def run_examples(path, found):
    """Runs the pycon blocks given as one doctest; returns how many examples ran."""
    parser = doctest.DocTestParser()
    examples = []
    for _, line, text, _ in found:
        for example in parser.get_examples(text, path.name):
            example.lineno += line - 1
            examples.append(example)
    test = doctest.DocTest(examples, {"__name__": "__doc__"}, path.name, str(path), 0, None)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(test)
    assert runner.failures == 0
    return runner.tries


def ids(paths):
    return [str(p.relative_to(ROOT)) for p in paths]


@pytest.mark.parametrize("path", FILES, ids=ids(FILES))
def test_examples(path, restore_get_distance):
    found = blocks(path)
    pycon = [b for b in found if b[0] == "pycon"]
    # Every example stands in a pycon block, where it runs.
    assert len(PROMPT.findall(path.read_text(encoding="utf-8"))) == sum(
        len(PROMPT.findall(b[2])) for b in pycon)
    for language, line, text, _ in found:
        if language == "python":
            run_module(f"{path.name}:{line}", text)
    plain = [b for b in pycon if b[3] is None]
    if plain:
        assert run_examples(path, plain) > 0


NEEDING = [p for p in FILES if any(b[3] for b in blocks(p))]


@pytest.mark.parametrize("path", NEEDING, ids=ids(NEEDING))
def test_examples_with_the_modules_they_need(path, restore_get_distance):
    pycon = [b for b in blocks(path) if b[0] == "pycon"]
    reasons = sorted({missing(b[3]) for b in pycon if b[3] and missing(b[3])})
    run = [b for b in pycon if not b[3] or not missing(b[3])]
    if all(not b[3] for b in run):
        pytest.skip(f"{path.name} has examples that need " + "; ".join(reasons))
    assert run_examples(path, run) > 0
