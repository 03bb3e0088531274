"""What the boundary fuzzers share, for either oracle module
(boundary_cases, tools_boundary_cases): the atheris entry, the seed corpus
writer and the pytest batch run in a fresh interpreter. The oracle module
decodes choices into a call (make_call, Choices) and checks it (check).

atheris is imported where it is used: the pytest batches run without it.
"""
import os
import random
import re

FUZZ_DIR = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fuzz"))


def call_from_bytes(cases, data):
    import atheris

    source = atheris.FuzzedDataProvider(data)
    return cases.make_call(cases.Choices(source.ConsumeIntInRange))


def fuzz(cases, argv):
    """Runs libFuzzer (options and corpus folders in argv) on cases' oracle."""
    import atheris

    atheris.Setup(argv, lambda data: cases.check(call_from_bytes(cases, data)))
    atheris.Fuzz()


def write_corpus(cases, argv, corpus, seed, attempts):
    """Writes, for every variant cases can choose, the shortest of `attempts`
    seeded random inputs that decodes to it, named after the variant, into
    argv[1] or else fuzz/<corpus>."""
    out = argv[1] if len(argv) > 1 else os.path.join(FUZZ_DIR, corpus)
    os.makedirs(out, exist_ok=True)
    rng = random.Random(seed)
    best = {}
    for attempt in range(attempts):
        data = bytes(rng.getrandbits(8) for _ in range(rng.randint(4, 48)))
        for label in call_from_bytes(cases, data).labels:
            if label not in best or len(data) < len(best[label]):
                best[label] = data
    for old in os.listdir(out):
        os.unlink(os.path.join(out, old))
    for label, data in sorted(best.items()):
        name = re.sub(r"[^A-Za-z0-9_.+-]+", "_", label)
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    print(f"{len(best)} seed inputs in {out}")


# Choices drawn by hypothesis instead of libFuzzer, in a fresh interpreter,
# so that a call that crashes it fails one test instead of ending the suite.
BATCH = """
from hypothesis import HealthCheck, given, seed, settings
from hypothesis import strategies as st
import {cases} as cases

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


def run_batch(run_python, cases, batch, examples=150):
    """Runs `examples` calls of the module named `cases`, seeded by `batch`;
    gives (return code, last line) and the tail of the output."""
    done = run_python(BATCH.format(cases=cases, batch=batch, examples=examples), timeout=600)
    return (done.returncode, done.stdout.splitlines()[-1:]), done.stdout[-4000:] + done.stderr[-4000:]
