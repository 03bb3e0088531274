"""Atheris target of meshway's Python boundary: find_path, the constructors
of Point, Edge and Node, and every attribute setter, called the way a
careless or hostile caller calls them.

The fuzzer's bytes choose the call (boundary_cases.py beside this file
decodes them and knows what each call must do); any outcome other than the
documented one, a borrow left in the shared table, or a crash is a fault.

    python tests/python/boundary_fuzzer.py [libFuzzer options] [corpus dirs]
    python tests/python/boundary_fuzzer.py -max_total_time=60 fuzz/corpus-boundary

The oracle is the tests' own, so the fuzzer lives beside it: Python puts a
script's folder on the module path, and the oracle's helpers are found with
no path set. The corpora stay in fuzz/. scripts/fuzz_boundary.sh runs it
against the extension built with AddressSanitizer and UBSan.
"""
import sys

import atheris

import fuzz_support

with atheris.instrument_imports(include=["boundary_cases", "search_model"]):
    import boundary_cases

if __name__ == "__main__":
    fuzz_support.fuzz(boundary_cases, sys.argv)
