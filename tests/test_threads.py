"""findClose from several threads over shared lists that change under it."""

import json

import pytest

from conftest import run_python

CHILD = """
    import faulthandler, json, random, sys, threading, time, traceback
    import quorvelle

    faulthandler.enable()
    sys.setswitchinterval(1e-6)
    ORIGINAL = quorvelle.getDistance
    THREADS = 6
    ROUNDS = 100

    class Point:
        def __init__(self, x, y):
            self.x, self.y = x, y

    class Shapeless:
        "Not a point: it has no coordinates."

    created = []

    def new_point(rng):
        point = Point(rng.uniform(-5, 5), rng.randint(-5, 5))
        created.append(point)
        return point

    setup = random.Random(1)
    shared = [[new_point(setup) for _ in range(12)] for _ in range(3)]

    def mutating(p1, p2):
        rng = random.Random()
        points = rng.choice(shared)
        action = rng.random()
        try:
            if action < 0.2 and len(points) < 30:
                points.append(new_point(rng))
            elif action < 0.4 and len(points) > 3:
                points.pop()
            elif action < 0.5:
                points[rng.randrange(len(points))] = new_point(rng)
            elif action < 0.52:
                points[rng.randrange(len(points))] = Shapeless()
            elif action < 0.6:
                del rng.choice(points).closest
            elif action < 0.65:
                points.reverse()
        except (AttributeError, IndexError, ValueError):
            pass  # a mutation that another thread made impossible
        time.sleep(0)
        return ORIGINAL(p1, p2)

    outcomes = [[] for _ in range(THREADS)]

    def worker(index):
        rng = random.Random(index)
        for _ in range(ROUNDS):
            # Some threads switch getDistance while others walk.
            if index % 3 == 0:
                quorvelle.getDistance = rng.choice([mutating, ORIGINAL])
            try:
                result = quorvelle.findClose(rng.choice(shared))
                outcomes[index].append(["ok", result is None])
            except Exception as exc:
                lines = [[fs.name, fs.lineno] for fs in traceback.extract_tb(exc.__traceback__)
                         if fs.filename == "quorvelle.qv"]
                outcomes[index].append([type(exc).__name__, lines])

    quorvelle.getDistance = mutating
    threads = [threading.Thread(target=worker, args=(i,)) for i in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    quorvelle.getDistance = ORIGINAL

    fresh = [Point(0, 0), Point(1, 1), Point(2, 2)]
    known = {id(p) for p in created}
    lists = [vars(p)["closest"] for p in created if "closest" in vars(p)]
    print(json.dumps({
        "alive": sum(t.is_alive() for t in threads),
        "outcomes": outcomes,
        "lists": len(lists),
        "well-formed": all(
            type(c) is list and len(c) == 5 and c[0] is None
            and all(s is None or id(s) in known for s in c[1:])
            for c in lists),
        "usable": [quorvelle.findClose(fresh),
                   fresh[1].closest == [None, fresh[2], None, None, None]],
    }))
"""


def test_threads_mutating_shared_lists_end_in_results_or_exceptions():
    report = json.loads(run_python(CHILD, timeout=240).stdout)
    assert report["alive"] == 0
    outcomes = [outcome for thread in report["outcomes"] for outcome in thread]
    assert len(outcomes) == 6 * 100
    kinds = {kind for kind, _ in outcomes}
    assert kinds <= {"ok", "IndexError", "AttributeError"}, kinds
    assert "ok" in kinds and kinds != {"ok"}
    for kind, detail in outcomes:
        if kind == "ok":
            assert detail is True
        elif kind == "IndexError":
            # The list shrank under the walk.
            assert detail in ([["quorvelle.findClose", 15]], [["quorvelle.findClose", 17]])
        else:
            # getDistance met an object with no coordinates, in either pass.
            assert detail[0] in (["quorvelle.findClose", 18], ["quorvelle.findClose", 28])
            assert detail[-1] == ["quorvelle.getDistance", 5]
    assert report["lists"] > 0 and report["well-formed"]
    assert report["usable"] == [None, True]


# A thread edits the sequence while findClose walks it, and a signal handler
# that lets the interpreter lock go runs every millisecond, also inside the
# call's last attempt.  Each call ends on the fast path (the general walk on
# 5,000 points would take seconds a call, under the child's timeout many
# calls' worth), with the lists of one of the sequences the thread made: the
# one the last snapshot read, whose points alone get new lists.  Those lists
# are checked against a quiet call on that sequence, which gives the
# general walk's lists (test_fast_path.py).
BUSY = """
    import json, random, signal, threading, time
    import quorvelle

    N, CALLS, EDIT = 20000, 5, "{edit}"

    class Point:
        __slots__ = ("x", "y", "closest")
        def __init__(self, x, y):
            self.x, self.y = x, y

    rng = random.Random(3)
    points = [Point(rng.random(), rng.random()) for _ in range(N)]
    created = list(points)
    quorvelle.findClose(points)
    lock = threading.Lock()
    log = []
    stop = threading.Event()

    def edit():
        r = random.Random(4)
        while not stop.is_set():
            point = Point(r.random(), r.random())
            with lock:
                created.append(point)
                if EDIT == "replace":
                    at = r.randrange(N)
                    points[at] = point
                else:
                    at = len(points)
                    points.append(point)
                log.append((at, point))
            time.sleep(0)

    def slots(sequence):
        place = {id(p): i for i, p in reversed(list(enumerate(sequence)))}
        return [[place.get(id(q), -1) if q is not None else None for q in p.closest]
                for p in sequence[1:]]

    thread = threading.Thread(target=edit)
    signal.signal(signal.SIGALRM, lambda signum, frame: time.sleep(0))
    thread.start()
    report = []
    for _ in range(CALLS):
        with lock:
            start, mark = list(points), len(log)
            before = [(p, getattr(p, "closest", None)) for p in created]
        signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
        quorvelle.findClose(points)
        signal.setitimer(signal.ITIMER_REAL, 0)
        with lock:   # (the thread waits meanwhile)
            edits = log[mark:]
            served = {id(p) for p, old in before if getattr(p, "closest", None) is not old}
            served |= {id(p) for p in created[len(before):] if hasattr(p, "closest")}
            # The sequences the thread made during the call, in turn: the
            # one whose points from index 1 on are those served.
            version = list(start)
            unserved = sum(id(p) not in served for p in version[1:])
            found = None
            for k in range(len(edits) + 1):
                if k:
                    at, point = edits[k - 1]
                    if at == len(version):
                        # An append made before the call took the length,
                        # once the test had let go of the lock.
                        version.append(point)
                        unserved += id(point) not in served
                    elif 1 <= at < len(version):
                        unserved += (id(point) not in served) - (id(version[at]) not in served)
                        version[at] = point
                    else:
                        continue
                if unserved == 0 and len(served) == len(version) - 1:
                    found = version
                    break
            same = False
            if found:
                result = slots(found)
                quorvelle.findClose(found)
                same = slots(found) == result
            report.append([found is not None, len(edits), same])
    stop.set()
    thread.join()
    print(json.dumps(report))
"""


@pytest.mark.parametrize("edit", ["replace", "append"])
def test_sequence_edited_by_another_thread_through_every_attempt(edit):
    report = json.loads(run_python(BUSY.replace("{edit}", edit), timeout=60).stdout)
    assert [found and same for found, _, same in report] == [True] * 5, report
    # The thread did edit during the calls.
    assert sum(edits for _, edits, _ in report) > 0, report


# Another thread sets the __class__ of points, between two classes of one
# layout that read, compare and take `closest` alike, while findClose walks
# and a handler lets the lock go: every call ends with the lists of a quiet
# call on the same points (bounded_attempts.txt, "A point's class").
CLASS_FLIPPED = """
    import json, random, signal, threading, time
    import quorvelle

    class A:
        def __init__(self, x, y):
            self.x, self.y = x, y

    class B(A):
        pass

    rng = random.Random(5)
    points = [A(rng.random(), rng.random()) for _ in range(20000)]
    stop = threading.Event()

    def flip():
        r = random.Random(6)
        while not stop.is_set():
            p = points[r.randrange(len(points))]
            p.__class__ = B if type(p) is A else A
            time.sleep(0)

    def slots():
        place = {id(p): i for i, p in enumerate(points)}
        return [[None if q is None else place[id(q)] for q in p.closest] for p in points[1:]]

    thread = threading.Thread(target=flip)
    thread.start()
    signal.signal(signal.SIGALRM, lambda signum, frame: time.sleep(0))
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    busy = []
    for _ in range(3):
        quorvelle.findClose(points)
        busy.append(slots())
    signal.setitimer(signal.ITIMER_REAL, 0)
    stop.set()
    thread.join()
    quorvelle.findClose(points)
    quiet = slots()
    print(json.dumps([lists == quiet for lists in busy]))
"""


def test_point_class_set_by_another_thread_during_the_call():
    assert json.loads(run_python(CLASS_FLIPPED, timeout=60).stdout) == [True] * 3
