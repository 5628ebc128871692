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


@nox.session(python=FOUND)
def wheel(session: nox.Session) -> None:
    """Build the wheel for one interpreter into build/wheelhouse/X.Y."""
    out = _wheel_dir(session.python)
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    session.run(
        "python", "-m", "pip", "wheel", "--no-deps", "-w", str(out),
        "--config-settings=cmake.define.QUORVELLE_WERROR=ON", str(ROOT),
    )


@nox.session(python=FOUND)
def tests(session: nox.Session) -> None:
    """Install the built wheel into a fresh environment and run the suite."""
    wheels = sorted(_wheel_dir(session.python).glob("quorvelle-*.whl"))
    if not wheels:
        session.error(f"no wheel for {session.python}: run the wheel session first")
    session.install("-r", str(ROOT / "tests" / "requirements.txt"))
    # The suite's test-only extension, built for this interpreter from a copy
    # so that no build output lands in the tree.
    helper = Path(session.create_tmp()) / "helper_ext"
    shutil.rmtree(helper, ignore_errors=True)
    shutil.copytree(ROOT / "tests" / "helper_ext", helper)
    session.install(str(helper))
    session.install("--no-deps", "--force-reinstall", str(wheels[-1]))
    env = {"QUORVELLE_WHEELHOUSE": str(WHEELHOUSE)}
    session.run("python", "-m", "pytest", str(ROOT / "tests"), *session.posargs, env=env)


# What a user of the package meets: its types, its sdist, the README's demo.
# Each runs on one interpreter, the newest found.
NEWEST = FOUND[-1]


def _install_built_wheel(session: nox.Session) -> None:
    wheels = sorted(_wheel_dir(session.python).glob("quorvelle-*.whl"))
    if not wheels:
        session.error(f"no wheel for {session.python}: run the wheel session first")
    session.install("--no-deps", "--force-reinstall", str(wheels[-1]))


@nox.session(name="typing", python=NEWEST, requires=["wheel-{python}"])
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
    session.install("-r", str(tree / "tests" / "requirements.txt"))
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
