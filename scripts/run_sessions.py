"""Runs every nox session of the project: the wheels first, then all other
sessions side by side, each logged to build/logs/NAME.log.  Prints one line
per session as it ends (ok, FAILED, or skipped with the reason), the pytest
summary of each, the whole log of each that failed, and exits non-zero if any
failed.  On CI (CI=true) a skipped session fails the run too."""

import json
import os
import re
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
NOX = [sys.executable, "-m", "nox", "--no-color", "-f", str(ROOT / "noxfile.py")]
LOGS = ROOT / "build" / "logs"
ON_CI = os.environ.get("CI", "").lower() == "true"
# Started first: the sessions that take longest, so that the short ones fill
# the gaps at the end instead of waiting behind them.
LONGEST_FIRST = ["refleak-3.14", "refleak-3.11", "asan"]


def usable_cpus():
    """The CPUs this process may run on (its affinity), not the machine's count."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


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


def skip_reason(log):
    """Why nox skipped the session, or None if it ran."""
    found = re.search(r"^nox > Session \S+ skipped: (.*)$", log.read_text(errors="replace"),
                      re.MULTILINE)
    return found.group(1) if found else None


def wheel_notes(log):
    """The wheels session's lines about builds it skipped."""
    return [line for line in log.read_text(errors="replace").splitlines()
            if line.startswith("nox > wheels") and "skipped" in line]


def main():
    LOGS.mkdir(parents=True, exist_ok=True)
    listing = subprocess.run(NOX + ["-l", "--json"], cwd=ROOT, capture_output=True, text=True)
    if listing.returncode != 0:
        sys.stdout.write(listing.stdout + listing.stderr)
        return listing.returncode
    names = [entry["session"] for entry in json.loads(listing.stdout)]
    later = [n for n in names if n != "wheels" and not n.startswith("wheel-")]
    later.sort(key=lambda n: LONGEST_FIRST.index(n) if n in LONGEST_FIRST else len(LONGEST_FIRST))

    name, code, took, log = run("wheels")
    print("%-14s %s in %.0f s" % (name, "ok" if code == 0 else "FAILED", took), flush=True)
    for line in wheel_notes(log):
        print("  " + line[len("nox > "):], flush=True)
    if code != 0:
        print(log.read_text(errors="replace"))
        return 1

    cpus = usable_cpus()
    jobs = int(os.environ.get("QUORVELLE_JOBS", "0")) or max(2, cpus // 2)
    print("running %d sessions, %d at once (%d usable CPUs)" % (len(later), jobs, cpus),
          flush=True)
    failed, skipped = [], []
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for name, code, took, log in pool.map(run, later):
            reason = skip_reason(log) if code == 0 else None
            state = "ok" if code == 0 else "FAILED"
            if reason:
                state = "skipped: " + reason
                skipped.append(name)
                if ON_CI:
                    failed.append((name, log))
            print("%-14s %s in %.0f s" % (name, state, took), flush=True)
            for line in summary_lines(log):
                print(line, flush=True)
            if code != 0:
                failed.append((name, log))
    for name, log in failed:
        print("\n===== log of %s =====" % name)
        print(log.read_text(errors="replace"))
    ran = len(later) + 1 - len(skipped)
    print("\nsessions: %d passed, %d failed, %d skipped"
          % (ran - len([f for f in failed if f[0] not in skipped]),
             len(failed), len(skipped)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
