"""Runs every nox session of the project: the wheels first, then all other
sessions side by side, each logged to build/logs/NAME.log.

The longest sessions start first (by the time each took in the last run on
this machine, kept in build/logs/durations.json, else by a fixed estimate),
so that the short ones fill the gaps at the end instead of waiting behind
them.  Where the machine has cores to spare, the long sessions' pytest
spreads over several of them (QUORVELLE_PYTEST_WORKERS, read by the
noxfile).

It prints one line per session the moment it ends (ok, FAILED, or skipped
with the reason) with its pytest summary, and every PROGRESS_EVERY seconds a
line naming the sessions still running, for how long, and how far their
pytest has come.  At the end it prints the whole log of each session that
failed, and exits non-zero if any failed.  On CI (CI=true) a skipped session
fails the run too.

The sessions of a run share the oracles that cost far more than what they
check, in build/shared-results/ (tests/shared_results.py), removed at the
end."""

import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time
from concurrent.futures import FIRST_COMPLETED, ThreadPoolExecutor, wait
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
NOX = [sys.executable, "-m", "nox", "--no-color", "-f", str(ROOT / "noxfile.py")]
LOGS = ROOT / "build" / "logs"
# Oracles that the sessions of one run share (tests/shared_results.py).
SHARED = ROOT / "build" / "shared-results"
DURATIONS = LOGS / "durations.json"
ON_CI = os.environ.get("CI", "").lower() == "true"
PROGRESS_EVERY = float(os.environ.get("QUORVELLE_PROGRESS_EVERY", "60"))

# Seconds each session takes on a two-core machine, two sessions at once,
# before any run here has measured them: only their order matters.
ESTIMATES = {"refleak-3.14": 700, "refleak-3.11": 430, "sdist": 250, "asan": 210,
             "demo": 55, "typing": 15, "docs": 15}
ESTIMATE_TESTS = 150
# Sessions whose pytest may spread over several cores: they take longest.
SPREAD = ("asan", "refleak-3.11", "refleak-3.14")
# Their pytest processes: one per CORES_PER_WORKER usable cores, up to
# MOST_WORKERS.  On two cores the sessions side by side fill both already.
CORES_PER_WORKER = 4
MOST_WORKERS = 4


def usable_cpus():
    """The CPUs this process may run on (its affinity), not the machine's count."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def known_durations():
    try:
        return {k: float(v) for k, v in json.loads(DURATIONS.read_text()).items()}
    except (OSError, ValueError, AttributeError):
        return {}


def expected(name, durations):
    if name in durations:
        return durations[name]
    if name in ESTIMATES:
        return ESTIMATES[name]
    return ESTIMATE_TESTS


def pytest_progress(log):
    """How far the session's pytest has come, as its last "[ NN%]", or ""
    before it starts (a build's own percentages come before)."""
    try:
        text = log.read_text(errors="replace")
    except OSError:
        return ""
    started = text.rfind("test session starts")
    if started < 0:
        return ""
    found = re.findall(r"\[\s*(\d+)%\]", text[started:])
    return found[-1] + "%" if found else "0%"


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


class Runner:
    """Runs sessions, each in a nox process of its own, and keeps their start times."""

    def __init__(self):
        self.lock = threading.Lock()
        self.started = {}  # name -> monotonic start, while running

    def run(self, name, workers=1):
        log = LOGS / (name + ".log")
        env = dict(os.environ)
        if workers > 1:
            env["QUORVELLE_PYTEST_WORKERS"] = str(workers)
        start = time.monotonic()
        with self.lock:
            self.started[name] = start
        try:
            with open(log, "w") as out:
                code = subprocess.call(NOX + ["-s", name], stdout=out,
                                       stderr=subprocess.STDOUT, cwd=ROOT, env=env)
        finally:
            with self.lock:
                del self.started[name]
        return name, code, time.monotonic() - start, log

    def running(self):
        now = time.monotonic()
        with self.lock:
            return sorted(((name, now - start) for name, start in self.started.items()),
                          key=lambda item: -item[1])


def clock(seconds):
    return "%d:%02d" % divmod(int(seconds), 60)


def main():
    begun = time.monotonic()
    LOGS.mkdir(parents=True, exist_ok=True)
    shutil.rmtree(SHARED, ignore_errors=True)
    os.environ.setdefault("QUORVELLE_SHARED_RESULTS", str(SHARED))
    try:
        return run_all(begun)
    finally:
        shutil.rmtree(SHARED, ignore_errors=True)


def run_all(begun):
    listing = subprocess.run(NOX + ["-l", "--json"], cwd=ROOT, capture_output=True, text=True)
    if listing.returncode != 0:
        sys.stdout.write(listing.stdout + listing.stderr)
        return listing.returncode
    names = [entry["session"] for entry in json.loads(listing.stdout)]
    later = [n for n in names if n != "wheels" and not n.startswith("wheel-")]
    durations = known_durations()
    later.sort(key=lambda n: -expected(n, durations))

    runner = Runner()
    name, code, took, log = runner.run("wheels")
    print("%-14s %s in %.0f s" % (name, "ok" if code == 0 else "FAILED", took), flush=True)
    for line in wheel_notes(log):
        print("  " + line[len("nox > "):], flush=True)
    if code != 0:
        print(log.read_text(errors="replace"))
        return 1
    durations["wheels"] = took

    cpus = usable_cpus()
    jobs = int(os.environ.get("QUORVELLE_JOBS", "0")) or max(2, cpus // 2)
    # The long sessions start first, and each takes a few cores where the
    # machine has more than the sessions running at once can fill.
    workers = int(os.environ.get("QUORVELLE_PYTEST_WORKERS", "0")) or max(
        1, min(MOST_WORKERS, cpus // CORES_PER_WORKER))
    print("running %d sessions, %d at once (%d usable CPUs)%s"
          % (len(later), jobs, cpus, "; pytest on %d processes in %s" % (
              workers, ", ".join(SPREAD)) if workers > 1 else ""), flush=True)
    print("order: " + ", ".join(later), flush=True)

    failed, skipped = [], []
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        pending = {pool.submit(runner.run, n, workers if n in SPREAD else 1) for n in later}
        while pending:
            done, pending = wait(pending, timeout=PROGRESS_EVERY, return_when=FIRST_COMPLETED)
            if not done:
                shown = ["%s %s%s" % (n, clock(t), (" " + pytest_progress(LOGS / (n + ".log"))
                                                    ).rstrip())
                         for n, t in runner.running()]
                waiting = len(pending) - len(shown)
                print("[%s] running: %s%s" % (clock(time.monotonic() - begun), ", ".join(shown),
                                              "; %d waiting" % waiting if waiting else ""),
                      flush=True)
                continue
            for future in done:
                name, code, took, log = future.result()
                durations[name] = took
                reason = skip_reason(log) if code == 0 else None
                state = "ok" if code == 0 else "FAILED"
                if reason:
                    state = "skipped: " + reason
                    skipped.append(name)
                    if ON_CI:
                        failed.append((name, log))
                print("%-14s %s in %.0f s" % (name, state, took), flush=True)
                for line in summary_lines(log):
                    print("  " + line, flush=True)
                if code != 0:
                    failed.append((name, log))
    try:
        DURATIONS.write_text(json.dumps(durations, indent=1, sort_keys=True) + "\n")
    except OSError:
        pass
    for name, log in failed:
        print("\n===== log of %s =====" % name)
        print(log.read_text(errors="replace"))
    ran = len(later) + 1 - len(skipped)
    print("\nall sessions ended in %s" % clock(time.monotonic() - begun))
    print("sessions: %d passed, %d failed, %d skipped"
          % (ran - len([f for f in failed if f[0] not in skipped]),
             len(failed), len(skipped)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
