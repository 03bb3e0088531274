"""Every entry point called the way careless and hostile callers call it
(boundary_cases.py), with choices drawn by hypothesis. A call that crashes
the interpreter must fail the test, not end the suite: each batch runs in
a fresh interpreter."""
import pytest

import fuzz_support


@pytest.mark.parametrize("batch", range(4))
def test_boundary_calls_in_a_fresh_interpreter(batch, run_python):
    outcome, output = fuzz_support.run_batch(run_python, "boundary_cases", batch)
    assert outcome == (0, ["batch done"]), output
