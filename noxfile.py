"""Build quorvelle and run its test suite on every CPython 3.8 to 3.13 found.

Interpreters are looked for on PATH (pythonX.Y) and under pyenv.  Each one
gets a wheel built from this tree into build/wheelhouse, then a fresh
environment with that wheel installed, where pytest runs against the installed
module.  On CI (CI=true) every supported version must be found.
"""

from __future__ import annotations

import glob
import os
import re
import shutil
import subprocess
import sys
import tarfile
from pathlib import Path

import nox

ROOT = Path(__file__).resolve().parent
WHEELHOUSE = ROOT / "build" / "wheelhouse"
SUPPORTED = ["3.8", "3.9", "3.10", "3.11", "3.12", "3.13"]

nox.options.default_venv_backend = "venv"
nox.options.reuse_existing_virtualenvs = False
nox.options.error_on_missing_interpreters = True


def _reports_version(path: str, version: str) -> bool:
    try:
        out = subprocess.run(
            [path, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
            capture_output=True, text=True, timeout=60,
        )
    except (OSError, subprocess.SubprocessError):
        return False
    return out.returncode == 0 and out.stdout.strip() == version


def _pyenv_root() -> str | None:
    root = os.environ.get("PYENV_ROOT")
    if root:
        return root
    pyenv = shutil.which("pyenv")
    if pyenv:
        out = subprocess.run([pyenv, "root"], capture_output=True, text=True)
        if out.returncode == 0 and out.stdout.strip():
            return out.stdout.strip()
    home = Path.home() / ".pyenv"
    return str(home) if home.is_dir() else None


def _version_key(path: str) -> tuple:
    patch = Path(path).parents[1].name.split(".")
    return tuple(int(p) if p.isdigit() else -1 for p in patch)


def find_interpreters() -> dict[str, str]:
    """Maps each supported version found to an interpreter that runs it."""
    found: dict[str, str] = {}
    root = _pyenv_root()
    for version in SUPPORTED:
        candidates = []
        on_path = shutil.which(f"python{version}")
        if on_path:
            candidates.append(on_path)
        if root:
            pattern = os.path.join(root, "versions", f"{version}.*", "bin", f"python{version}")
            candidates.extend(sorted(glob.glob(pattern), key=_version_key, reverse=True))
        for candidate in candidates:
            if _reports_version(candidate, version):
                found[version] = candidate
                break
    return found


INTERPRETERS = find_interpreters()
if not INTERPRETERS:
    sys.exit("no CPython 3.8 to 3.13 interpreter found on PATH or under pyenv")
if os.environ.get("CI", "").lower() == "true":
    missing = [v for v in SUPPORTED if v not in INTERPRETERS]
    if missing:
        sys.exit("CI needs every supported CPython; missing: " + ", ".join(missing))

# nox finds interpreters by name on PATH: put the ones found first, so that a
# pyenv shim for a version that is not activated cannot shadow them.
os.environ["PATH"] = os.pathsep.join(
    [str(Path(p).parent) for p in INTERPRETERS.values()] + [os.environ.get("PATH", "")]
)
FOUND = list(INTERPRETERS)


def _wheel_dir(version: str) -> Path:
    return WHEELHOUSE / version


def _wheel_command(version: str) -> list[str]:
    out = _wheel_dir(version)
    return [
        INTERPRETERS[version], "-m", "pip", "wheel", "--quiet", "--no-deps", "-w", str(out),
        "--config-settings=cmake.define.QUORVELLE_WERROR=ON", str(ROOT),
    ]


def _clear_wheel_dir(version: str) -> None:
    out = _wheel_dir(version)
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)


@nox.session(python=FOUND)
def wheel(session: nox.Session) -> None:
    """Build the wheel for one interpreter into build/wheelhouse/X.Y."""
    _clear_wheel_dir(session.python)
    session.run(*_wheel_command(session.python), external=True)


@nox.session(python=False)
def wheels(session: nox.Session) -> None:
    """Build the wheels of every interpreter found, side by side."""
    procs = {}
    for version in FOUND:
        _clear_wheel_dir(version)
        log = open(WHEELHOUSE / f"build-{version}.log", "w")
        procs[version] = (subprocess.Popen(_wheel_command(version), stdout=log,
                                           stderr=subprocess.STDOUT), log)
    failed = []
    for version, (proc, log) in procs.items():
        proc.wait()
        log.close()
        session.log(f"wheel {version}: {'ok' if proc.returncode == 0 else 'FAILED'}")
        if proc.returncode != 0:
            failed.append(version)
            print((WHEELHOUSE / f"build-{version}.log").read_text())
    if failed:
        session.error("wheel builds failed for " + ", ".join(failed))


def _install_built_wheel(session: nox.Session) -> None:
    built = sorted(_wheel_dir(session.python).glob("quorvelle-*.whl"))
    if not built:
        _clear_wheel_dir(session.python)
        session.run(*_wheel_command(session.python), external=True)
        built = sorted(_wheel_dir(session.python).glob("quorvelle-*.whl"))
    session.install("--no-deps", "--force-reinstall", str(built[-1]))


def _install_test_requirements(session: nox.Session, tests_dir: Path) -> None:
    """What the suite in `tests_dir` needs: its requirements, and its test-only
    extension, built for this interpreter from a copy so that no build output
    lands in the tree."""
    session.install("-r", str(tests_dir / "requirements.txt"))
    helper = Path(session.create_tmp()) / "helper_ext"
    shutil.rmtree(helper, ignore_errors=True)
    shutil.copytree(tests_dir / "helper_ext", helper)
    session.install(str(helper))


@nox.session(python=FOUND)
def tests(session: nox.Session) -> None:
    """Install the built wheel (built first if missing) into a fresh
    environment and run the suite against it."""
    _install_test_requirements(session, ROOT / "tests")
    _install_built_wheel(session)
    env = {"QUORVELLE_WHEELHOUSE": str(WHEELHOUSE)}
    session.run("python", "-m", "pytest", str(ROOT / "tests"), *session.posargs, env=env)


# What a user of the package meets: its types, its sdist, the README's demo.
# Each runs on one interpreter, the newest found.
NEWEST = FOUND[-1]


@nox.session(name="typing", python=NEWEST)
def typing_session(session: nox.Session) -> None:
    """Check the installed stubs: stubtest, then mypy and basedpyright on samples."""
    session.install("-r", str(ROOT / "typecheck" / "requirements.txt"))
    _install_built_wheel(session)
    session.run("python", "-m", "pytest", str(ROOT / "typecheck"), *session.posargs)


@nox.session(python=NEWEST)
def sdist(session: nox.Session) -> None:
    """Build the sdist, install it into a fresh environment, run its own suite."""
    out = ROOT / "build" / "sdist"
    shutil.rmtree(out, ignore_errors=True)
    session.install("build>=1.0")
    session.run("python", "-m", "build", "--sdist", "--outdir", str(out), str(ROOT))
    archives = list(out.glob("quorvelle-*.tar.gz"))
    if len(archives) != 1:
        session.error(f"expected one sdist in {out}, found {archives}")
    tree = Path(session.create_tmp()) / "unpacked"
    shutil.rmtree(tree, ignore_errors=True)
    with tarfile.open(archives[0]) as archive:
        archive.extractall(tree, **({"filter": "data"} if hasattr(tarfile, "data_filter") else {}))
    (tree,) = tree.iterdir()
    # The module is built from the sdist alone, and the tests are the sdist's.
    session.install(str(archives[0]))
    _install_test_requirements(session, tree / "tests")
    session.chdir(tree)
    env = {"QUORVELLE_WHEELHOUSE": str(WHEELHOUSE)}
    session.run("python", "-m", "pytest", "tests", *session.posargs, env=env)


DEMO_SUMMARY = [
    r"300 points in the unit square, seed 7",
    r"findClose on 300 points took \d+\.\d{3} s",
    r"served points #1 to #299 \(index 0 is never read\), 299 with all four slots filled",
] + [
    line
    for index in (1, 2, 3)
    for line in (
        r"point #%d at \(0\.\d{3}, 0\.\d{3}\), squared distances:" % index,
        r"  closest, slots 1-4: (#\d+ \d\.\d{6}   ){3}#\d+ \d\.\d{6}",
        r"  nearest four:       (#\d+ \d\.\d{6}   ){3}#\d+ \d\.\d{6}",
    )
] + [
    r"of the 12 neighbours shown, \d+ (is|are) among the four nearest",
]


def _run_demo(session: nox.Session, *args: str, env: dict[str, str] | None = None,
              code: int = 0) -> str:
    """Runs a demo command; returns its standard output (pip talks on stderr),
    or all it printed when it is meant to fail."""
    session.log(" ".join(args))
    proc = subprocess.run(args, env={**os.environ, **(env or {})}, capture_output=True, text=True)
    if proc.returncode != code:
        session.error(f"exit status {proc.returncode}, not {code}\n{proc.stdout}{proc.stderr}")
    return proc.stdout + proc.stderr if code else proc.stdout


def _check_lines(session: nox.Session, output: str, expected: list[str]) -> None:
    lines = output.splitlines()
    if len(lines) != len(expected) or not all(map(re.fullmatch, expected, lines)):
        session.error("demo output is not the summary expected:\n" + output)


def _png_size(path: Path) -> tuple[int, int]:
    data = path.read_bytes()[:24]
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        return (0, 0)
    return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")


@nox.session(python=False)
def demo(session: nox.Session) -> None:
    """Run the README's demo command, with and without --plot, and check its output."""
    tmp = Path(session.create_tmp())
    venv = tmp / "demo-venv"
    shutil.rmtree(venv, ignore_errors=True)
    env = {"PYTHON": INTERPRETERS[NEWEST], "QUORVELLE_DEMO_VENV": str(venv)}
    command = [str(ROOT / "scripts" / "demo"), "--count", "300", "--seed", "7"]

    _check_lines(session, _run_demo(session, *command, env=env), DEMO_SUMMARY)

    png = tmp / "demo.png"
    png.unlink(missing_ok=True)
    # The environment has no matplotlib yet: --plot must say how to get it.
    output = _run_demo(session, str(venv / "bin" / "python"), str(ROOT / "examples" / "demo.py"),
                       "--plot", str(png), code=2)
    if "--plot needs matplotlib" not in output or png.exists():
        session.error("demo --plot without matplotlib:\n" + output)

    output = _run_demo(session, *command, "--plot", str(png), env=env)
    _check_lines(session, output, DEMO_SUMMARY + [re.escape(f"plot written to {png}")])
    if _png_size(png) != (800, 840):
        session.error(f"{png} is not the 800x840 PNG expected")


# --- Reliability: reference leaks and sanitizers ---------------------------

DEBUG_WHEELHOUSE = ROOT / "build" / "wheelhouse-debug"
SANITIZER_WHEELHOUSE = ROOT / "build" / "wheelhouse-sanitized"
# The interpreter that the sanitized build runs on.
SANITIZER_PYTHON = "3.12"
SANITIZER_FLAGS = "-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"

# Fails unless the module's own reference counting shows in
# sys.gettotalrefcount(): a module built without Py_DEBUG against a debug
# interpreter looks as if every call leaked.
_COUNTS_REFERENCES = """
import sys, quorvelle
class P:
    x = 1.5
    y = 2
p = P()
def total():
    quorvelle.getDistance(p, p)
    return sys.gettotalrefcount()
total()
before = total()
for _ in range(1000):
    quorvelle.getDistance(p, p)
drift = total() - before
sys.exit("quorvelle was not built for this debug interpreter (%d references adrift)" % drift
         if drift > 100 else 0)
"""


# Fails unless the installed module carries the sanitizers' instrumentation.
_SANITIZED = """
import os, subprocess, sys, quorvelle
plain = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
linked = subprocess.run(["ldd", quorvelle.__file__], capture_output=True, text=True,
                        env=plain).stdout
missing = [lib for lib in ("libasan", "libubsan") if lib not in linked]
sys.exit("quorvelle is not instrumented: no %s" % ", ".join(missing) if missing else 0)
"""


def _fresh_venv(session: nox.Session, interpreter: str, name: str) -> Path:
    """A new virtual environment from `interpreter` under .nox/, with the test
    tools and the suite's test-only extension (built from a copy, as in tests)."""
    env = ROOT / ".nox" / name
    shutil.rmtree(env, ignore_errors=True)
    session.run(interpreter, "-m", "venv", str(env), external=True)
    python = str(env / "bin" / "python")
    session.run(python, "-m", "pip", "install", "--quiet", "-r",
                str(ROOT / "tests" / "requirements.txt"), external=True)
    helper = env / "helper_ext"
    shutil.copytree(ROOT / "tests" / "helper_ext", helper)
    session.run(python, "-m", "pip", "install", "--quiet", str(helper), external=True)
    return env


def _build_and_install(session: nox.Session, python: str, out: Path, *config: str) -> None:
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    session.run(python, "-m", "pip", "wheel", "--no-deps", "-w", str(out),
                *("--config-settings=" + c for c in config), str(ROOT), external=True)
    wheel = sorted(out.glob("quorvelle-*.whl"))[-1]
    session.run(python, "-m", "pip", "install", "--no-deps", "--force-reinstall", str(wheel),
                external=True)


@nox.session(python=False)
def refleak(session: nox.Session) -> None:
    """Run the suite on Debian's debug CPython, every test repeated, failing leaks.

    Options of the leak run go after `--`, e.g. `-- --refleak-runs=5:4 -k walk`.
    """
    interpreter = session.run(str(ROOT / "scripts" / "install-debug-python"),
                              silent=True, external=True).strip().splitlines()[-1]
    env = _fresh_venv(session, interpreter, "refleak-debug")
    python = str(env / "bin" / "python")
    # Debian's debug headers are links to the release headers beside a
    # pyconfig.h of their own.  As system includes, gcc follows the links and
    # reads the release pyconfig.h, losing Py_DEBUG: include them plainly.
    _build_and_install(session, python, DEBUG_WHEELHOUSE,
                       "cmake.define.QUORVELLE_WERROR=ON",
                       "cmake.define.CMAKE_NO_SYSTEM_FROM_IMPORTED=ON")
    session.run(python, "-c", _COUNTS_REFERENCES, external=True)
    env_vars = {
        "QUORVELLE_WHEELHOUSE": str(WHEELHOUSE),
        "PYTHONPATH": str(ROOT / "tests"),
        # Every test runs six times here: fewer examples and rounds per run.
        "QUORVELLE_FUZZ_EXAMPLES": "40",
        "QUORVELLE_STRESS_ROUNDS": "5",
    }
    session.run(python, "-m", "pytest", "-p", "refleak", "--refleak", str(ROOT / "tests"),
                *session.posargs, env=env_vars, external=True)


@nox.session(python=False)
def asan(session: nox.Session) -> None:
    """Run the suite on a build with AddressSanitizer and UndefinedBehaviorSanitizer.

    The sanitizer runtime is preloaded into the interpreter, whose objects then
    come from malloc so that the sanitizer sees every use after release.  Any
    report ends the run with a failure.
    """
    interpreter = INTERPRETERS.get(SANITIZER_PYTHON)
    if not interpreter:
        session.error(f"the sanitizer run needs CPython {SANITIZER_PYTHON}")
    env = _fresh_venv(session, interpreter, "asan")
    python = str(env / "bin" / "python")
    _build_and_install(session, python, SANITIZER_WHEELHOUSE,
                       "cmake.build-type=Debug",
                       "cmake.define.QUORVELLE_WERROR=ON",
                       f"cmake.define.CMAKE_CXX_FLAGS={SANITIZER_FLAGS}",
                       f"cmake.define.CMAKE_MODULE_LINKER_FLAGS={SANITIZER_FLAGS}")
    runtime = subprocess.run(["g++", "-print-file-name=libasan.so"], capture_output=True,
                             text=True, check=True).stdout.strip()
    # The C++ runtime too: loaded only later, with the module, its
    # __cxa_throw would be unknown to the sanitizer, which then aborts on
    # the first C++ exception thrown.
    cxx_runtime = subprocess.run(["g++", "-print-file-name=libstdc++.so"], capture_output=True,
                                 text=True, check=True).stdout.strip()
    env_vars = {
        "QUORVELLE_WHEELHOUSE": str(WHEELHOUSE),
        "LD_PRELOAD": runtime + ":" + cxx_runtime,
        # The interpreter itself keeps memory until exit: no leak report.
        "ASAN_OPTIONS": "detect_leaks=0:abort_on_error=1:halt_on_error=1",
        "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
        "PYTHONMALLOC": "malloc",
    }
    session.run(python, "-c", _SANITIZED, env=env_vars, external=True)
    session.run(python, "-m", "pytest", str(ROOT / "tests"), *session.posargs, env=env_vars,
                external=True)
