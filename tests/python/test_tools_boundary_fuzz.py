"""The toolkit's native entries called the way careless and hostile callers
call them (tools_boundary_cases.py), with choices drawn by hypothesis, each
batch in a fresh interpreter so that a crash fails the test; and the faults
that fuzzing found, each as a plain case."""
import numpy as np
import pytest

import fuzz_support
from meshway_tools import find_paths
from support import EDGE, NODE

@pytest.mark.parametrize("batch", range(2))
def test_toolkit_calls_in_a_fresh_interpreter(batch, run_python):
    outcome, output = fuzz_support.run_batch(run_python, "tools_boundary_cases", batch)
    assert outcome == (0, ["batch done"]), output


NODES = np.array([((0, 0), 0, 1), ((1, 0), 1, 0)], NODE)
EDGES = np.array([(1, 1, (0, 0), (1, 1), 0)], EDGE)


@pytest.mark.parametrize("threads", [2**64 - 1, 2**64, 2**70, 10**30])
def test_a_thread_count_of_any_size_is_taken(threads):
    # More threads than 64 bits hold are as many as the batch ever runs on.
    want = find_paths(NODES, EDGES, [0, 1], [1, 1], [(0, 0), (1, 1)])
    got = find_paths(NODES, EDGES, [0, 1], [1, 1], [(0, 0), (1, 1)], threads=threads)
    assert got.points.tolist() == want.points.tolist() and got.offsets.tolist() == want.offsets.tolist()
