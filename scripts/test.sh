#!/usr/bin/env bash
# Runs every test of the project: the C++ core tests, the Python suite under
# CPython (NumPy 2.x) and PyPy (NumPy 1.x), the suite again with the extension
# built with sanitizers, and short fuzzing runs of the search core and of the
# Python boundary.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
status=0

echo "== C++ core tests"
ensure_debian_packages doctest-dev ninja-build cmake g++ || true
cmake -S . -B build/core-tests -G Ninja -DMESHWAY_MODULE=OFF -DMESHWAY_TESTS=ON >/dev/null
cmake --build build/core-tests >/dev/null
(cd build/core-tests && ctest --output-on-failure) || status=1

PY_TEST_DEPS=(pytest hypothesis)

echo "== Python tests on CPython"
make_venv .venv-cpython python3 "numpy>=2" "${PY_TEST_DEPS[@]}" mypy matplotlib
.venv-cpython/bin/python -m pytest -q || status=1

echo "== Python tests on PyPy"
if command -v pypy3 >/dev/null || ensure_debian_packages pypy3 pypy3-dev pypy3-venv; then
  make_venv .venv-pypy pypy3 "numpy<2" "${PY_TEST_DEPS[@]}"
  .venv-pypy/bin/python -m pytest -q || status=1
else
  echo "PyPy is not installed and cannot be installed here (needs root): PyPy tests skipped"
fi

echo "== Leak check on CPython's debug build"
if command -v python3.11-dbg >/dev/null || ensure_debian_packages python3.11-dbg; then
  # Debian's python3.11d headers reach the release pyconfig.h: define Py_DEBUG
  # so that the module's own reference counting enters the interpreter's total.
  CMAKE_ARGS=-DCMAKE_CXX_FLAGS=-DPy_DEBUG make_venv .venv-debug python3.11-dbg "numpy>=2" "${PY_TEST_DEPS[@]}"
  .venv-debug/bin/python -m pytest -q tests/python/test_leaks.py || status=1
else
  echo "python3.11-dbg is not installed and cannot be installed here (needs root): debug-build leak check skipped"
fi

echo "== Sanitizers: ASan + UBSan suite, valgrind memcheck subset (CPython)"
if ensure_debian_packages valgrind; then
  bash scripts/sanitize.sh || status=1
else
  echo "valgrind is not installed and cannot be installed here (needs root): sanitizer runs skipped"
fi

echo "== Fuzzing the search core (short run)"
if ensure_debian_packages clang-16 libclang-rt-16-dev; then
  bash scripts/fuzz.sh || status=1
else
  echo "clang 16 is not installed and cannot be installed here (needs root): fuzzing skipped"
fi

echo "== Fuzzing the Python boundary (short run)"
if ensure_debian_packages clang-16 libclang-rt-16-dev; then
  bash scripts/fuzz_boundary.sh || status=1
else
  echo "clang 16 is not installed and cannot be installed here (needs root): boundary fuzzing skipped"
fi

exit $status
