"""Writes fuzz/corpus-tools-boundary: for every variant the toolkit's generator
can choose (array placement, index kind, point form, binding, hook, entry
point), the shortest of a few thousand seeded random inputs that decodes to
it, named after the variant.

    python tests/python/make_tools_boundary_corpus.py [output directory]

Runs where atheris is importable (scripts/fuzz_boundary.sh --tools --corpus); it
lives beside the generator (tools_boundary_cases.py), which it imports with no
module path set.
"""
import os
import random
import re
import sys

import atheris

import tools_boundary_cases

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fuzz", "corpus-tools-boundary")


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.normpath(CORPUS)
    os.makedirs(out, exist_ok=True)
    rng = random.Random(20261230)
    best = {}
    for attempt in range(6000):
        data = bytes(rng.getrandbits(8) for _ in range(rng.randint(4, 48)))
        source = atheris.FuzzedDataProvider(data)
        call = tools_boundary_cases.make_call(tools_boundary_cases.Choices(source.ConsumeIntInRange))
        for label in call.labels:
            if label not in best or len(data) < len(best[label]):
                best[label] = data
    for old in os.listdir(out):
        os.unlink(os.path.join(out, old))
    for label, data in sorted(best.items()):
        name = re.sub(r"[^A-Za-z0-9_.+-]+", "_", label)
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    print(f"{len(best)} seed inputs in {out}")


if __name__ == "__main__":
    main()
