"""Writes fuzz/corpus-boundary: for every variant the boundary generator
can choose (dtype, array placement, binding, hostile argument, hook, entry
point), the shortest of a few thousand seeded random inputs that decodes to
it, named after the variant.

    python tests/python/make_boundary_corpus.py [output directory]

Runs where atheris is importable (scripts/fuzz_boundary.sh --corpus); it
lives beside the generator (boundary_cases.py), which it imports with no
module path set.
"""
import sys

import fuzz_support
import boundary_cases

if __name__ == "__main__":
    fuzz_support.write_corpus(boundary_cases, sys.argv, "corpus-boundary", seed=20261218, attempts=40000)
