"""Uses of quorvelle that type checkers reject and that fail when run.

Each misuse is a function of its own; the line that is wrong carries
`# expect:` with the mypy error code, the pyright rule and the exception the
call raises at run time.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import NamedTuple, Optional

import quorvelle


class Point:
    def __init__(self, x: float, y: float) -> None:
        self.x = x
        self.y = y
        self.closest: list[Point | None] = []


class Slotted:
    """No room for `closest`: findClose cannot hand it its list."""

    __slots__ = ("x", "y")

    def __init__(self, x: float, y: float) -> None:
        self.x = x
        self.y = y


@dataclass(frozen=True)
class Frozen:
    x: float
    y: float
    closest: Optional[list[Frozen]] = None


class Pair(NamedTuple):
    x: float
    y: float
    closest: Optional[list[Pair]] = None


class Named:
    def __init__(self, x: str, y: str) -> None:
        self.x = x
        self.y = y


def misuse_point_without_closest() -> None:
    quorvelle.findClose([Slotted(0, 0), Slotted(1, 1)])  # expect: mypy=list-item pyright=reportArgumentType runtime=AttributeError


def misuse_text_coordinates() -> None:
    quorvelle.getDistance(Named("a", "b"), Named("c", "d"))  # expect: mypy=arg-type pyright=reportArgumentType runtime=TypeError


def misuse_not_a_point() -> None:
    quorvelle.getDistance(Point(0, 0), (3, 4))  # expect: mypy=arg-type pyright=reportArgumentType runtime=AttributeError


def misuse_one_point() -> None:
    quorvelle.getDistance(Point(0, 0))  # expect: mypy=call-arg pyright=reportCallIssue runtime=TypeError


def misuse_points_by_keyword() -> None:
    quorvelle.findClose(points=[Point(0, 0), Point(1, 1)])  # expect: mypy=call-arg pyright=reportCallIssue runtime=TypeError


def misuse_single_point() -> None:
    quorvelle.findClose(Point(0, 0))  # expect: mypy=arg-type pyright=reportArgumentType runtime=TypeError


def misuse_two_sequences() -> None:
    quorvelle.findClose([Point(0, 0)], [Point(1, 1)])  # expect: mypy=call-arg pyright=reportCallIssue runtime=TypeError


def misuse_frozen_dataclass() -> None:
    quorvelle.findClose([Frozen(0, 0), Frozen(1, 1)])  # expect: mypy=list-item pyright=reportArgumentType runtime=AttributeError


def misuse_named_tuple() -> None:
    quorvelle.findClose([Pair(0, 0), Pair(1, 1)])  # expect: mypy=list-item pyright=reportArgumentType runtime=AttributeError


def misuse_tuples() -> None:
    quorvelle.findClose([(0, 0), (1, 1)])  # expect: mypy=list-item pyright=reportArgumentType runtime=AttributeError


def misuse_dicts() -> None:
    quorvelle.findClose([{"x": 0, "y": 0, "closest": None}, {"x": 1, "y": 1, "closest": None}])  # expect: mypy=list-item pyright=reportArgumentType runtime=AttributeError
