"""Calls that run while other calls are in progress: from other threads, whose
turn comes whenever Python code called back from the module releases the
interpreter lock, and from finalizers run by the module's own clean-up.

Every thread runs a fixed number of rounds and stops early at a deadline, so
that a slow machine makes a run shorter, never longer; nothing is timed.
"""

import os
import threading
import time

import pytest

import quorvelle
from conftest import Point, entries

THREADS = 8
ROUNDS = int(os.environ.get("QUORVELLE_STRESS_ROUNDS", "20"))
DEADLINE = 5.0  # seconds that one test's threads may run at most


class YieldingPoint:
    """A point that lets other threads run while it is read, compared and given
    its list."""

    def __init__(self, x, y):
        object.__setattr__(self, "_x", x)
        object.__setattr__(self, "_y", y)

    @property
    def x(self):
        time.sleep(0)
        return self._x

    @property
    def y(self):
        return self._y

    def __ne__(self, other):
        time.sleep(0)
        return self is not other

    def __setattr__(self, name, value):
        time.sleep(0)
        object.__setattr__(self, name, value)


def run_threads(*workers):
    """Runs each worker(round) in THREADS // len(workers) threads each, for
    ROUNDS rounds or until the deadline; returns what the threads raised."""
    errors = []
    start = threading.Barrier(THREADS)
    stop_at = time.monotonic() + DEADLINE

    def loop(work):
        try:
            start.wait()
            for n in range(ROUNDS):
                if time.monotonic() > stop_at:
                    break
                work(n)
        except BaseException as exc:  # reported by the test
            errors.append(exc)

    threads = [threading.Thread(target=loop, args=(workers[i % len(workers)],))
               for i in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return errors


def closest_indexes(points):
    index = {id(p): i for i, p in enumerate(points)}
    return [[None if q is None else index[id(q)] for q in p.closest] for p in points[1:]]


@pytest.fixture
def shared():
    """Twelve yielding points, and the lists and distances a lone call gives."""
    points = [YieldingPoint((i * 7) % 12, (i * 5) % 9) for i in range(12)]
    quorvelle.findClose(points)
    lists = closest_indexes(points)
    distances = [quorvelle.getDistance(points[0], p) for p in points]
    return points, lists, distances


def check_walk(points, lists):
    quorvelle.findClose(points)
    assert closest_indexes(points) == lists


def check_distances(points, distances):
    for p, d in zip(points, distances):
        assert quorvelle.getDistance(points[0], p) == d
        assert quorvelle.getDistance(p2=p, p1=points[0]) == d


def test_walks_and_distances_on_shared_points(shared):
    points, lists, distances = shared
    errors = run_threads(lambda n: check_walk(points, lists),
                         lambda n: check_distances(points, distances))
    assert errors == []
    assert closest_indexes(points) == lists


def test_walks_while_get_distance_is_rebound(shared, restore_get_distance):
    points, lists, distances = shared
    original = restore_get_distance

    def yielding(p1, p2):
        time.sleep(0)
        return original(p1, p2)

    def rebind(n):
        quorvelle.getDistance = yielding if n % 2 else original
        time.sleep(0)

    errors = run_threads(lambda n: check_walk(points, lists), rebind)
    assert errors == []


class LateDifference:
    """A difference that cannot become a float, and whose release lets other
    threads run: the release happens while getDistance is cleaning up after
    that very failure."""

    def __float__(self):
        return 1

    def __del__(self):
        time.sleep(0)


class Coordinate:
    def __init__(self, difference):
        self.difference = difference

    def __sub__(self, other):
        return self.difference()


def expect_entries(call, exc_type, want):
    with pytest.raises(exc_type) as info:
        call()
    assert [(name, line) for name, _, line in entries(info.value)] == want


def test_failures_in_threads_keep_their_own_lines(restore_get_distance):
    def conversion(n):
        p1 = Point(Coordinate(LateDifference), 0)
        expect_entries(lambda: quorvelle.getDistance(p1, Point(1, 0)), TypeError,
                       [("quorvelle.getDistance", 5)])

    def binding(n):
        expect_entries(lambda: quorvelle.getDistance(Point(0, 0)), TypeError,
                       [("quorvelle.getDistance", 4)])

    def walk(n):
        points = [Point(0, 0), YieldingPoint(1, 1), (2, 2)]
        expect_entries(lambda: quorvelle.findClose(points), AttributeError,
                       [("quorvelle.findClose", 18), ("quorvelle.getDistance", 5)])

    errors = run_threads(conversion, binding, walk)
    assert errors == []
