"""findClose from several threads over shared lists that change under it."""

import json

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
