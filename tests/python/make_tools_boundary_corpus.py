"""Writes fuzz/corpus-tools-boundary: for every variant the toolkit's generator
can choose (array placement, index kind, point form, binding, hook, entry
point), the shortest of a few thousand seeded random inputs that decodes to
it, named after the variant.

    python tests/python/make_tools_boundary_corpus.py [output directory]

Runs where atheris is importable (scripts/fuzz_boundary.sh --tools --corpus); it
lives beside the generator (tools_boundary_cases.py), which it imports with no
module path set.
"""
import sys

import fuzz_support
import tools_boundary_cases

if __name__ == "__main__":
    fuzz_support.write_corpus(tools_boundary_cases, sys.argv, "corpus-tools-boundary", seed=20261230, attempts=6000)
