"""Build quorvelle and run its test suite on every CPython 3.8 to 3.13 found.

Interpreters are looked for on PATH (pythonX.Y) and under pyenv.  Each one
gets a wheel built from this tree into build/wheelhouse, then a fresh
environment with that wheel installed, where pytest runs against the installed
module.  On CI (CI=true) every supported version must be found.
"""

from __future__ import annotations

import glob
import os
import shutil
import subprocess
import sys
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
