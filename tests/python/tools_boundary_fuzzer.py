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

with atheris.instrument_imports(include=["tools_boundary_cases", "boundary_cases", "meshway_tools"]):
    import tools_boundary_cases


def test_one_input(data):
    source = atheris.FuzzedDataProvider(data)
    call = tools_boundary_cases.make_call(tools_boundary_cases.Choices(source.ConsumeIntInRange))
    tools_boundary_cases.check(call)


def main():
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
