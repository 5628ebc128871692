"""Typed code that uses quorvelle as its stubs describe; type checkers accept it."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import List, Optional, Sequence, Tuple

import quorvelle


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
    return squared + spread([Pixel(0, 0), Pixel(3, 4)]), len(pairs), exact
