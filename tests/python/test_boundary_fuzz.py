"""Every entry point called the way careless and hostile callers call it
(boundary_cases.py), with choices drawn by hypothesis. A call that crashes
the interpreter must fail the test, not end the suite: each batch runs in
a fresh interpreter."""
import pytest

BATCH = """
import sys
from hypothesis import HealthCheck, given, seed, settings
from hypothesis import strategies as st
import boundary_cases

@st.composite
def boundary_calls(draw):
    return boundary_cases.make_call(boundary_cases.Choices(lambda lo, hi: draw(st.integers(lo, hi))))

@seed({batch})
@settings(max_examples={examples}, deadline=None, database=None, derandomize=False,
          suppress_health_check=list(HealthCheck))
@given(call=boundary_calls())
def calls_behave(call):
    boundary_cases.check(call)

calls_behave()
print("batch done")
"""


@pytest.mark.parametrize("batch", range(4))
def test_boundary_calls_in_a_fresh_interpreter(batch, run_python):
    done = run_python(BATCH.format(batch=batch, examples=150), timeout=600)
    assert (done.returncode, done.stdout.splitlines()[-1:]) == (0, ["batch done"]), \
        done.stdout[-4000:] + done.stderr[-4000:]
