#!/usr/bin/env bash
# Runs every test of the project: the C++ core tests, the Python suite under
# CPython (NumPy 2.x) and PyPy (NumPy 1.x), the suite again with the extension
# built with sanitizers, and short fuzzing runs of the search core, of the
# Python boundary and of the toolkit's core and native entries.
#
#   scripts/test.sh           everything (make test)
#   scripts/test.sh --check   the C++ core tests and the CPython suite's tests
#                             not marked slow, rebuilding only what changed
#                             (make check)
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
status=0
check_only=0
case "${1:-}" in
  --check) check_only=1 ;;
  "") ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

echo "== C++ core tests"
ensure_debian_packages "${DEBIAN_CORE_TESTS[@]}" "${DEBIAN_BUILD[@]}" || true
cmake -S . -B build/core-tests -G Ninja -DMESHWAY_MODULE=OFF -DMESHWAY_TESTS=ON >/dev/null
cmake --build build/core-tests >/dev/null
(cd build/core-tests && ctest --output-on-failure) || status=1

# The test extra: runner, property tests, and what the level tests read and
# bake levels with, and the pictures' package. CPython adds the type checks
# and Dask.
mapfile -t PY_TEST_DEPS < <(extra_requirements test)
mapfile -t PLOT_DEPS < <(extra_requirements plot)
mapfile -t DASK_DEPS < <(extra_requirements dask)

echo "== Python tests on CPython"
if [ $check_only = 1 ]; then
  # The quick loop: the tests not marked slow (pyproject.toml), spread over
  # the cores it may use. The type checks, the pictures and Dask's run are
  # all slow ones, so their packages wait for make test.
  make_venv .venv-cpython python3 "numpy>=2" "${PY_TEST_DEPS[@]}"
  .venv-cpython/bin/python -m pytest -q "${PYTEST_JOBS[@]}" -m "not slow" || status=1
  exit $status
fi
make_venv .venv-cpython python3 "numpy>=2" "${PY_TEST_DEPS[@]}" mypy "${PLOT_DEPS[@]}" "${DASK_DEPS[@]}"
.venv-cpython/bin/python -m pytest -q "${PYTEST_JOBS[@]}" || status=1

echo "== Python tests on PyPy"
if command -v pypy3 >/dev/null || ensure_debian_packages "${DEBIAN_PYPY[@]}"; then
  make_venv .venv-pypy pypy3 "numpy<2" "${PY_TEST_DEPS[@]}" "${PLOT_DEPS[@]}"
  echo "note: no mypy or Dask on PyPy (mypy's compiled build does not load there," \
    "dask.distributed needs gc.callbacks): their tests skip"
  .venv-pypy/bin/python -m pytest -q "${PYTEST_JOBS[@]}" || status=1
else
  echo "PyPy is not installed and cannot be installed here (needs root): PyPy tests skipped"
fi

echo "== Hostile uses of the record classes on PyPy under valgrind (JIT off)"
if [ -x .venv-pypy/bin/python ] && ensure_debian_packages valgrind; then
  # One process runs the whole table, so memcheck watches every case.
  rm -rf build/valgrind-pypy && mkdir -p build/valgrind-pypy
  if ! valgrind --tool=memcheck --error-exitcode=1 --num-callers=40 \
       --log-file=build/valgrind-pypy/memcheck.%p \
       .venv-pypy/bin/python --jit off tests/python/test_hostile_types.py; then
    cat build/valgrind-pypy/memcheck.*
    status=1
  fi
else
  echo "PyPy or valgrind is missing: the hostile table under valgrind is skipped"
fi
echo "== Wheels: built, repaired to manylinux, the suite run against each installed wheel"
bash scripts/wheels.sh --quick || status=1

echo "== Leak check on CPython's debug build"
if command -v python3.11-dbg >/dev/null || ensure_debian_packages "${DEBIAN_DEBUG_PYTHON[@]}"; then
  # Debian's python3.11d headers reach the release pyconfig.h: define Py_DEBUG
  # so that the module's own reference counting enters the interpreter's total.
  CMAKE_ARGS=-DCMAKE_CXX_FLAGS=-DPy_DEBUG make_venv .venv-debug python3.11-dbg "numpy>=2" "${PY_TEST_DEPS[@]}"
  echo "note: the debug build runs test_leaks.py alone; the rest of the suite is the release builds'"
  .venv-debug/bin/python -m pytest -q tests/python/test_leaks.py || status=1
else
  echo "python3.11-dbg is not installed and cannot be installed here (needs root): debug-build leak check skipped"
fi

# Runs that need Debian packages: where they are missing and cannot be
# installed, each says what it skipped.
runs_needing() {  # package list's name, what it provides, what is skipped, scripts with arguments...
  local -n packages=$1
  local provider=$2 skipped=$3 run
  shift 3
  if ! ensure_debian_packages "${packages[@]}"; then
    echo "$provider is not installed and cannot be installed here (needs root): $skipped skipped"
    return
  fi
  for run in "$@"; do
    # shellcheck disable=SC2086  # a script and its arguments
    bash $run || status=1
  done
}

echo "== Sanitizers: ASan + UBSan suite, valgrind memcheck subset (CPython)"
runs_needing DEBIAN_VALGRIND valgrind "sanitizer runs" scripts/sanitize.sh

echo "== Fuzzing the search core (short run)"
runs_needing DEBIAN_FUZZ "clang 16" fuzzing scripts/fuzz.sh

echo "== Fuzzing the Python boundary (short run)"
runs_needing DEBIAN_FUZZ "clang 16" "boundary fuzzing" scripts/fuzz_boundary.sh

echo "== Fuzzing the toolkit's core and native entries (short runs)"
runs_needing DEBIAN_FUZZ "clang 16" "toolkit fuzzing" scripts/fuzz_tools.sh "scripts/fuzz_boundary.sh --tools"

exit $status
