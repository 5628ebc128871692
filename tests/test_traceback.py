"""Traceback entries of the module's functions and the cline_in_traceback switch."""

import linecache
import re
import sys
import textwrap
import traceback

import pytest

import quorvelle
from conftest import SOURCE_FILE, Point, entries, run_python

GD = "quorvelle.getDistance"
FC = "quorvelle.findClose"
SHOWN_PATTERNS = {GD: r"quorvelle\.getDistance \(get_distance\.cpp:([0-9]+)\)",
                  FC: r"quorvelle\.findClose \((?:find_close\.cpp|fast_path\.cpp|attach\.cpp|attacher\.hpp):([0-9]+)\)"}
SHOWN = {function: re.compile(pattern) for function, pattern in SHOWN_PATTERNS.items()}


class Failure(Exception):
    pass


class Raising:
    """A point whose x raises the given exception."""

    y = 0

    def __init__(self, error):
        self.error = error

    @property
    def x(self):
        raise self.error


class Fixed:
    """A point that cannot take a `closest` attribute."""

    __slots__ = ("x", "y")

    def __init__(self, x, y):
        self.x, self.y = x, y


def fails(call):
    """The exception that `call` raises."""
    with pytest.raises(Exception) as excinfo:
        call()
    return excinfo.value


# One failure per place, with the entries (function, source line) it adds.
FAILURES = [
    pytest.param(lambda: quorvelle.getDistance(), [(GD, 4)], id="getDistance-binding"),
    pytest.param(lambda: quorvelle.getDistance(None, Point(0, 0)), [(GD, 5)], id="getDistance-p1.x"),
    pytest.param(lambda: quorvelle.getDistance(Point(0, 0), Point(0, "a")), [(GD, 5)],
                 id="getDistance-y-difference"),
    pytest.param(lambda: quorvelle.findClose(None), [(FC, 9)], id="findClose-len"),
    pytest.param(lambda: quorvelle.findClose([None, Fixed(0, 0)]), [(FC, 31)],
                 id="findClose-attach"),
    pytest.param(lambda: quorvelle.findClose([None, None]), [(FC, 18), (GD, 5)],
                 id="findClose-getDistance"),
]


@pytest.mark.parametrize("call, expected", FAILURES)
def test_entries(call, expected):
    assert entries(fails(call)) == [(name, SOURCE_FILE, line) for name, line in expected]


def test_entries_between_caller_and_called_code():
    error = Failure()
    with pytest.raises(Failure) as excinfo:
        quorvelle.findClose([None, Raising(error)])
    summary = traceback.extract_tb(excinfo.value.__traceback__)
    assert [(fs.name, fs.lineno) for fs in summary[1:3]] == [(FC, 18), (GD, 5)]
    assert [fs.name for fs in summary[3:]] == ["x"]


# The text of the entries' lines in quorvelle.qv.
SOURCE_TEXT = {18: "dte1 = getDistance(p1, p2)",
               5: "return pow(p1.x - p2.x, 2.0) + pow(p1.y - p2.y, 2.0)"}
# The traceback module takes each line's text from linecache, which asks the
# module's loader first; the extension loader has none.  Up to 3.13 linecache
# stops there; from 3.14 it goes on to search sys.path, where quorvelle.qv
# lies, from the second lookup of the file on (the first only notes it).
TEXT_FROM_SECOND_PRINT = sys.version_info >= (3, 14)


@pytest.mark.parametrize("flag, names", [
    pytest.param(False, (re.escape(FC), re.escape(GD)), id="plain"),
    pytest.param(True, (SHOWN_PATTERNS[FC], SHOWN_PATTERNS[GD]), id="implementation-lines"),
])
def test_printed_traceback(cline, flag, names):
    cline.cline_in_traceback = flag
    error = fails(lambda: quorvelle.findClose([None, Point(0, None)]))
    linecache.clearcache()
    for shows_text in (False, TEXT_FROM_SECOND_PRINT):
        text = "".join(traceback.format_exception(type(error), error, error.__traceback__))
        below = {line: r"    %s\n" % re.escape(source) if shows_text else ""
                 for line, source in SOURCE_TEXT.items()}
        found = re.search(r'  File "quorvelle\.qv", line 18, in %s\n%s'
                          r'  File "quorvelle\.qv", line 5, in %s\n%s'
                          % (names[0], below[18], names[1], below[5]), text)
        assert found, text
        assert text.endswith("TypeError: %s\n" % error)


# --- The switch ------------------------------------------------------------

@pytest.mark.parametrize("call, names", [
    ("quorvelle.getDistance(P())", [GD]),
    ("quorvelle.getDistance(P(), None)", [GD]),
    ("quorvelle.findClose(None)", [FC]),
    ("quorvelle.findClose([None, None])", [FC, GD]),
])
def test_switch_created_false_by_first_failure(call, names):
    proc = run_python("""
        import sys, traceback
        import quorvelle
        runtime = sys.modules["_quorvelle_runtime"]

        class P:
            x = y = 0

        quorvelle.getDistance(P(), P())
        quorvelle.findClose([P(), P(), P()])
        assert "cline_in_traceback" not in vars(runtime), vars(runtime)
        try:
            %s
        except Exception as e:
            tb = traceback.extract_tb(e.__traceback__)
        assert runtime.cline_in_traceback is False, vars(runtime)
        print(" ".join(fs.name for fs in tb if fs.filename == "quorvelle.qv"))
    """ % call)
    assert proc.stdout.split() == names


def test_switch_recreated_after_deletion(cline):
    del cline.cline_in_traceback
    fails(lambda: quorvelle.getDistance())
    assert cline.cline_in_traceback is False


class BadBool:
    """A flag whose truth test raises."""

    def __init__(self):
        self.calls = 0

    def __bool__(self):
        self.calls += 1
        raise Failure("truth")


@pytest.mark.parametrize("value, shown", [
    pytest.param(True, True, id="True"),
    pytest.param(1, True, id="1"),
    pytest.param("on", True, id="str"),
    pytest.param([0], True, id="non-empty-list"),
    pytest.param(False, False, id="False"),
    pytest.param(0, False, id="0"),
    pytest.param("", False, id="empty-str"),
    pytest.param(None, False, id="None"),
    pytest.param(BadBool(), False, id="truth-test-raises"),
])
def test_switch_value(cline, value, shown):
    cline.cline_in_traceback = value
    [(name, _, line)] = entries(fails(lambda: quorvelle.getDistance(None, None)))
    assert line == 5
    if shown:
        assert SHOWN[GD].fullmatch(name), name
    else:
        assert name == GD
    assert cline.cline_in_traceback is value


def entry_codes(error):
    """(name, line, code object) of each of the module's traceback entries."""
    found = []
    tb = error.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == SOURCE_FILE:
            found.append((code.co_name, tb.tb_lineno, code))
        tb = tb.tb_next
    return found


def test_switch_round_trip(cline):
    calls = [param.values[0] for param in FAILURES]

    def run(flag):
        cline.cline_in_traceback = flag
        return [entry_codes(fails(call)) for call in calls]

    plain, shown = run(False), run(True)
    shown_again, plain_again, shown_last = run(True), run(False), run(True)

    expected = [param.values[1] for param in FAILURES]
    assert [[(name, line) for name, line, _ in case] for case in plain] == expected
    lines_of = {}
    for case, want in zip(shown, expected):
        assert len(case) == len(want)
        for (name, line, _), (function, want_line) in zip(case, want):
            assert line == want_line
            impl_line = SHOWN[function].fullmatch(name)
            assert impl_line and int(impl_line.group(1)) > 0, name
            lines_of.setdefault(name, set()).add(line)
    # An implementation line names one place: never two source lines.
    assert all(len(lines) == 1 for lines in lines_of.values()), lines_of

    # Repeated failures reuse the cached code objects, names and lines.
    for later, first in [(shown_again, shown), (shown_last, shown), (plain_again, plain)]:
        for later_case, first_case in zip(later, first):
            assert [entry[:2] for entry in later_case] == [entry[:2] for entry in first_case]
            assert all(a[2] is b[2] for a, b in zip(later_case, first_case))


class Subtracting:
    """A coordinate whose subtraction raises the given exception."""

    def __init__(self, error):
        self.error = error

    def __sub__(self, other):
        raise self.error


class Sized:
    def __init__(self, error):
        self.error = error

    def __len__(self):
        raise self.error


@pytest.mark.parametrize("flag", [False, True], ids=["switch-off", "switch-on"])
@pytest.mark.parametrize("call", [
    pytest.param(lambda e: quorvelle.getDistance(Raising(e), Point(0, 0)), id="attribute"),
    pytest.param(lambda e: quorvelle.getDistance(Point(Subtracting(e), 0), Point(0, 0)),
                 id="subtraction"),
    pytest.param(lambda e: quorvelle.findClose(Sized(e)), id="findClose-len"),
    pytest.param(lambda e: quorvelle.findClose([None, Raising(e)]), id="findClose-getDistance"),
])
def test_caller_sees_the_raised_exception(cline, flag, call):
    cline.cline_in_traceback = flag
    error = Failure("raised", 7)
    with pytest.raises(Failure) as excinfo:
        call(error)
    assert excinfo.value is error
    assert error.args == ("raised", 7)
    assert error.__context__ is None and error.__cause__ is None
    assert entries(error)


@pytest.mark.parametrize("flag", [False, True], ids=["switch-off", "switch-on"])
def test_caller_sees_the_interpreters_exception(cline, flag):
    cline.cline_in_traceback = flag
    error = fails(lambda: quorvelle.getDistance(Point(0, 0), q=1))
    assert type(error) is TypeError
    assert error.args == ("getDistance() takes exactly 2 positional arguments (1 given)",)
    assert error.__context__ is None


@pytest.mark.parametrize("call, names", [
    pytest.param(lambda e: quorvelle.getDistance(Raising(e), Point(0, 0)), [GD], id="getDistance"),
    pytest.param(lambda e: quorvelle.findClose([None, Raising(e)]), [FC, GD], id="findClose"),
])
def test_raising_switch_counts_as_false(cline, call, names):
    flag = BadBool()
    cline.cline_in_traceback = flag
    error = Failure("point")
    with pytest.raises(Failure) as excinfo:
        call(error)
    assert excinfo.value is error and error.args == ("point",)
    assert error.__context__ is None
    assert [name for name, _, _ in entries(error)] == names
    assert flag.calls == len(names)


class Reentrant:
    """A true flag whose truth test makes getDistance fail once more."""

    def __init__(self):
        self.busy = False
        self.inner = None

    def __bool__(self):
        if not self.busy:
            self.busy = True
            try:
                self.inner = fails(lambda: quorvelle.getDistance())
            finally:
                self.busy = False
        return True


def test_failure_inside_switch_lookup_keeps_outer_failure(cline):
    [(reference, _, _)] = entries(fails(lambda: quorvelle.getDistance(None, None)))
    flag = Reentrant()
    cline.cline_in_traceback = flag
    error = Failure()
    with pytest.raises(Failure) as excinfo:
        quorvelle.getDistance(Raising(error), None)
    assert excinfo.value is error and error.__context__ is None
    assert entries(error) == [(reference, SOURCE_FILE, 5)]
    [(inner_name, _, inner_line)] = entries(flag.inner)
    assert type(flag.inner) is TypeError and inner_line == 4
    assert SHOWN[GD].fullmatch(inner_name) and inner_name != reference


# --- Damaged environment ---------------------------------------------------

REPORT = """
import gc, sys, traceback
import quorvelle
runtime = sys.modules["_quorvelle_runtime"]

def report():
    for call in (lambda: quorvelle.getDistance(None, None),
                 lambda: quorvelle.getDistance(),
                 lambda: quorvelle.findClose([None, None]),
                 lambda: quorvelle.findClose(None)):
        for _ in range(2):
            try:
                call()
            except Exception as e:
                names = [fs.name for fs in traceback.extract_tb(e.__traceback__)
                         if fs.filename == "quorvelle.qv"]
                print("|".join(["%s: %s" % (type(e).__name__, e)] + names))
"""

# What report() prints: each failure twice, with its entries.
REPORTED = [line for line in [
    ["AttributeError: 'NoneType' object has no attribute 'x'", GD],
    ["TypeError: getDistance() takes exactly 2 positional arguments (0 given)", GD],
    ["AttributeError: 'NoneType' object has no attribute 'x'", FC, GD],
    ["TypeError: object of type 'NoneType' has no len()", FC],
] for _ in range(2)]


def run_report(steps):
    """Runs `steps` after REPORT in a child; what report() printed, as lists.
    The child's debug allocator makes a use of a freed object crash."""
    proc = run_python(REPORT + textwrap.dedent(steps), "-X", "dev")
    return [line.split("|") for line in proc.stdout.splitlines()]


@pytest.mark.parametrize("flag", [None, True], ids=["switch-absent", "switch-on"])
def test_failure_after_runtime_module_is_dropped(flag):
    got = run_report("""
        if %r:
            runtime.cline_in_traceback = True
        del runtime, sys.modules["_quorvelle_runtime"]
        gc.collect()
        report()
    """ % flag)
    assert [[line[0]] + [name.split(" (")[0] for name in line[1:]] for line in got] == REPORTED
    for line in got:
        assert all(bool(SHOWN[name.split(" (")[0]].fullmatch(name)) is bool(flag)
                   for name in line[1:]), line


def test_failure_after_module_builtins_are_deleted():
    # Entries may then be missing; the exceptions must still arrive as raised,
    # and the entries come back with the builtins.
    got = run_report("""
        import builtins
        del quorvelle.__builtins__
        gc.collect()
        report()
        quorvelle.__builtins__ = builtins
        report()
    """)
    assert [line[0] for line in got] == [line[0] for line in REPORTED] * 2
    assert got[len(REPORTED):] == REPORTED
