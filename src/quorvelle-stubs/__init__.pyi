# Types of the quorvelle extension module, for type checkers.  Shipped as the
# stub-only package quorvelle-stubs beside the module: type checkers read it,
# `import quorvelle` still loads the extension.

from typing import Any, Protocol, Sequence, type_check_only

@type_check_only
class _HasXY(Protocol):
    """Anything with readable coordinates `x` and `y`."""

    @property
    def x(self) -> float: ...
    @property
    def y(self) -> float: ...

@type_check_only
class _Point(_HasXY, Protocol):
    """A point findClose can serve: coordinates plus a writable `closest`.

    findClose sets `closest` to a five-slot list: slot 0 is None, slots 1 to 4
    hold other points of the sequence or None.  Only the setting matters, so
    any declared type that a list may be assigned to fits (`list[Point]`,
    `list | None`, `Optional[list[...]]`), while a read-only `closest` (a
    frozen dataclass, a NamedTuple field) or none at all does not.
    """

    @property
    def closest(self) -> object: ...
    @closest.setter
    def closest(self, value: list[Any], /) -> None: ...

__test__: dict[str, Any]

def getDistance(p1: _HasXY, p2: _HasXY) -> float:
    """Squared planar distance (no square root) of two points.

    Returns `(p1.x - p2.x) ** 2 + (p1.y - p2.y) ** 2` as a float; both
    arguments may be given by keyword.
    """

def findClose(points: Sequence[_Point], /) -> None:
    """Sets `closest` on every point from index 1 on; index 0 is never read.

    Each of those points gets a new five-slot list: slot 0 is None, slots 1
    to 4 hold up to four close points of the sequence (not necessarily the
    four nearest), or None.  Returns None.  `findClose([points[0], *points])`
    serves every point.  `quorvelle_explain.explain(points)` tells whether a
    call takes the fast path, and why.
    """
