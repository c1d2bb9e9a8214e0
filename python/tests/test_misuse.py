"""No Python-level use of what the package returns frees storage an array still uses: the cases
that once crashed, each in a child process with faulthandler on, and seeded random sequences of
calls, copies, pickles, dunder calls and deletions (api_fuzz.py) with a fixed number of steps."""
import os
import subprocess
import sys

import pytest

from support import work_folder
from tga_test_support import pillow

HERE = os.path.dirname(os.path.abspath(__file__))

# Each case loads `a` (a picture past the size the library maps, so that a use after release
# faults at once) and `small` (kept in the heap, where released memory is soon reused), keeps
# what the arrays must still hold, runs its lines and then checks every array named in
# `check`. A crash, a changed pixel or an exception other than those the case expects fails it.
PRELUDE = r"""
import copy, gc, pickle, threading
import numpy as np
import tgafilter
rng = np.random.default_rng(3)
source = rng.integers(0, 256, (700, 600, 3), dtype=np.uint8)
a = tgafilter.loads(tgafilter.dumps(source))
small = tgafilter.loads(tgafilter.dumps(source[:5, :7]))
expected = {"a": source, "small": source[:5, :7]}
def churn():
    # Storage released too early is unmapped, or reused by these.
    return [tgafilter.loads(tgafilter.dumps(np.full((700, 600, 3), 9, np.uint8))) for _ in range(3)] + \
           [np.full((5, 7, 3), 1, np.uint8) for _ in range(50)]
"""

CHECK = r"""
gc.collect()
junk = churn()
for name, want in checks.items():
    assert np.array_equal(want[0], want[1]), name + " changed"
print("intact")
"""

CASES = [
    # The two of the issue: a copy of the base, dropped, released the storage of `a`; so did
    # calling the base's __del__.
    dict(name="copy-of-base-dropped", code="c = copy.copy(a.base); del c",
         checks="{'a': (a, expected['a'])}"),
    dict(name="base-del-called", code="getattr(a.base, '__del__', lambda: None)()",
         checks="{'a': (a, expected['a'])}"),
    # Found by the random sequences on the earlier storage: a base built again from a base, and
    # copies of the base that outlive the array.
    dict(name="base-built-from-base", code="again = type(a.base)(a.base); del again",
         checks="{'a': (a, expected['a'])}", raises=("TypeError",)),
    dict(name="copy-of-base-outlives-array", code="c = copy.copy(a.base); del a; b = np.asarray(c)",
         checks="{'b': (b, expected['a'])}"),
    dict(name="small-copy-of-base-dropped", code="c = copy.copy(small.base); del c",
         checks="{'small': (small, expected['small'])}"),
    dict(name="base-pickled", code="pickle.dumps(a.base)", checks="{'a': (a, expected['a'])}",
         raises=("TypeError",)),
    dict(name="base-deep-copied", code="copy.deepcopy(a.base)", checks="{'a': (a, expected['a'])}",
         raises=("TypeError",)),
    dict(name="base-reduced-and-rebuilt", code="f, args = a.base.__reduce_ex__(2)[:2]; b = np.asarray(f(*args)); del a",
         checks="{'b': (b, expected['a'])}"),
    dict(name="base-attributes-deleted",
         code="for n in dir(a.base):\n    try: delattr(a.base, n)\n    except (AttributeError, TypeError): pass",
         checks="{'a': (a, expected['a'])}"),
    dict(name="base-re-initialised", code="a.base.__init__(); a.base.__init__((None, (1, 1, 1), (1, 1, 1), 0))",
         checks="{'a': (a, expected['a'])}", raises=("TypeError",)),
    dict(name="view-outlives-array", code="b = a[100:200, ::3]; want = expected['a'][100:200, ::3]; del a",
         checks="{'b': (b, want)}"),
    dict(name="array-pickled-copied-after-source-went",
         code="p = pickle.dumps(a[::2]); c = copy.copy(a); d = copy.deepcopy(a); del a",
         checks="{'p': (pickle.loads(p), expected['a'][::2]), 'c': (c, expected['a']), 'd': (d, expected['a'])}"),
    dict(name="released-on-another-thread",
         code="views = [a[i:] for i in range(4)]; del a\n"
              "t = threading.Thread(target=lambda: views.clear()); keep = views[3]; t.start(); t.join()",
         checks="{'keep': (keep, expected['a'][3:])}"),
    # Arrays still alive when the interpreter exits are released after the module has gone, or
    # left to the exit; neither may fault or complain (the check runs first here).
    dict(name="alive-at-exit", code="import tgafilter._arrays\nglobal_keep = [a, a.base, small[1:]]",
         checks="{'a': (a, expected['a'])}"),
]


def run_child(code):
    return subprocess.run([sys.executable, "-X", "faulthandler", "-c", code], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=300, cwd=work_folder("misuse"))


@pytest.mark.parametrize("case", CASES, ids=[c["name"] for c in CASES])
def test_storage_outlives_every_use(case):
    raises = case.get("raises", ())
    body = case["code"]
    if raises:
        body = "try:\n" + "".join("    " + line + "\n" for line in body.splitlines()) + \
               "except (%s) as error:\n    print('raised', type(error).__name__)\n" % ", ".join(raises)
    code = PRELUDE + body + "\nchecks = " + case["checks"] + "\n" + CHECK
    result = run_child(code)
    out, err = result.stdout.decode(), result.stderr.decode()
    assert result.returncode == 0, "exit %d\n%s\n%s" % (result.returncode, out, err[-3000:])
    assert out.splitlines()[-1] == "intact", out
    # Nothing said while releasing, at exit or before ("Exception ignored in ...").
    assert err == "", err


def fuzz(seed, steps, *options):
    result = subprocess.run([sys.executable, "-X", "faulthandler", os.path.join(HERE, "api_fuzz.py"), str(seed),
                             str(steps)] + list(options), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            timeout=600, cwd=work_folder("misuse"))
    log = result.stdout.decode(errors="replace")
    assert result.returncode == 0, "seed %d: exit %d; the end of its log:\n%s" % (
        seed, result.returncode, "\n".join(log.splitlines()[-60:]))
    assert log.splitlines()[-1].startswith("done: %d steps" % steps), log[-2000:]


@pytest.mark.parametrize("seed", range(1, 9))
def test_random_use_of_the_api(seed):
    fuzz(seed, 800)


@pytest.mark.parametrize("seed", range(101, 105))
def test_random_use_with_the_pillow_plugin(seed):
    pillow()
    fuzz(seed, 800, "--pillow")
