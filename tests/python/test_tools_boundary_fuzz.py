"""The toolkit's native entries called the way careless and hostile callers
call them (tools_boundary_cases.py), with choices drawn by hypothesis, each
batch in a fresh interpreter so that a crash fails the test; and the faults
that fuzzing found, each as a plain case."""
import numpy as np
import pytest

from meshway_tools import find_paths
from support import EDGE, NODE

BATCH = """
from hypothesis import HealthCheck, given, seed, settings
from hypothesis import strategies as st
import tools_boundary_cases as cases

@st.composite
def calls(draw):
    return cases.make_call(cases.Choices(lambda lo, hi: draw(st.integers(lo, hi))))

@seed({batch})
@settings(max_examples={examples}, deadline=None, database=None, derandomize=False,
          suppress_health_check=list(HealthCheck))
@given(call=calls())
def calls_behave(call):
    cases.check(call)

calls_behave()
print("batch done")
"""


@pytest.mark.parametrize("batch", range(2))
def test_toolkit_calls_in_a_fresh_interpreter(batch, run_python):
    done = run_python(BATCH.format(batch=batch, examples=150), timeout=600)
    assert (done.returncode, done.stdout.splitlines()[-1:]) == (0, ["batch done"]), \
        done.stdout[-4000:] + done.stderr[-4000:]


NODES = np.array([((0, 0), 0, 1), ((1, 0), 1, 0)], NODE)
EDGES = np.array([(1, 1, (0, 0), (1, 1), 0)], EDGE)


@pytest.mark.parametrize("threads", [2**64 - 1, 2**64, 2**70, 10**30])
def test_a_thread_count_of_any_size_is_taken(threads):
    # More threads than 64 bits hold are as many as the batch ever runs on.
    want = find_paths(NODES, EDGES, [0, 1], [1, 1], [(0, 0), (1, 1)])
    got = find_paths(NODES, EDGES, [0, 1], [1, 1], [(0, 0), (1, 1)], threads=threads)
    assert got.points.tolist() == want.points.tolist() and got.offsets.tolist() == want.offsets.tolist()
