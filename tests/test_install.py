"""What an installation puts beside the module, and what tracebacks make of it."""

import importlib.machinery
import importlib.util
import sys
from pathlib import Path

import pytest

import quorvelle
from conftest import Point, entries, run_python

SITE = Path(quorvelle.__file__).parent

FAILING_WALK = """
    import quorvelle

    class Point:
        def __init__(self, x, y):
            self.x, self.y = x, y

    def walk():
        quorvelle.findClose([Point(0, 0), Point(1, 1), Point(2, None)])
"""


def test_import_loads_the_extension_module():
    assert importlib.util.find_spec("quorvelle").origin == quorvelle.__file__
    assert quorvelle.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))


def test_stub_package_lies_beside_the_module():
    assert (SITE / "quorvelle-stubs" / "__init__.pyi").is_file()
    # A folder named quorvelle there could take the module's place.
    assert not (SITE / "quorvelle").exists()


def test_explain_package_is_installed_and_its_core_is_quorvelle_itself():
    import quorvelle_explain

    assert Path(quorvelle_explain.__file__).parent == SITE / "quorvelle_explain"
    assert (SITE / "quorvelle_explain" / "py.typed").is_file()
    assert quorvelle_explain._core.__file__ == quorvelle.__file__


def test_entries_name_lines_of_the_installed_source():
    with pytest.raises(TypeError) as info:
        quorvelle.findClose([Point(0, 0), Point(1, 1), Point(2, None)])
    source = (SITE / "quorvelle.qv").read_text().splitlines()
    shown = [(name, source[line - 1].strip()) for name, _, line in entries(info.value)]
    assert shown == [
        ("quorvelle.findClose", "dte1 = getDistance(p1, p2)"),
        ("quorvelle.getDistance", "return pow(p1.x - p2.x, 2.0) + pow(p1.y - p2.y, 2.0)"),
    ]


@pytest.mark.parametrize(
    "ending, shows_source",
    [
        # The interpreter's own printer looks for quorvelle.qv along sys.path,
        # up to 3.12; from 3.13 it prints through the traceback module.
        ("walk()", sys.version_info < (3, 13)),
        # linecache asks the module's loader first; the extension loader has
        # no source, and linecache gives up without searching sys.path (up to
        # 3.13), or searches it from the second lookup on (from 3.14).
        ("import traceback\ntry:\n    walk()\nexcept TypeError:\n    traceback.print_exc()", False),
        ("import traceback\nfor _ in range(2):\n    try:\n        walk()\n"
         "    except TypeError:\n        traceback.print_exc()", sys.version_info >= (3, 14)),
    ],
    ids=["uncaught", "traceback-module", "traceback-module-twice"],
)
def test_source_text_in_printed_tracebacks(ending, shows_source):
    proc = run_python(FAILING_WALK + "\n" + "\n".join("    " + s for s in ending.splitlines()),
                      check=False)
    assert 'File "quorvelle.qv", line 18, in quorvelle.findClose' in proc.stderr, proc.stderr
    assert 'File "quorvelle.qv", line 5, in quorvelle.getDistance' in proc.stderr
    assert ("dte1 = getDistance(p1, p2)" in proc.stderr) == shows_source, proc.stderr
