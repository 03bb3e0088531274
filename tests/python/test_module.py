"""The module object: its surface, that the process makes it once, and the
interpreters it builds for."""
import pathlib
import shutil
import subprocess
import sys
import sysconfig

import pytest

import meshway
from support import PYPY
NAMES = ["Point", "Node", "Edge", "find_path"]


def test_surface():
    assert meshway.__all__ == NAMES
    assert type(meshway.__all__) is list
    assert meshway.__name__ == "meshway"
    assert meshway.__doc__ == ""
    assert [type(getattr(meshway, name)).__name__ for name in NAMES] == ["type", "type", "type", "builtin_function_or_method"]


def test_find_path_function():
    function = meshway.find_path
    assert function.__name__ == "find_path"
    assert function.__module__ == "meshway"
    if PYPY:
        # PyPy's built-in functions have no __self__.
        assert not hasattr(function, "__self__")
    else:
        assert function.__self__ is meshway


def test_panic_exception_is_not_exposed():
    assert not hasattr(meshway, "PanicException")
    assert "PanicException" not in meshway.__all__
    exceptions = [value for value in vars(meshway).values() if isinstance(value, type) and issubclass(value, BaseException)]
    assert exceptions == []


REIMPORT = """
import sys
import meshway as first
first.added_in_between = 42
del sys.modules["meshway"]
import meshway as second
print(second is first, getattr(second, "added_in_between", None), second.__all__,
      second.Point is first.Point, second.find_path is first.find_path)
"""


def test_reimport_returns_the_same_module(run_python):
    done = run_python(REIMPORT)
    assert done.returncode == 0, done.stderr
    if PYPY:
        # PyPy does not call the export again: it makes a new module object
        # from a copy of the first one's dictionary, taken right after it
        # was made. The objects in it, __all__ included, are the same.
        expected = "False None ['Point', 'Node', 'Edge', 'find_path'] True True\n"
    else:
        expected = "True 42 ['Point', 'Node', 'Edge', 'find_path'] True True\n"
    assert done.stdout == expected


@pytest.mark.skipif(PYPY, reason="PyPy's ctypes cannot return a cpyext object as py_object")
def test_every_call_of_the_export_gives_the_module():
    import ctypes

    export = ctypes.PyDLL(meshway.__file__).PyInit_meshway
    export.restype = ctypes.py_object
    before = sys.getrefcount(meshway)
    assert export() is meshway
    assert export() is meshway
    assert sys.getrefcount(meshway) == before
    assert meshway.__all__ == NAMES


RACE = """
import sys
import threading

threads = 8
barrier = threading.Barrier(threads)
modules = []

def run():
    barrier.wait()
    import meshway
    modules.append(meshway)

workers = [threading.Thread(target=run) for _ in range(threads)]
for worker in workers:
    worker.start()
for worker in workers:
    worker.join()
first = modules[0]
print(len(modules), all(module is first for module in modules), first.__all__)
"""


def test_threads_importing_at_once(run_python):
    done = run_python(RACE, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "8 True ['Point', 'Node', 'Edge', 'find_path']\n"


EXPORT_RACE = """
import ctypes
import importlib.util
import sys
import threading

# Straight into the export, bypassing the import system's own lock, before
# anything has imported the module.
path = importlib.util.find_spec("meshway").origin
assert "meshway" not in sys.modules
export = ctypes.PyDLL(path).PyInit_meshway
export.restype = ctypes.py_object
threads = 8
barrier = threading.Barrier(threads)
modules = []

def run():
    barrier.wait()
    modules.append(export())

workers = [threading.Thread(target=run) for _ in range(threads)]
for worker in workers:
    worker.start()
for worker in workers:
    worker.join()
import meshway
print(len(modules), all(module is meshway for module in modules), meshway.__all__)
"""


@pytest.mark.skipif(PYPY, reason="PyPy's ctypes cannot return a cpyext object as py_object")
def test_threads_calling_the_export_at_once(run_python):
    done = run_python(EXPORT_RACE, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "8 True ['Point', 'Node', 'Edge', 'find_path']\n"


SOURCES = pathlib.Path(__file__).resolve().parents[2] / "src"
# The capability header, compiled as if for another PyPy (CPython's or
# PyPy's own headers underneath).
VERSION_PROBE = """\
#include <Python.h>
#undef PYPY_VERSION
#undef PYPY_VERSION_NUM
#define PYPY_VERSION "{version}"
#define PYPY_VERSION_NUM {number}
#include "boundary/interpreter.hpp"
static_assert(MESHWAY_NEEDS_OWN_TYPE_GUARDS == 1);
"""


@pytest.mark.slow
@pytest.mark.skipif(not SOURCES.is_dir() or shutil.which("g++") is None, reason="needs the sources and g++")
@pytest.mark.parametrize("version, number", [("7.3.10", "0x07030a00"), ("7.3.11", "0x07030b00"), ("7.3.17", "0x07031100")])
def test_build_refuses_a_pypy_older_than_the_oldest_tested(tmp_path, version, number):
    probe = tmp_path / "probe.cpp"
    probe.write_text(VERSION_PROBE.format(version=version, number=number))
    compiled = subprocess.run(
        ["g++", "-std=c++20", "-fsyntax-only", f"-I{SOURCES}", f"-I{sysconfig.get_paths()['include']}", str(probe)],
        capture_output=True, text=True)
    message = f"meshway needs PyPy 7.3.11 or newer, the oldest it is tested on; this is PyPy {version}"
    if version == "7.3.10":
        assert compiled.returncode != 0 and message in compiled.stderr, compiled.stderr
    else:
        assert (compiled.returncode, compiled.stderr) == (0, "")
