"""Build quorvelle and run its test suite on every CPython 3.8 to 3.15.

Interpreters are looked for on PATH (pythonX.Y) and under pyenv.  CPython 3.14
and 3.15, which this Debian release lacks, come from a Debian sid root made by
scripts/sid-root; their sessions run nox again inside that root, with this
file, where those interpreters are on PATH.  Each interpreter gets a wheel
built from this tree into build/wheelhouse, then a fresh environment with that
wheel installed, where pytest runs against the installed module.

Outside CI a check whose interpreter (or debug build, or root) cannot be had
here is skipped, saying why; on CI (CI=true) every one of them is required.
"""

from __future__ import annotations

import glob
import inspect
import os
import re
import shutil
import subprocess
import sys
import tarfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import nox

ROOT = Path(__file__).resolve().parent
WHEELHOUSE = ROOT / "build" / "wheelhouse"
SUPPORTED = ["3.8", "3.9", "3.10", "3.11", "3.12", "3.13", "3.14", "3.15"]
# Versions taken from the Debian sid root when this system has none of its own.
SID_VERSIONS = ["3.14", "3.15"]
SID_ROOT = ROOT / "scripts" / "sid-root"
# Set by the sessions that run nox inside the root.
IN_SID_ROOT = os.environ.get("QUORVELLE_IN_SID_ROOT") == "1"
ON_CI = os.environ.get("CI", "").lower() == "true"

nox.options.default_venv_backend = "venv"
nox.options.reuse_existing_virtualenvs = False
nox.options.error_on_missing_interpreters = True


def unavailable(session: nox.Session, reason: str) -> None:
    """Ends a session that cannot run here: skipped, saying why, or on CI failed."""
    if ON_CI:
        session.error("CI needs this check, which cannot run here: " + reason)
    session.skip(reason)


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
# Run inside the sid root through nox there.
VIA_SID = [] if IN_SID_ROOT else [v for v in SID_VERSIONS if v not in INTERPRETERS]
MISSING = [] if IN_SID_ROOT else [v for v in SUPPORTED
                                  if v not in INTERPRETERS and v not in VIA_SID]
if not INTERPRETERS:
    sys.exit("no CPython 3.8 to 3.15 interpreter found on PATH or under pyenv")
if ON_CI and MISSING:
    sys.exit("CI needs every supported CPython; missing: " + ", ".join(MISSING))

# nox finds interpreters by name on PATH: put the ones found first, so that a
# pyenv shim for a version that is not activated cannot shadow them.
os.environ["PATH"] = os.pathsep.join(
    [str(Path(p).parent) for p in INTERPRETERS.values()] + [os.environ.get("PATH", "")]
)
FOUND = list(INTERPRETERS)


def _wheel_dir(version: str) -> Path:
    return WHEELHOUSE / version


def _builder(version: str) -> str:
    """The Python that builds the wheel: the interpreter itself, or in the sid
    root, whose interpreters have no pip, an environment made from it."""
    if not IN_SID_ROOT:
        return INTERPRETERS[version]
    env = ROOT / ".nox" / "sid" / f"builder-{version}"
    if not (env / "bin" / "python").exists():
        subprocess.run([INTERPRETERS[version], "-m", "venv", "--clear", str(env)], check=True)
    return str(env / "bin" / "python")


def _wheel_command(version: str) -> list[str]:
    out = _wheel_dir(version)
    return [
        _builder(version), "-m", "pip", "wheel", "--quiet", "--no-deps", "-w", str(out),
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


# --- The sid root -------------------------------------------------------------

SID_TOOLS = ROOT / ".venv-sid-tools"


def sid_prepare() -> str | None:
    """Makes the sid root (once per machine) and nox inside it (once per tree);
    returns why that cannot be done here, or None."""
    made = subprocess.run([str(SID_ROOT), "ensure"], stderr=subprocess.PIPE, text=True)
    if made.returncode == 3:
        return made.stderr.strip().splitlines()[-1]
    if made.returncode != 0:
        raise RuntimeError("scripts/sid-root ensure failed:\n" + made.stderr)
    (ROOT / "build").mkdir(exist_ok=True)
    tools = (f'[ -x "{SID_TOOLS}/bin/nox" ] || {{ python3.14 -m venv --clear "{SID_TOOLS}" && '
             f'"{SID_TOOLS}/bin/python" -m pip install --quiet --disable-pip-version-check '
             f'-r "{ROOT}/scripts/tools-requirements.txt"; }}')
    subprocess.run([str(SID_ROOT), "run", "flock", str(ROOT / "build" / "sid-tools.lock"),
                    "sh", "-c", tools], check=True)
    return None


def sid_nox(*args: str) -> list[str]:
    """The command that runs nox with `args` inside the sid root."""
    return [str(SID_ROOT), "run", "env", "QUORVELLE_IN_SID_ROOT=1", str(SID_TOOLS / "bin" / "nox"),
            "--no-color", "-f", str(ROOT / "noxfile.py"), "--envdir", str(ROOT / ".nox" / "sid"),
            *args]


def run_in_sid_root(session: nox.Session, *args: str) -> None:
    try:
        reason = sid_prepare()
    except (RuntimeError, subprocess.CalledProcessError) as exc:
        session.error(str(exc))
    if reason:
        unavailable(session, reason)
    session.run(*sid_nox(*args), external=True)


def _delegate(name: str, inner: str, doc: str) -> None:
    def run(session: nox.Session) -> None:
        posargs = ["--", *session.posargs] if session.posargs else []
        run_in_sid_root(session, "-s", inner, *posargs)
    run.__doc__ = doc
    nox.session(name=name, python=False)(run)


def _missing(name: str, version: str) -> None:
    def run(session: nox.Session) -> None:
        unavailable(session, f"no CPython {version} found on PATH or under pyenv")
    run.__doc__ = f"(skipped: no CPython {version} here)"
    nox.session(name=name, python=False)(run)


for _version in VIA_SID:
    _delegate(f"wheel-{_version}", f"wheel-{_version}",
              f"Build the {_version} wheel inside the sid root (scripts/sid-root).")
    _delegate(f"tests-{_version}", f"tests-{_version}",
              f"Run the suite on CPython {_version} inside the sid root (scripts/sid-root).")
for _version in MISSING:
    _missing(f"wheel-{_version}", _version)
    _missing(f"tests-{_version}", _version)


def _sid_wheels(log_path: Path) -> tuple[str, str | None]:
    """Builds the sid root's wheels, logged to `log_path`: ("ok" | "failed" |
    "unavailable", the reason when unavailable)."""
    with open(log_path, "w") as log:
        try:
            reason = sid_prepare()
        except (RuntimeError, subprocess.CalledProcessError) as exc:
            log.write(str(exc))
            return "failed", None
        if reason:
            return "unavailable", reason
        code = subprocess.call(sid_nox("-s", "wheels"), stdout=log, stderr=subprocess.STDOUT)
    return ("ok" if code == 0 else "failed"), None


@nox.session(python=False)
def wheels(session: nox.Session) -> None:
    """Build the wheels of every interpreter found, side by side."""
    WHEELHOUSE.mkdir(parents=True, exist_ok=True)
    sid = None
    if VIA_SID:
        pool = ThreadPoolExecutor(max_workers=1)
        sid_log = WHEELHOUSE / "build-sid.log"
        sid = pool.submit(_sid_wheels, sid_log)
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
    if sid:
        state, reason = sid.result()
        versions = " and ".join(VIA_SID)
        if state == "unavailable":
            if ON_CI:
                failed.append(f"{versions} ({reason})")
            session.log(f"wheels {versions}: skipped, {reason}")
        else:
            session.log(f"wheels {versions} (sid root): {'ok' if state == 'ok' else 'FAILED'}")
            if state != "ok":
                failed += VIA_SID
                print(sid_log.read_text())
    if failed:
        session.error("wheel builds failed for " + ", ".join(failed))


def _older_than_sources(wheel: Path) -> bool:
    """Whether a file the wheel is built from changed after it was built."""
    made = wheel.stat().st_mtime
    sources = [ROOT / "CMakeLists.txt", ROOT / "pyproject.toml", *(ROOT / "src").rglob("*")]
    return any(path.is_file() and path.stat().st_mtime > made for path in sources)


def _install_built_wheel(session: nox.Session) -> None:
    built = sorted(_wheel_dir(session.python).glob("quorvelle-*.whl"))
    if not built or _older_than_sources(built[-1]):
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
    shutil.copytree(tests_dir.parent / "src", helper / "quorvelle_src")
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
# Each runs on one interpreter, the newest found on this system.
NEWEST = FOUND[-1]


def host_session(*args, **kwargs):
    """A session of this system only, not of nox run inside the sid root."""
    if IN_SID_ROOT:
        return lambda func: func
    return nox.session(*args, **kwargs)


@host_session(name="typing", python=NEWEST)
def typing_session(session: nox.Session) -> None:
    """Check the installed stubs: stubtest, then mypy and basedpyright on samples."""
    session.install("-r", str(ROOT / "typecheck" / "requirements.txt"))
    _install_built_wheel(session)
    session.run("python", "-m", "pytest", str(ROOT / "typecheck"), *session.posargs)


DOCS = ROOT / "docs"
DOCS_OUT = ROOT / "build" / "docs"


@host_session(python=NEWEST)
def docs(session: nox.Session) -> None:
    """Build the documentation with warnings as errors into build/docs/html, then
    run the examples of the README and of docs/*.md."""
    # numpy for the array recipe's examples.
    session.install("-r", str(DOCS / "requirements.txt"), "pytest>=7.4,<10", "numpy")
    _install_built_wheel(session)
    # A whole build each time: an incremental one would not repeat the
    # warnings of pages that did not change.
    shutil.rmtree(DOCS_OUT, ignore_errors=True)
    session.run("python", "-m", "sphinx", "-W", "--keep-going", "-q", "-b", "html",
                "-d", str(DOCS_OUT / "doctrees"), str(DOCS), str(DOCS_OUT / "html"))
    session.run("python", "-m", "pytest", "-q", "-rs", "-p", "no:cacheprovider",
                str(ROOT / "tests" / "test_readme.py"), *session.posargs)


def _tracked_files() -> set[str] | None:
    """The files git tracks in this tree, or None outside a git checkout."""
    try:
        out = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, capture_output=True,
                             check=True)
    except (OSError, subprocess.CalledProcessError):
        return None
    return {name for name in out.stdout.decode().split("\0") if name}


@host_session(python=NEWEST)
def sdist(session: nox.Session) -> None:
    """Build the sdist, check that it holds only tracked files, each as it is in
    the tree, install it into a fresh environment, and run its own suite."""
    out = ROOT / "build" / "sdist"
    shutil.rmtree(out, ignore_errors=True)
    session.install("build>=1.0")
    session.run("python", "-m", "build", "--sdist", "--outdir", str(out), str(ROOT))
    archives = list(out.glob("quorvelle-*.tar.gz"))
    if len(archives) != 1:
        session.error(f"expected one sdist in {out}, found {archives}")
    with tarfile.open(archives[0]) as archive:
        members = sorted(m.name.split("/", 1)[1] for m in archive.getmembers()
                         if m.isfile() and "/" in m.name)
    session.log(f"{archives[0].name}: {len(members)} files, "
                f"{archives[0].stat().st_size // 1024} KB")
    for name in members:
        print("   ", name)
    tracked = _tracked_files()
    if tracked is None:
        unavailable(session, "the sdist's files are checked against git, and this is no git checkout")
    # PKG-INFO is written by the build.
    untracked = [name for name in members if name not in tracked and name != "PKG-INFO"]
    if untracked:
        session.error("the sdist holds files that git does not track: " + ", ".join(untracked))
    tree = Path(session.create_tmp()) / "unpacked"
    shutil.rmtree(tree, ignore_errors=True)
    with tarfile.open(archives[0]) as archive:
        archive.extractall(tree, **({"filter": "data"} if hasattr(tarfile, "data_filter") else {}))
    (tree,) = tree.iterdir()
    # Byte for byte the tree's files: the module the sdist builds is the one
    # that the tests session of the same interpreter checks at full size.
    differing = [name for name in members if name != "PKG-INFO"
                 and (tree / name).read_bytes() != (ROOT / name).read_bytes()]
    if differing:
        session.error("the sdist's files differ from the tree's: " + ", ".join(differing))
    # The module is built from the sdist alone, as a user builds it, and the
    # tests are the sdist's: what the installation puts beside the module
    # first, then the whole suite on a build from the sdist with scaled sizes
    # (as in the sanitizer and leak runs), which reaches every path at a
    # fraction of the full suite's cost.
    session.install(str(archives[0]))
    _install_test_requirements(session, tree / "tests")
    session.chdir(tree)
    env = {"QUORVELLE_WHEELHOUSE": str(WHEELHOUSE)}
    session.run("python", "-m", "pytest", "tests/test_install.py", "tests/test_smoke.py", env=env)
    session.install("--no-deps", "--force-reinstall",
                    f"--config-settings=cmake.define.QUORVELLE_SIZE_DIVISOR={SIZE_DIVISOR}",
                    str(archives[0]))
    session.run("python", "-c", _SCALED)
    session.run("python", "-m", "pytest", "tests", *session.posargs, env=env)


DEMO_SUMMARY = [
    r"300 points in the unit square, seed 7",
    # Three significant digits, in ms below a second.
    r"findClose on 300 points took (\d\.\d\d|\d\d\.\d|\d{3}|0\.\d*[1-9]\d\d) ms|"
    r"findClose on 300 points took (\d\.\d\d|\d\d\.\d|\d{3,}) s",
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


@host_session(python=False)
def demo(session: nox.Session) -> None:
    """Run the README's demo command, with and without --plot, and check its output."""
    tmp = Path(session.create_tmp())
    venv = tmp / "demo-venv"
    shutil.rmtree(venv, ignore_errors=True)
    env = {"PYTHON": INTERPRETERS[NEWEST], "QUORVELLE_DEMO_VENV": str(venv)}
    command = [str(ROOT / "scripts" / "demo"), "--count", "300", "--seed", "7"]

    _check_lines(session, _run_demo(session, *command, env=env), DEMO_SUMMARY)
    # Sources unchanged: the environment is used as it is, without a build.
    session.log(" ".join(command))
    again = subprocess.run(command, env={**os.environ, **env}, capture_output=True, text=True)
    if again.returncode != 0 or "building quorvelle" in again.stderr:
        session.error("a second demo run built the module again:\n" + again.stderr)
    _check_lines(session, again.stdout, DEMO_SUMMARY)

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

    # Bad arguments: a plain message and no traceback.
    for args, message in [(["--count", "abc"], "--count must be a whole number"),
                          (["--plot", str(tmp / "missing" / "demo.png")], "cannot write there")]:
        output = _run_demo(session, *command[:1], *args, env=env, code=2)
        if message not in output or "Traceback" in output:
            session.error(f"demo {' '.join(args)}:\n" + output)


# --- Reliability: reference leaks and sanitizers ---------------------------

DEBUG_WHEELHOUSE = ROOT / "build" / "wheelhouse-debug"
SANITIZER_WHEELHOUSE = ROOT / "build" / "wheelhouse-sanitized"
# The interpreter that the sanitized build runs on.
SANITIZER_PYTHON = "3.12"
SANITIZER_FLAGS = "-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
# A debug build (assertions on) at -O1, as the sanitizers' authors advise:
# every load and store the code keeps is still checked, and the walks run
# about three times as fast as at -O0 (the suite took 211 s of CPU against
# 570 on 3.12).
SANITIZER_OPTIMIZE = "-O1"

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


# The sanitizer and leak runs build the module with the sizes at which the
# fast path changes how it works divided by this
# (src/points/threads/sizes.hpp), and the suite scales its large inputs
# alike (tests/sizes.py): the same paths at a fraction of the cost.  The
# suite runs at full size in every tests session.
SIZE_DIVISOR = 16

# Fails unless the installed module was built with the sizes divided.
_SCALED = """
import ctypes, sys, quorvelle
try:
    divisor = ctypes.c_long.in_dll(ctypes.CDLL(quorvelle.__file__), "quorvelle_size_divisor").value
except ValueError:
    divisor = 1
sys.exit(0 if divisor == %d else "quorvelle was built with sizes divided by %%d, not %d" %% divisor)
""" % (SIZE_DIVISOR, SIZE_DIVISOR)


def _pytest_workers() -> list[str]:
    """pytest-xdist's options for the sessions that run_sessions.py spreads
    over several cores (QUORVELLE_PYTEST_WORKERS), else none."""
    workers = int(os.environ.get("QUORVELLE_PYTEST_WORKERS", "1") or "1")
    return ["-n", str(workers)] if workers > 1 else []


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
    shutil.copytree(ROOT / "src", helper / "quorvelle_src")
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


def _refleak(session: nox.Session, interpreter: str, name: str) -> None:
    """Runs the suite on a debug CPython, every test repeated, failing leaks."""
    env = _fresh_venv(session, interpreter, name)
    python = str(env / "bin" / "python")
    # Debian's debug headers are links to the release headers beside a
    # pyconfig.h of their own.  As system includes, gcc follows the links and
    # reads the release pyconfig.h, losing Py_DEBUG: include them plainly.
    _build_and_install(session, python, DEBUG_WHEELHOUSE / name,
                       "cmake.define.QUORVELLE_WERROR=ON",
                       "cmake.define.CMAKE_NO_SYSTEM_FROM_IMPORTED=ON",
                       f"cmake.define.QUORVELLE_SIZE_DIVISOR={SIZE_DIVISOR}")
    session.run(python, "-c", _COUNTS_REFERENCES, external=True)
    session.run(python, "-c", _SCALED, external=True)
    env_vars = {
        "QUORVELLE_WHEELHOUSE": str(WHEELHOUSE),
        "PYTHONPATH": str(ROOT / "tests"),
        # Every test runs six times here: fewer examples and rounds per run.
        "QUORVELLE_FUZZ_EXAMPLES": "40",
        "QUORVELLE_STRESS_ROUNDS": "5",
    }
    session.run(python, "-m", "pytest", "-p", "refleak", "--refleak", *_pytest_workers(),
                str(ROOT / "tests"), *session.posargs, env=env_vars, external=True)


@host_session(name="refleak-3.11", python=False)
def refleak_311(session: nox.Session) -> None:
    """Run the suite on Debian's debug CPython 3.11, every test repeated, failing leaks.

    Options of the leak run go after `--`, e.g. `-- --refleak-runs=5:4 -k walk`.
    """
    found = subprocess.run([str(ROOT / "scripts" / "install-debug-python")],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if found.returncode == 3:
        unavailable(session, found.stderr.strip().splitlines()[-1])
    if found.returncode != 0:
        session.error("install-debug-python failed:\n" + found.stderr)
    _refleak(session, found.stdout.strip().splitlines()[-1], "refleak-debug-3.11")


# Debian sid's debug CPython 3.14, inside the sid root.
SID_DEBUG_PYTHON = "/usr/bin/python3.14d"

if IN_SID_ROOT:
    @nox.session(name="refleak-3.14", python=False)
    def refleak_314(session: nox.Session) -> None:
        """The leak run on Debian sid's debug CPython 3.14 (inside the sid root)."""
        if not os.access(SID_DEBUG_PYTHON, os.X_OK):
            unavailable(session, f"{SID_DEBUG_PYTHON} is missing from the sid root")
        _refleak(session, SID_DEBUG_PYTHON, "refleak-debug-3.14")
else:
    _delegate("refleak-3.14", "refleak-3.14",
              "Run the suite on Debian sid's debug CPython 3.14 inside the sid root, every "
              "test repeated, failing leaks.")


@host_session(python=False)
def asan(session: nox.Session) -> None:
    """Run the suite on a build with AddressSanitizer and UndefinedBehaviorSanitizer.

    The sanitizer runtime is preloaded into the interpreter, whose objects then
    come from malloc so that the sanitizer sees every use after release.  Any
    report ends the run with a failure.
    """
    interpreter = INTERPRETERS.get(SANITIZER_PYTHON)
    if not interpreter:
        unavailable(session, f"the sanitizer run needs CPython {SANITIZER_PYTHON}, "
                             "not found on PATH or under pyenv")
    env = _fresh_venv(session, interpreter, "asan")
    python = str(env / "bin" / "python")
    _build_and_install(session, python, SANITIZER_WHEELHOUSE,
                       "cmake.build-type=Debug",
                       "cmake.define.QUORVELLE_WERROR=ON",
                       f"cmake.define.CMAKE_CXX_FLAGS={SANITIZER_FLAGS} {SANITIZER_OPTIMIZE}",
                       f"cmake.define.CMAKE_MODULE_LINKER_FLAGS={SANITIZER_FLAGS}",
                       f"cmake.define.QUORVELLE_SIZE_DIVISOR={SIZE_DIVISOR}")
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
    session.run(python, "-c", _SCALED, env=env_vars, external=True)
    session.run(python, "-m", "pytest", *_pytest_workers(), str(ROOT / "tests"),
                *session.posargs, env=env_vars, external=True)


# --- The listing ----------------------------------------------------------------

def _sentence_first(doc: str) -> str:
    """The docstring with its first sentence on its first line, whole: `nox -l`
    shows only the first line."""
    text = inspect.cleandoc(doc)
    paragraph, _, rest = text.partition("\n\n")
    flat = " ".join(paragraph.split())
    # A sentence ends at a full stop before a capital letter or the paragraph's end.
    ended = re.search(r"[.!?](?=\s+[A-Z`]|$)", flat)
    first, more = (flat[:ended.end()], flat[ended.end():].strip()) if ended else (flat, "")
    return "\n\n".join(part for part in (first, more, rest) if part)


for _func in nox.registry.get().values():
    # The session and the function it wraps, which the sessions of each
    # interpreter are copied from.
    for _holder in (_func, getattr(_func, "func", None)):
        if _holder is not None and _holder.__doc__:
            _holder.__doc__ = _sentence_first(_holder.__doc__)
