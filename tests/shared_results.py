"""Results that the sessions of one test run share.

Some oracles cost far more than the call they check: the index-order scan
on 270,000 points offers every candidate to every point, about a minute and
a half of two cores, while the call it checks takes a second.  It gives the
same lists on every interpreter (one C++ walk over the same coordinates), so
that the sessions of one run, one per interpreter, need it only once: the
first to come computes it and keeps it, under a lock, in the folder that
`QUORVELLE_SHARED_RESULTS` names (scripts/run_sessions.py makes one per run,
and removes it at the end); the others wait for it and read it.  Without
that variable every test computes its own.

Each session still runs the call under test on its own interpreter, and
compares its lists with the oracle's, computed there or on another
interpreter of the same run.  (test_scale.py keeps that oracle's digests
for the sizes it runs, and computes it only when told to, or at a size it
has no digest for.)
"""

import fcntl
import hashlib
import json
import os
from pathlib import Path


def as_json(value):
    """`value` as it reads back from JSON: tuples become lists."""
    return json.loads(json.dumps(value))


def shared(name, inputs, compute):
    """compute() in JSON form, or what another session of this run kept for
    the same `name` and `inputs` (their repr is the key)."""
    folder = os.environ.get("QUORVELLE_SHARED_RESULTS")
    if not folder:
        return as_json(compute())
    digest = hashlib.sha256(repr(inputs).encode()).hexdigest()[:32]
    path = Path(folder) / ("%s-%s.json" % (name, digest))
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(str(path) + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if path.exists():
            return json.loads(path.read_text())
        result = as_json(compute())
        kept = path.with_suffix(".part")
        kept.write_text(json.dumps(result))
        os.replace(kept, path)
        return result
