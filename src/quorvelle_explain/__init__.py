"""Which way a quorvelle.findClose call takes, and why.

findClose serves a call on its fast path (the walk in C++, on worker
threads) when it can show, before walking, that the result depends only on
the coordinates; otherwise the general walk calls getDistance and ``!=`` in
Python for every pair of points, with the same results, and its time grows
with the square of the number of points.  This module tells which one a call
takes and, for the general walk, what made the fast path decline::

    >>> import quorvelle_explain
    >>> print(quorvelle_explain.explain(points))        # before a call
    >>> quorvelle.findClose(points)
    >>> print(quorvelle_explain.last_call())            # after it

Neither changes anything on the points or runs their Python code.
"""

from __future__ import annotations

import importlib.machinery
import importlib.util
from typing import Any, Optional

import quorvelle

__all__ = ["Path", "explain", "last_call"]


def _load_core() -> Any:
    # The core is a second module in quorvelle's own shared object, so that
    # it reads the notes that quorvelle's findClose takes.
    name = "quorvelle_explain._quorvelle_explain"
    origin = quorvelle.__file__
    loader = importlib.machinery.ExtensionFileLoader(name, origin)
    spec = importlib.util.spec_from_loader(name, loader, origin=origin)
    assert spec is not None
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


_core = _load_core()

_FAST_ATTRIBUTES = "plain attributes or __slots__"

# What each reason means, and what to do about it.  Fields: {cls} the point
# class, {attr} the attribute or field, {vt} the value's type, {at} "the
# point at index N", {seq} the argument's type.
_TEXTS = {
    "sequence-type": (
        "findClose got a {cls}, not an exact list or tuple.",
        "Pass list(points).",
    ),
    "get-distance": (
        "quorvelle.getDistance is bound to another object, which findClose "
        "calls for every pair of points.",
        "Restore quorvelle.getDistance.",
    ),
    "depth": (
        "the call runs too close to the recursion limit for the calls that "
        "the general walk makes.",
        "Call findClose from a shallower frame, or raise sys.setrecursionlimit().",
    ),
    "size": ("the sequence holds 2**31 points or more.", "Split the call."),
    "getattr": (
        "{cls} defines __getattribute__ or __getattr__: Python code runs to "
        "read x and y.",
        "Remove it, or copy the points into a plain class.",
    ),
    "setattr": (
        "{cls} defines __setattr__ or __delattr__: Python code runs to set "
        "closest.",
        "Remove it, or copy the points into a plain class.",
    ),
    "truth": (
        "{cls} defines __bool__ or __len__: Python code runs to test a point.",
        "Remove it, or copy the points into a plain class.",
    ),
    "mro": (
        "{cls}'s metaclass defines mro().",
        "Use a class with an ordinary metaclass.",
    ),
    "class-keys": (
        "a class dictionary along {cls}'s MRO holds a key that is not an exact str.",
        "Set class attributes with ordinary names.",
    ),
    "class-eq": (
        "{cls} compares with an __eq__ of its own (or a generated one that "
        "it inherits or that was assigned later): findClose runs it for "
        "every pair.",
        "Use the default comparison: @dataclass(eq=False), @attr.s(eq=False), "
        "or no __eq__.",
    ),
    "descriptor": (
        "{cls}.{attr} is a property or another descriptor: Python code runs "
        "to read it.",
        "Keep {attr} as a plain attribute or in __slots__.",
    ),
    "dict-place": (
        "{cls} keeps its instance dictionary after variable-size data (it "
        "subclasses int, tuple, bytes or the like).",
        "Use a class of its own for the points.",
    ),
    "instance-keys": (
        "the __dict__ of {at} ({cls}) holds a key that is not an exact str.",
        "Set attributes with ordinary names.",
    ),
    "missing": (
        "{at} ({cls}) has no attribute {attr}; the general walk raises "
        "AttributeError for it.",
        "Give every point x and y (and every compared field).",
    ),
    "value-type": (
        "{cls}.{attr} of {at} is {a_vt}; the fast path reads float, int and "
        "bool coordinates (and numpy.float64) only.",
        "Convert the coordinates to float.",
    ),
    "wide-int": (
        "{cls}.{attr} of {at} is an int of 2**126 or more in magnitude.",
        "Convert the coordinates to float, or scale them.",
    ),
    "numpy-mix": (
        "numpy.float64 values meet infinities, NaN or ints that numpy would "
        "not convert exactly{field}.",
        "Convert the values with float() or .tolist().",
    ),
    "old-closest": (
        "{cls}.closest of {at} is {a_vt}; the fast path replaces only "
        "lists and None.",
        "Set closest to None before the call.",
    ),
    "old-lists": (
        "the old closest lists hold objects whose release could run Python "
        "code (or far more than five items).",
        "Set closest to None before the call.",
    ),
    "namespace-values": (
        "the SimpleNamespace points hold values other than plain numbers, "
        "strings and None, or two of them are equal: `!=` between them "
        "could run code or be false.",
        "Use a class with the default comparison.",
    ),
    "mixed-classes": (
        "points of several classes with generated comparisons are mixed; "
        "{at} is a {cls}.",
        "Use one class, or eq=False.",
    ),
    "instance-eq": (
        "the __dict__ of {at} ({cls}) holds '__eq__', which attrs' __ne__ "
        "looks up on the point.",
        "Remove it.",
    ),
    "field-value": (
        "{cls}.{attr} of {at} is {a_vt}, and the generated __eq__ "
        "compares it for every pair: that comparison may run Python code.",
        "Use eq=False on the class, or leave the field out of comparisons "
        "(field(compare=False), attr.ib(eq=False)).",
    ),
    "equal-points": (
        "many points of {cls} are equal in every compared field, in ways "
        "the fast path does not follow.",
        "Use eq=False on the class.",
    ),
    "trace": (
        "a trace or profile function or a sys.monitoring tool is active, and "
        "comparing {cls} points runs Python code that it would see.",
        "Run without the tracer (coverage, a debugger, a profiler), or use "
        "eq=False on the class.",
    ),
    "class-changed": (
        "the class {cls} changed during the call.",
        "Leave the class alone while findClose runs.",
    ),
    "changed": (
        "the sequence changed length during the call (another thread or a "
        "signal handler).",
        "Leave the sequence alone while findClose runs.",
    ),
}


def _with_article(name: str) -> str:
    return ("an " if name[:1].lower() in "aeiou" else "a ") + name


class Path:
    """The way a findClose call takes.

    ``fast``: whether the fast path serves it.  ``reason``: a short key for
    why it does not (``""`` when it does), e.g. ``"value-type"``.
    ``message``: the reason in words, naming the class, attribute, value
    type and index met, and the fix; ``str(path)`` is the message.
    ``point_class``, ``attribute``, ``value_type``, ``index``: what the
    fast path met where it declined, or None.
    """

    __slots__ = ("fast", "reason", "point_class", "attribute", "value_type", "index", "message")

    fast: bool
    reason: str
    point_class: Optional[str]
    attribute: Optional[str]
    value_type: Optional[str]
    index: Optional[int]
    message: str

    def __init__(
        self,
        fast: bool,
        reason: str,
        point_class: Optional[str] = None,
        attribute: Optional[str] = None,
        value_type: Optional[str] = None,
        index: Optional[int] = None,
    ) -> None:
        self.fast = fast
        self.reason = reason
        self.point_class = point_class
        self.attribute = attribute
        self.value_type = value_type
        self.index = index
        self.message = self._words()

    def _words(self) -> str:
        if self.fast:
            return "fast path"
        text = _TEXTS.get(self.reason)
        if text is None:
            return "general walk (no reason was recorded)"
        what, fix = text
        fields = {
            "cls": self.point_class or "the point class",
            "attr": self.attribute or "an attribute",
            "vt": self.value_type or "value of another type",
            "a_vt": _with_article(self.value_type or "value of another type"),
            "at": "the point at index %d" % self.index if self.index is not None else "a point",
            "field": " in field %s" % self.attribute if self.attribute else "",
        }
        return "general walk: %s %s" % (what.format(**fields), fix.format(**fields))

    def __str__(self) -> str:
        return self.message

    def __repr__(self) -> str:
        return "<quorvelle_explain.Path %s>" % self.message

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Path):
            return NotImplemented
        return all(getattr(self, k) == getattr(other, k) for k in self.__slots__)

    __hash__ = None  # type: ignore[assignment]


def explain(points: Any) -> Path:
    """The way ``quorvelle.findClose(points)`` would take if called now.

    Reads the points as the fast path's own read does: no Python code of the
    points runs, and nothing on them changes.  What only a call meets (code
    that changes the points while it runs) shows in last_call().
    """
    return Path(*_core.explain(points))


def last_call() -> Optional[Path]:
    """The way the last findClose call on this thread took, or None before any."""
    described = _core.last_call()
    return None if described is None else Path(*described)
