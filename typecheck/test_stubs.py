"""The installed stubs against the installed module, as type checkers see them.

Runs in an environment that has quorvelle, mypy and basedpyright installed
(the nox session `typing`).  The checkers run in a scratch folder holding only
copies of the samples, so they can find quorvelle's types nowhere but in the
installed quorvelle-stubs package.  Beside the samples they check every
`python` block of the README and docs/*.md, as a module of its own: the forms
the documentation shows must pass both checkers, pyright's also as code for
Python 3.8, the oldest release supported (mypy cannot target it); the tests
sessions run the same blocks on every interpreter.
"""

import builtins
import functools
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
SAMPLES = ["sample_ok.py", "sample_misuse.py"]
DOCUMENTS = [HERE.parent / "README.md", *sorted((HERE.parent / "docs").glob("*.md"))]
PYTHON_BLOCK = re.compile(r"^```python\n(.*?)^```$", re.MULTILINE | re.DOTALL)


def doc_blocks():
    """{file name: text} of each python block of the documentation."""
    found = {}
    for document in DOCUMENTS:
        for number, block in enumerate(PYTHON_BLOCK.findall(document.read_text()), 1):
            found[f"doc_{document.stem.lower()}_{number}.py"] = block
    return found


DOC_BLOCKS = doc_blocks()
EXPECT = re.compile(r"#\s*expect:\s*mypy=(\S+)\s+pyright=(\S+)\s+runtime=(\w+)")
MYPY_ERROR = re.compile(r"^(?P<file>[^:\s]+):(?P<line>\d+): error: .*\[(?P<code>[\w-]+)\]$")


def misuses():
    """(function, line, mypy code, pyright rule, exception name) per marked line."""
    found = []
    function = None
    for number, text in enumerate((HERE / "sample_misuse.py").read_text().splitlines(), 1):
        defined = re.match(r"def (misuse_\w+)\(", text)
        if defined:
            function = defined.group(1)
        marked = EXPECT.search(text)
        if marked:
            found.append((function, number) + marked.groups())
    return found


MISUSES = misuses()


def run(args, cwd):
    return subprocess.run(args, cwd=str(cwd), capture_output=True, text=True, timeout=600)


def run_mypy(work):
    proc = run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(work / ".mypy_cache"),
                *SAMPLES, *DOC_BLOCKS], work)
    assert proc.returncode in (0, 1), proc.stdout + proc.stderr
    errors = set()
    for text in proc.stdout.splitlines():
        if ": error: " in text:
            match = MYPY_ERROR.match(text)
            assert match, "unexpected mypy output: " + text
            errors.add((match["file"], int(match["line"]), match["code"]))
    return errors


def run_pyright(work, files=(*SAMPLES, *DOC_BLOCKS), python_version=None):
    exe = shutil.which("basedpyright", path=os.path.dirname(sys.executable))
    assert exe, "basedpyright is not installed beside " + sys.executable
    config = json.loads((HERE / "pyrightconfig.json").read_text())
    if python_version:
        config["pythonVersion"] = python_version
    (work / "pyrightconfig.json").write_text(json.dumps(config))
    proc = run([exe, "--outputjson", "--pythonpath", sys.executable, *files], work)
    report = json.loads(proc.stdout)
    assert report["summary"]["filesAnalyzed"] == len(files), proc.stdout
    return {
        (Path(d["file"]).name, d["range"]["start"]["line"] + 1, d.get("rule", ""))
        for d in report["generalDiagnostics"]
        if d["severity"] == "error"
    }


@pytest.fixture(scope="module", params=["mypy", "pyright"])
def verdict(request, tmp_path_factory):
    """(checker, its errors as (file, line, code)) for both samples."""
    work = tmp_path_factory.mktemp(request.param)
    for name in SAMPLES:
        shutil.copy(HERE / name, work)
    for name, text in DOC_BLOCKS.items():
        (work / name).write_text(text)
    runner = run_mypy if request.param == "mypy" else run_pyright
    return request.param, runner(work)


def test_accepts_typed_use(verdict):
    _, errors = verdict
    assert {e for e in errors if e[0] == "sample_ok.py"} == set()


def test_accepts_the_documentation_forms(verdict):
    assert DOC_BLOCKS, "no python block found in " + ", ".join(d.name for d in DOCUMENTS)
    _, errors = verdict
    assert {e for e in errors if e[0] in DOC_BLOCKS} == set()


def test_documentation_forms_type_check_as_python_3_8(tmp_path):
    for name, text in DOC_BLOCKS.items():
        (tmp_path / name).write_text(text)
    assert run_pyright(tmp_path, tuple(DOC_BLOCKS), python_version="3.8") == set()


def test_rejects_each_misuse_for_its_reason(verdict):
    checker, errors = verdict
    column = 2 if checker == "mypy" else 3
    expected = {("sample_misuse.py", m[1], m[column]) for m in MISUSES}
    assert {e for e in errors if e[0] == "sample_misuse.py"} == expected


def test_stubtest_is_clean(tmp_path):
    args = [sys.executable, "-m", "mypy.stubtest", "quorvelle"]
    if sys.version_info >= (3, 13):
        # stubtest fails on an allowlist entry that nothing needs, so this one
        # is used only where inspect invents findClose's signature.
        args += ["--allowlist", str(HERE / "stubtest-allowlist-3.13.txt")]
    proc = run(args, tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr


@functools.lru_cache(maxsize=None)
def load_sample(name):
    """Imports a sample by path; dataclasses need it in sys.modules."""
    spec = importlib.util.spec_from_file_location(name[:-3], str(HERE / name))
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    return module


def test_typed_use_runs():
    assert load_sample("sample_ok.py").run() == (25.0 + 25.0 + 6.25 + 25.0, 7, (25.0).hex())


@pytest.mark.parametrize("function, exception", [(m[0], m[4]) for m in MISUSES],
                         ids=[m[0] for m in MISUSES])
def test_misuse_fails_when_run(function, exception):
    sample = load_sample("sample_misuse.py")
    with pytest.raises(getattr(builtins, exception)):
        getattr(sample, function)()
