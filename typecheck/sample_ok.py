"""Typed code that uses quorvelle as its stubs describe; type checkers accept it."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import List, Optional, Sequence, Tuple

import attr
import attrs

import quorvelle
import quorvelle_explain


class Point:
    def __init__(self, x: float, y: float) -> None:
        self.x = x
        self.y = y
        self.closest: list[Point | None] = []


@dataclass
class Pixel:
    x: int
    y: int
    closest: List[Optional[Pixel]] = field(default_factory=lambda: [])


@dataclass
class Place:
    """The form tutorials and generators write: no list until findClose runs."""

    x: float
    y: float
    closest: list[Place | None] | None = None


@dataclass
class Marked:
    x: float
    y: float
    closest: Optional[List[Optional[Marked]]] = None


@dataclass
class Bare:
    x: float
    y: float
    closest: list[Bare | None] = field(default_factory=list)


@dataclass(slots=True)
class Packed:
    x: float
    y: float
    closest: list[Packed | None] | None = None


class Slots:
    __slots__ = ("x", "y", "closest")

    def __init__(self, x: float, y: float) -> None:
        self.x = x
        self.y = y
        self.closest: list[Slots | None] = []


@attrs.define
class Site:
    x: float
    y: float
    closest: list[Site | None] | None = None


@attr.s(auto_attribs=True)
class OldSite:
    x: float
    y: float
    closest: Optional[List[Optional[OldSite]]] = None


class Later:
    """Declares `closest` and leaves setting it to findClose."""

    closest: list[Later | None]

    def __init__(self, x: float, y: float) -> None:
        self.x = x
        self.y = y


class Fixed:
    """Read-only coordinates are enough: findClose only reads x and y."""

    def __init__(self, x: float, y: float) -> None:
        self._x = x
        self._y = y
        self.closest: list[object] = []

    @property
    def x(self) -> float:
        return self._x

    @property
    def y(self) -> float:
        return self._y


def neighbours(points: Sequence[Point]) -> list[tuple[Point, list[Point]]]:
    quorvelle.findClose(points)
    return [(p, [q for q in p.closest if q is not None]) for p in points[1:]]


def spread(points: Sequence[Pixel]) -> float:
    return max(quorvelle.getDistance(points[0], q) for q in points)


def run() -> Tuple[float, int, str]:
    a, b = Point(0, 0), Point(3, 4)
    squared: float = quorvelle.getDistance(a, b)
    exact = quorvelle.getDistance(b, a).hex()  # a float, not just a number
    squared += quorvelle.getDistance(p2=b, p1=a)
    squared += quorvelle.getDistance(Fixed(1.5, 2.0), Pixel(0, 0))
    pairs = neighbours([Point(i, i % 3) for i in range(8)])
    quorvelle.findClose((Pixel(0, 0), Pixel(1, 1), Pixel(2, 2)))
    quorvelle.findClose([Fixed(0.0, 1.0), Fixed(2.0, 3.0)])
    places = [Place(0, 0), Place(1, 0), Place(2, 0)]
    quorvelle.findClose(places)
    quorvelle.findClose([Marked(0, 0), Marked(1, 0)])
    quorvelle.findClose([Bare(0, 0), Bare(1, 0)])
    quorvelle.findClose([Packed(0, 0), Packed(1, 0)])
    quorvelle.findClose([Slots(0, 0), Slots(1, 0)])
    quorvelle.findClose([Site(0, 0), Site(1, 0)])
    quorvelle.findClose((OldSite(0, 0), OldSite(1, 0)))
    later = [Later(0, 0), Later(1, 0), Later(2, 0)]
    quorvelle.findClose(later)
    told = quorvelle_explain.explain(places)
    fast: bool = told.fast
    reason: str = told.reason
    last = quorvelle_explain.last_call()
    where: Optional[int] = None if last is None else last.index
    assert (fast, reason, where, str(told)) == (True, "", None, "fast path")
    assert places[1].closest == [None, places[2], None, None, None]
    assert later[2].closest == [None, later[1], None, None, None]
    return squared + spread([Pixel(0, 0), Pixel(3, 4)]), len(pairs), exact
