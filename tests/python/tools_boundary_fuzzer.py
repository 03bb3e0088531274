"""Atheris target of the toolkit's native entries: find_paths, straight_path,
and the extension's own find_paths and pull_string, called the way a
careless or hostile caller calls them.

The fuzzer's bytes choose the call (tools_boundary_cases.py beside this
file decodes them and knows what each call must do); any outcome other than
the documented one, a borrow left in the shared table, or a crash is a
fault.

    python tests/python/tools_boundary_fuzzer.py [libFuzzer options] [corpus dirs]

scripts/fuzz_tools_boundary.sh runs it against the extensions built with
AddressSanitizer and UBSan.
"""
import sys

import atheris

import fuzz_support

with atheris.instrument_imports(include=["tools_boundary_cases", "boundary_cases", "meshway_tools"]):
    import tools_boundary_cases

if __name__ == "__main__":
    fuzz_support.fuzz(tools_boundary_cases, sys.argv)
