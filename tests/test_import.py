"""Import of the module: what it builds, how it fails, and the version check."""

import builtins
import ctypes
import gc
import importlib.machinery
import json
import os
import sys
import textwrap
import zipfile
from pathlib import Path
from typing import NamedTuple

import pytest

import quorvelle
from conftest import RUNTIME_MODULE, SOURCE_FILE, entries, run_python

VERSIONS = ("3.8", "3.9", "3.10", "3.11", "3.12", "3.13", "3.14", "3.15")
RUNNING = "%d.%d" % sys.version_info[:2]
FOREIGN = [v for v in VERSIONS if v != RUNNING]
# Builds that share enough of the interpreter's layout to be initialized by
# one another (their functions are never called across versions).
FAMILIES = (("3.8", "3.9", "3.10", "3.11"), ("3.12", "3.13"), ("3.14", "3.15"))
SAME_FAMILY = [v for v in FOREIGN if any(v in f and RUNNING in f for f in FAMILIES)]
ON_CI = os.environ.get("CI", "").lower() == "true"


def mismatch_message(built):
    return (
        "compiletime version %s of module 'quorvelle' does not match runtime version %s"
        % (built, RUNNING)
    )


# Children start with this: `entries` as in conftest, and the init entry of
# the library at PARAMS["library"] (this build's when it is None), found
# without importing it.
CHILD_PRELUDE = textwrap.dedent(
    """
    import ctypes, importlib.util, json, sys, traceback

    def entries(exc):
        return [[fs.name, fs.filename, fs.lineno]
                for fs in traceback.extract_tb(exc.__traceback__)
                if fs.filename == %r]

    library = PARAMS["library"] or importlib.util.find_spec("quorvelle").origin
    init = ctypes.PyDLL(library).PyInit_quorvelle
    init.restype = ctypes.py_object
    """
    % SOURCE_FILE
)


def run_child(body, library=None, **params):
    """Runs `body` after CHILD_PRELUDE in a fresh interpreter; returns the JSON
    that its last line of output holds."""
    params["library"] = library
    code = "PARAMS = %r\n%s\n%s" % (params, CHILD_PRELUDE, textwrap.dedent(body))
    proc = run_python(code)
    return json.loads(proc.stdout.splitlines()[-1])


# --- The imported module ----------------------------------------------------

def test_module_namespace():
    namespace = vars(quorvelle)
    assert namespace["__builtins__"] is builtins
    assert type(namespace["__test__"]) is dict and namespace["__test__"] == {}
    assert callable(namespace["getDistance"]) and callable(namespace["findClose"])


@pytest.mark.parametrize("name", ["getDistance", "findClose"])
def test_function_objects(name):
    func = getattr(quorvelle, name)
    assert type(func) is type(len)
    assert func.__name__ == name
    assert func.__module__ == "quorvelle"
    assert func.__doc__ is None
    assert func.__self__ is None


def test_file_is_the_loaded_library_with_source_beside_it():
    path = quorvelle.__file__
    assert isinstance(quorvelle.__loader__, importlib.machinery.ExtensionFileLoader)
    assert path.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    with open("/proc/self/maps") as maps:
        assert os.path.realpath(path) in maps.read()
    source = Path(path).with_name(SOURCE_FILE).read_text().splitlines()
    assert source[3].startswith("def getDistance(p1, p2):")
    assert source[7].startswith("def findClose(points):")


class Sized:
    """A sequence that notes every len() taken of it."""

    def __init__(self):
        self.len_calls = 0

    def __len__(self):
        self.len_calls += 1
        return 0


@pytest.mark.parametrize(
    "args, kwargs",
    [((), {}), ((Sized(), Sized()), {}), ((), {"points": Sized()}), ((Sized(),), {"x": 1})],
    ids=["no-argument", "two-arguments", "keyword-only", "positional-and-keyword"],
)
def test_find_close_takes_exactly_one_positional_object(args, kwargs):
    # gc.is_tracked takes one positional object the same way: the interpreter
    # words both refusals alike.
    with pytest.raises(TypeError) as reference:
        gc.is_tracked(*args, **kwargs)
    expected = str(reference.value).replace("is_tracked", "findClose").replace("gc.", "quorvelle.")
    with pytest.raises(TypeError) as refused:
        quorvelle.findClose(*args, **kwargs)
    assert str(refused.value) == expected
    assert entries(refused.value) == []
    assert all(arg.len_calls == 0 for arg in [*args, *kwargs.values()] if isinstance(arg, Sized))


def test_init_again_returns_the_module_and_builds_nothing():
    init = ctypes.PyDLL(quorvelle.__file__).PyInit_quorvelle
    init.restype = ctypes.py_object
    contents = dict(vars(quorvelle))
    before = sys.getrefcount(quorvelle)
    again = init()
    assert sys.getrefcount(quorvelle) == before + 1
    assert again is quorvelle
    now = vars(quorvelle)
    assert now.keys() == contents.keys()
    assert all(now[key] is value for key, value in contents.items())


# --- Failed initialization, one allocation at a time -------------------------

# Calls init with the k-th allocation failing, for k = 0, 1, 2, ... until a call
# succeeds (or fails at PARAMS["stop_at"]), recording every failure; then
# checks the module it ends with.  With PARAMS["preset"], sys.modules already
# holds a stand-in "quorvelle" and the runtime-support module already exists
# with cline_in_traceback true, under a key that notes every lookup of it.
SWEEP = """
import types
import _testcapi

RUNTIME = %r

class FlagName(str):
    reads = 0
    __hash__ = str.__hash__
    def __eq__(self, other):
        FlagName.reads += 1
        return str.__eq__(self, other)

def flag_state():
    runtime = sys.modules.get(RUNTIME)
    if runtime is None:
        return "no runtime module"
    for key, value in list(vars(runtime).items()):
        if str.__eq__(key, "cline_in_traceback"):
            return repr(value)
    return "absent"

stand_in = None
if PARAMS["preset"]:
    stand_in = sys.modules["quorvelle"] = types.ModuleType("quorvelle")
    runtime = sys.modules[RUNTIME] = types.ModuleType(RUNTIME)
    vars(runtime)[FlagName("cline_in_traceback")] = True

def describe(entry):
    if entry is None:
        return "absent"
    return "stand-in" if entry is stand_in else "module with " + ",".join(sorted(vars(entry)))

spare = []

def attempt(k):
    # Free lists hand out function and dict objects without allocating: hold
    # enough of both that init has to allocate its own.
    held = [spare.append for _ in range(300)], [{} for _ in range(300)]
    _testcapi.set_nomemory(k, k + 1)
    try:
        module = init()
    except BaseException as exc:
        _testcapi.remove_mem_hooks()
        return exc, None
    _testcapi.remove_mem_hooks()
    return None, module

STEP_OF_LINE = {4: 11, 8: 12}
failures = []
stopped = False
k = 0
while True:
    exc, module = attempt(k)
    if exc is None:
        break
    lines = [line for _, _, line in entries(exc)]
    if not lines:
        step = "1-4"
    elif lines[0] in STEP_OF_LINE:
        step = STEP_OF_LINE[lines[0]]
    else:
        step = 13 if any(f["step"] == 12 for f in failures) else "5-10"
    failures.append({
        "k": k, "type": type(exc).__name__, "message": str(exc), "entries": entries(exc),
        "step": step, "modules": describe(sys.modules.get("quorvelle")), "flag": flag_state(),
    })
    if step == PARAMS["stop_at"]:
        stopped = True
        break
    k += 1

flag_reads = FlagName.reads
flag_after_sweep = flag_state()
import quorvelle as imported
if stopped:
    module = imported
P = types.SimpleNamespace
points = [P(x=0, y=0), P(x=3, y=4), P(x=1, y=1)]
module.findClose(points)
try:
    module.getDistance()
except TypeError as exc:
    binding_entries = entries(exc)
print(json.dumps({
    "failures": failures,
    "flag_after_sweep": flag_after_sweep,
    "flag_reads": flag_reads,
    "imported": "same" if imported is module else describe(imported),
    "init_again": init() is module,
    "namespace": sorted(vars(module)),
    "distance": module.getDistance(points[0], points[1]),
    "closest": [[points.index(c) if c is not None else None for c in p.closest]
                for p in points[1:]],
    "binding_entries": binding_entries,
    "flag_after_binding_error": flag_state(),
    "flag_reads_after_binding_error": FlagName.reads,
}))
""" % RUNTIME_MODULE

NAMESPACE = sorted(
    ["__builtins__", "__doc__", "__loader__", "__name__", "__package__", "__spec__",
     "__test__", "findClose", "getDistance"]
)
STEPS = ["1-4", "5-10", 11, 12, 13]


def collapse(steps):
    """The steps in order of first failure, each once."""
    return [s for i, s in enumerate(steps) if i == 0 or steps[i - 1] != s]


def assert_working(result):
    # The import machinery adds __file__.
    assert [name for name in result["namespace"] if name != "__file__"] == NAMESPACE
    assert result["init_again"]
    assert result["distance"] == 25.0
    assert result["closest"] == [[None, 2, None, None, None], [None, 1, None, None, None]]


@pytest.mark.parametrize("preset", [False, True], ids=["fresh", "entries-preset"])
def test_init_under_failing_allocations(preset):
    result = run_child(SWEEP, preset=preset, stop_at=None)
    failures = result["failures"]
    # Every step that can fail did, in order, and the failures show where.
    assert collapse([f["step"] for f in failures]) == STEPS, failures
    # ctypes turns a null result without an exception into ValueError: every
    # failure must be the exception of the call that failed, or the module's
    # own ImportError while there is no module yet.
    for failure in failures:
        if failure["step"] == "1-4":
            assert failure["entries"] == []
            assert (failure["type"], failure["message"]) in [
                ("MemoryError", ""), ("ImportError", "init quorvelle")], failure
        else:
            line = {11: 4, 12: 8}.get(failure["step"], 1)
            assert failure["entries"] == [["init quorvelle", SOURCE_FILE, line]], failure
            assert failure["type"] == "MemoryError", failure
        # Never a half-built module in sys.modules; a stand-in stays as it was.
        assert failure["modules"] == ("stand-in" if preset else "absent"), failure
    assert_working(result)
    if preset:
        assert result["imported"] == "stand-in"
        # Import never looked at the switch; the first failure of a function does.
        assert result["flag_reads"] == 0
        assert result["flag_reads_after_binding_error"] > 0
        [(name, _, line)] = result["binding_entries"]
        assert name.startswith("quorvelle.getDistance (") and line == 4
    else:
        assert result["imported"] == "same"
        # Failed imports leave the switch absent; the first failure of a
        # function creates it.
        assert {f["flag"] for f in failures} <= {"no runtime module", "absent"}
        assert result["flag_after_sweep"] == "absent"
        assert result["flag_after_binding_error"] == "False"
        assert result["binding_entries"] == [["quorvelle.getDistance", SOURCE_FILE, 4]]


@pytest.mark.parametrize("step", [11, 12, 13], ids=["getDistance", "findClose", "__test__"])
def test_import_after_init_failed_late(step):
    result = run_child(SWEEP, preset=False, stop_at=step)
    failed = result["failures"][-1]
    assert failed["step"] == step
    assert failed["modules"] == "absent"
    # The import machinery ran init again and got a whole module, whose
    # getDistance entry is its own even at the line of the failed import's entry.
    assert result["imported"] == "same"
    assert_working(result)
    assert result["binding_entries"] == [["quorvelle.getDistance", SOURCE_FILE, 4]]
    assert failed["entries"] == [["init quorvelle", SOURCE_FILE, {11: 4, 12: 8, 13: 1}[step]]]


# --- Version check ------------------------------------------------------------

def test_own_build_imports_with_warnings_as_errors():
    proc = run_python("import quorvelle; quorvelle.getDistance", "-W", "error")
    assert proc.stderr == ""


PROBE = """
result = {}
for version, path in PARAMS["paths"].items():
    try:
        ctypes.PyDLL(path)
    except OSError as exc:
        result[version] = str(exc)
    else:
        result[version] = None
print(json.dumps(result))
"""


class ForeignBuilds(NamedTuple):
    paths: dict  # version -> library that loads here
    absent: dict  # version -> why there is no build to try
    unloadable: dict  # version -> the loader's error


@pytest.fixture(scope="module")
def foreign_builds(tmp_path_factory):
    """The other interpreters' builds of the module, from the wheelhouse."""
    wheelhouse = os.environ.get("QUORVELLE_WHEELHOUSE")
    if not wheelhouse:
        return ForeignBuilds({}, dict.fromkeys(FOREIGN, "QUORVELLE_WHEELHOUSE is not set"), {})
    root = tmp_path_factory.mktemp("foreign")
    builds = ForeignBuilds({}, {}, {})
    for version in FOREIGN:
        wheels = sorted(Path(wheelhouse, version).glob("quorvelle-*.whl"))
        if not wheels:
            builds.absent[version] = "no %s wheel in %s" % (version, wheelhouse)
            continue
        with zipfile.ZipFile(wheels[-1]) as wheel:
            [name] = [n for n in wheel.namelist() if n.endswith(".so")]
            builds.paths[version] = wheel.extract(name, str(root / version))
    if builds.paths:
        for version, error in run_child(PROBE, paths=builds.paths).items():
            if error:
                builds.unloadable[version] = error
                del builds.paths[version]
    return builds


def foreign_library(builds, version):
    if version in builds.absent:
        pytest.skip(builds.absent[version])
    if version in builds.unloadable:
        pytest.skip("the %s build does not load here: %s" % (version, builds.unloadable[version]))
    return builds.paths[version]


WARNING_AS_ERROR = """
import warnings
warnings.simplefilter("error")
try:
    init()
except BaseException as exc:
    outcome = [type(exc).__name__, str(exc), entries(exc)]
else:
    outcome = None
print(json.dumps({"outcome": outcome, "in_modules": "quorvelle" in sys.modules}))
"""


@pytest.mark.parametrize("version", FOREIGN, ids=lambda v: v + "-build")
def test_other_build_fails_init_when_warnings_are_errors(version, foreign_builds):
    library = foreign_library(foreign_builds, version)
    result = run_child(WARNING_AS_ERROR, library=library)
    assert result["outcome"] == ["RuntimeWarning", mismatch_message(version), []]
    assert not result["in_modules"]


WARNING_RECORDED = """
import warnings
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    module = init()
print(json.dumps({
    "warnings": [[w.category.__name__, str(w.message)] for w in caught],
    "functions": [type(getattr(module, name, None)).__name__
                  for name in ("getDistance", "findClose")],
    "in_modules": sys.modules.get("quorvelle") is module,
}))
"""


@pytest.mark.parametrize("version", SAME_FAMILY, ids=lambda v: v + "-build")
def test_other_build_initializes_with_one_warning(version, foreign_builds):
    library = foreign_library(foreign_builds, version)
    result = run_child(WARNING_RECORDED, library=library)
    assert result["warnings"] == [["RuntimeWarning", mismatch_message(version)]]
    assert result["functions"] == ["builtin_function_or_method"] * 2
    assert result["in_modules"]


# Releases that can load no other release's build.
LOADS_NO_OTHER_BUILD = {
    # No older build to load, and every newer one needs C API functions it lacks.
    VERSIONS[0],
    # Every older build reads an attribute that may be missing with
    # _PyObject_LookupAttr(), which 3.13 removed; the 3.14 and 3.15 builds
    # need the newer C library of the root they are built in.
    "3.13",
}


@pytest.mark.skipif(not ON_CI, reason="only CI insists on every interpreter's build")
def test_ci_checks_other_builds(foreign_builds):
    assert not foreign_builds.absent
    # Every other release loads at least one.
    if RUNNING not in LOADS_NO_OTHER_BUILD:
        assert foreign_builds.paths, foreign_builds.unloadable
