"""Python code that runs inside a call of findClose while it walks without
the interpreter lock: the signal handlers and collections its polls run may
call findClose again or fork, and the interpreter may exit under it.  Each
call still ends with its own results.

Every case runs in a child interpreter whose watchdog prints the stacks and
ends it when it hangs.
"""

import textwrap

import pytest

from conftest import run_python

pytestmark = pytest.mark.refleak_once

# Points on a line, many enough for the walk to run without the lock and to
# poll a few times: falling floats and, at the end, one int beyond 2**53
# that no key of the index holds beside them, so that every row is offered
# every candidate.  `expected` holds the lists of a call left alone.
PRELUDE = """
import faulthandler, os, signal, sys, threading, time
import quorvelle

faulthandler.dump_traceback_later(120, exit=True)

class P:
    __slots__ = ("x", "y", "closest")
    def __init__(self, x, y):
        self.x, self.y = x, y

def line(n):
    points = [P(float(n - i), 0.0) for i in range(n)]
    points[-1].x = 2 ** 60
    return points

big = line(20_000)
quorvelle.findClose(big)
expected = [list(p.closest) for p in big[1:]]
for p in big[1:]:
    del p.closest

in_call = False
def outer_call_right():
    global in_call
    in_call = True
    quorvelle.findClose(big)
    in_call = False
    return [p.closest for p in big[1:]] == expected

def every_millisecond(handler):
    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
"""


def child(body, **kwargs):
    return run_python(PRELUDE + textwrap.dedent(body), **kwargs)


def test_nested_call_gets_its_own_results():
    """A findClose started by a signal handler that a poll of another call
    runs ends with its own lists; the outer call then goes on and gets its
    own."""
    proc = child("""
small = [P(0, 0), P(1, 0), P(5, 0)]
nested_results = []
def nested():
    quorvelle.findClose(small)
    nested_results.append(
        small[1].closest == [None, small[2], None, None, None]
        and small[2].closest == [None, small[1], None, None, None])
every_millisecond(lambda signum, frame: nested())
outer = [outer_call_right() for _ in range(5)]
signal.setitimer(signal.ITIMER_REAL, 0)
print(outer, len(nested_results) > 0, all(nested_results))
""")
    assert proc.stdout.split("\n")[0] == "[True, True, True, True, True] True True"


@pytest.mark.parametrize("delay", [0.05, 0.3, 0.6])
def test_interpreter_exits_while_a_daemon_thread_walks(delay):
    """The main thread exits while a daemon thread is inside findClose (in
    the walk, its polls or the snapshot and attachment around it): the
    process ends cleanly."""
    proc = child("""
big = line(40_000)
def loop():
    while True:
        quorvelle.findClose(big)
threading.Thread(target=loop, daemon=True).start()
time.sleep(%r)
print("exiting")
""" % delay)
    assert proc.stdout == "exiting\n"
    assert proc.stderr == ""


def test_interpreter_exits_while_code_runs_in_the_snapshot_read():
    """The main thread exits while a daemon thread runs Python code that
    reading the points started: reading an int too wide for the walk raises
    inside (the error is cleared), and the exception's allocation starts a
    collection up to 3.11, whose callback lets the lock go.  The process
    ends cleanly."""
    proc = child("""
import gc
points = [P(0.0, 0.0), P(2 ** 200, 0.0), P(1.0, 0.0)]
gc.set_threshold(1)
gc.callbacks.append(lambda phase, info: time.sleep(0))
def loop():
    while True:
        quorvelle.findClose(points)
threading.Thread(target=loop, daemon=True).start()
time.sleep(0.2)
print("exiting")
""")
    assert proc.stdout == "exiting\n"
    assert proc.stderr == ""


def test_child_forked_while_the_snapshot_is_read():
    """A signal handler that forks at the first look of the read (looks
    come after 5 ms of reading; 300,000 points take longer than that, and
    the identity table's parts have not run yet) leaves a child that
    finishes the call, with the results of a call left alone."""
    proc = child("""
import random
rnd = random.Random(5)
many = [P(rnd.random(), rnd.random()) for _ in range(300_000)]
quorvelle.findClose(many)
want = [list(p.closest) for p in many[1:]]
for p in many[1:]:
    del p.closest
pids = []
in_many = forked = False
def handler(signum, frame):
    # Set before the fork: the parent's warning about forking with threads
    # runs Python code, and with it this handler again.
    global forked
    if in_many and not forked:
        forked = True
        pids.append(os.fork())
every_millisecond(handler)
in_many = True
quorvelle.findClose(many)
in_many = False
signal.setitimer(signal.ITIMER_REAL, 0)
right = [p.closest for p in many[1:]] == want
if pids == [0]:
    os._exit(0 if right else 3)
for _ in range(1200):
    done, status = os.waitpid(pids[0], os.WNOHANG)
    if done:
        print("child", os.WEXITSTATUS(status) if os.WIFEXITED(status) else "killed")
        break
    time.sleep(0.05)
else:
    os.kill(pids[0], signal.SIGKILL)
    os.waitpid(pids[0], 0)
    print("child hangs")
print("parent", right)
""")
    assert proc.stdout == "child 0\nparent True\n"


@pytest.mark.parametrize("fork_at", [1, 3, 8], ids=lambda k: "poll-%d" % k)
def test_child_forked_inside_a_call_finishes_it(fork_at):
    """A signal handler that a poll runs forks: the child finishes the call
    without the parent's workers, with the parent's results."""
    proc = child("""
polls = []
busy = False
def handler(signum, frame):
    # A signal due while the handler runs may start it again inside itself
    # (after a call returns): that run leaves the count to this one.
    global busy
    if busy or not in_call:
        return
    busy = True
    polls.append(None)
    if len(polls) == %d:
        polls.append(os.fork())
    busy = False
every_millisecond(handler)
right = outer_call_right()
signal.setitimer(signal.ITIMER_REAL, 0)
if 0 in polls:
    os._exit(0 if right else 3)
# The child has no watchdog thread: it is waited for here.
forked = [pid for pid in polls if pid]
for pid in forked:
    for _ in range(1200):
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            print("child", os.WEXITSTATUS(status) if os.WIFEXITED(status) else "killed")
            break
        time.sleep(0.05)
    else:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        print("child hangs")
print("parent", right, len(forked))
""" % fork_at)
    assert proc.stdout == "child 0\nparent True 1\n"
