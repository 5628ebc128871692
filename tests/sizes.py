"""The sizes of inputs that reach the fast path's paths, in this build.

A build for the sanitizer and leak runs divides the sizes at which the fast
path changes how it works (src/points/threads/sizes.hpp) by a power of two,
and says so in the symbol `quorvelle_size_divisor`; a release build has no
such symbol.  A test whose input must be large enough for a path gives its size
through `scaled`, as the build computes its own, so that the same test takes
the same path in either build: at full size in a release build, at a
fraction of it in a scaled one.
"""

import ctypes

import quorvelle


def _divisor():
    try:
        library = ctypes.CDLL(quorvelle.__file__)
        return ctypes.c_long.in_dll(library, "quorvelle_size_divisor").value
    except (OSError, ValueError):
        return 1


DIVISOR = _divisor()
SCALED = DIVISOR != 1


def scaled(size):
    """`size` points as this build counts them: divided by the divisor, at least 1."""
    return max(1, size // DIVISOR)


def scaled_interval(seconds):
    """A timer's interval for a test that waits for a signal inside a call
    on `scaled` points: shorter by the divisor, as the call is."""
    return seconds / DIVISOR
