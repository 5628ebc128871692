"""Every allocation of import, getDistance and findClose made to fail in turn.

The sweeps run in a child interpreter (alloc_sweep.py says how): each call
that meets a failed allocation must raise MemoryError or end as it normally
does, never crash, never leave a half-built module in sys.modules, leave the
points as a walk that stopped early leaves them, and leave the module working
once allocations succeed again.  On a debug interpreter the child also checks
that no failure leaks a reference.
"""

import json
import os

import pytest

from conftest import run_python

HERE = os.path.dirname(os.path.abspath(__file__))


def sweep(group):
    proc = run_python(
        """
        import sys
        sys.path.insert(0, %r)
        import alloc_sweep
        alloc_sweep.main(%r)
        """ % (HERE, group)
    )
    return json.loads(proc.stdout.strip().splitlines()[-1])


def report(capsys, text):
    with capsys.disabled():
        print("\n[allocation failures] " + text)


def test_import_fails_cleanly_at_every_allocation(capsys):
    result = sweep("import")
    count = result["counts"]["PyInit_quorvelle"]
    assert count > 10
    report(capsys, "PyInit_quorvelle: %d allocation points, each failed alone and with all "
                   "later ones, in %d new instances of the module" % (count, result["instances"]))


@pytest.mark.parametrize("function", ["getDistance", "findClose"])
def test_calls_fail_cleanly_at_every_allocation(function, capsys):
    warm = sweep(function + "-warm")
    fresh = sweep(function + "-fresh")
    # A new instance builds and caches the code object of each traceback
    # entry, so every failing call allocates more there than once warm.
    assert fresh["counts"]
    for name, count in fresh["counts"].items():
        assert count > warm["counts"][name], name
    report(capsys, "%s: %d calls, %d allocation points with traceback code objects cached; "
                   "%d failing calls in new module instances, %d allocation points%s"
           % (function, len(warm["counts"]), sum(warm["counts"].values()),
              len(fresh["counts"]), sum(fresh["counts"].values()),
              "; references checked" if warm["refs_checked"] else ""))
