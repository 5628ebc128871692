"""Runs every nox session of the project: the wheels first, then all other
sessions side by side, each logged to build/logs/NAME.log.  Prints one line
per session as it ends, the pytest summary of each, the whole log of each
that failed, and exits non-zero if any failed."""

import json
import os
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
NOX = [sys.executable, "-m", "nox", "--no-color", "-f", str(ROOT / "noxfile.py")]
LOGS = ROOT / "build" / "logs"


def run(name):
    log = LOGS / (name + ".log")
    start = time.monotonic()
    with open(log, "w") as out:
        code = subprocess.call(NOX + ["-s", name], stdout=out, stderr=subprocess.STDOUT,
                               cwd=ROOT)
    return name, code, time.monotonic() - start, log


def summary_lines(log):
    return [line for line in log.read_text(errors="replace").splitlines()
            if line.startswith("=") and (" passed" in line or " failed" in line
                                         or " error" in line)]


def main():
    LOGS.mkdir(parents=True, exist_ok=True)
    listing = subprocess.run(NOX + ["-l", "--json"], cwd=ROOT, capture_output=True, text=True)
    if listing.returncode != 0:
        sys.stdout.write(listing.stdout + listing.stderr)
        return listing.returncode
    names = [entry["session"] for entry in json.loads(listing.stdout)]
    later = [n for n in names if n != "wheels" and not n.startswith("wheel-")]

    name, code, took, log = run("wheels")
    print("%-14s %s in %.0f s" % (name, "ok" if code == 0 else "FAILED", took), flush=True)
    if code != 0:
        print(log.read_text(errors="replace"))
        return 1

    jobs = int(os.environ.get("QUORVELLE_JOBS", "0")) or max(2, (os.cpu_count() or 2) // 2)
    failed = []
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for name, code, took, log in pool.map(run, later):
            print("%-14s %s in %.0f s" % (name, "ok" if code == 0 else "FAILED", took),
                  flush=True)
            for line in summary_lines(log):
                print(line, flush=True)
            if code != 0:
                failed.append((name, log))
    for name, log in failed:
        print("\n===== log of %s =====" % name)
        print(log.read_text(errors="replace"))
    print("\nsessions: %d passed, %d failed" % (len(later) + 1 - len(failed), len(failed)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
