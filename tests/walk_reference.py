"""The walk of findClose in Python, and ways to compare a run with it.

The reference is the module source shipped beside the extension
(quorvelle.qv), executed as Python with a getDistance of the caller's
choosing: the text that the traceback entries quote is also the behaviour the
tests hold the extension to.
"""

import os

import quorvelle

SOURCE_PATH = os.path.join(os.path.dirname(quorvelle.__file__), "quorvelle.qv")

with open(SOURCE_PATH, encoding="utf-8") as _source:
    _CODE = compile(_source.read(), SOURCE_PATH, "exec")

UNSET = "<unset>"


def reference_find_close(points, get_distance):
    """Runs the source's findClose on `points`, measuring with `get_distance`."""
    namespace = {}
    exec(_CODE, namespace)
    # findClose looks getDistance up in its globals at every use.
    namespace["getDistance"] = get_distance
    return namespace["findClose"](points)


def recording_function(measure):
    """A plain function getDistance(p1, p2) that logs its points and returns
    measure(p1, p2), with the log.

    It has plain positional parameters and no cells, as simple as a Python
    function gets; its globals are its own namespace.
    """
    namespace = {"measure": measure, "calls": []}
    exec(
        "def getDistance(p1, p2):\n"
        "    calls.append((p1, p2))\n"
        "    return measure(p1, p2)\n",
        namespace,
    )
    return namespace["getDistance"], namespace["calls"]


class Labels:
    """Names the objects of a points sequence by the first index where each
    stands, so that runs over the same objects compare by identity."""

    def __init__(self, points):
        self.points = list(points)
        self.first = {}
        for index, point in enumerate(self.points):
            self.first.setdefault(id(point), index)

    def name(self, obj):
        if obj is None:
            return None
        return self.first.get(id(obj), obj)

    def layout(self):
        """(index, closest with each slot named) for every distinct object."""
        result = []
        for index, point in enumerate(self.points):
            if self.first[id(point)] != index:
                continue
            closest = getattr(point, "closest", UNSET)
            if isinstance(closest, list):
                closest = [self.name(slot) for slot in closest]
            result.append((index, closest))
        return result

    def calls(self, log):
        return [tuple(self.name(arg) for arg in call) for call in log]

    def clear(self):
        for point in self.points:
            if hasattr(point, "closest"):
                del point.closest
