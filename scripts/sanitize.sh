#!/usr/bin/env bash
# Memory and undefined-behaviour checking of the extension on CPython.
#
#   1. The extension built with AddressSanitizer and UBSan (alignment and
#      float-cast-overflow included, every report fatal), the ASan runtime
#      preloaded into the uninstrumented interpreter, Python's allocator
#      switched to malloc so that ASan sees every object; the whole pytest
#      suite runs under it.
#   2. A regular build under valgrind memcheck, with the interpreter's
#      suppressions, on a representative subset of the suite.
#
#   scripts/sanitize.sh [--asan | --valgrind] [extra pytest arguments]
#
# Sanitizer and valgrind reports are written to build/sanitize/logs and
# printed when a run fails.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

run_asan=1 run_valgrind=1
case "${1:-}" in
  --asan) run_valgrind=0; shift ;;
  --valgrind) run_asan=0; shift ;;
esac

ensure_debian_packages "${DEBIAN_VALGRIND[@]}" "${DEBIAN_BUILD[@]}"
logs=$ROOT/build/sanitize/logs
rm -rf "$logs"
mkdir -p "$logs"
status=0

# What the two venvs hold besides meshway, which is built with debug
# information in both: the test extra.
mapfile -t TEST_PACKAGES < <(extra_requirements test)
TEST_PACKAGES=("numpy>=2" "${TEST_PACKAGES[@]}")
DEBUG_BUILD=cmake.build-type=RelWithDebInfo

# show_logs PATTERN: prints the reports and tells whether there were any.
show_logs() {
  local found=1
  for log in "$logs"/$1; do
    [ -s "$log" ] || continue
    found=0
    echo "---- $log"
    cat "$log"
  done
  return $found
}

if [ $run_asan = 1 ]; then
  echo "== pytest on CPython, extension built with ASan + UBSan"
  echo "note: no mypy, matplotlib or Dask here (type checks, pictures and the cluster touch no" \
    "native code of their own that the CPython suite does not run): their tests skip"
  make_venv .venv-sanitize python3 "${TEST_PACKAGES[@]}" -- "$DEBUG_BUILD" \
    build-dir="$ROOT/build/sanitize/asan" cmake.define.MESHWAY_SANITIZE=ON
  # libstdc++ is preloaded too: the interpreter does not link it, and ASan's
  # __cxa_throw interceptor must find it when the runtime starts.
  asan_runtime="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so.6)"
  # Leak detection stays off here: the interpreter itself does not free
  # everything at exit. Leaks are hunted by test_leaks.py and valgrind.
  if LD_PRELOAD="$asan_runtime" PYTHONMALLOC=malloc \
     ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:log_path=$logs/asan \
     UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan \
     .venv-sanitize/bin/python -m pytest -q -p no:cacheprovider "${PYTEST_JOBS[@]}" tests/python "$@"; then
    :
  else
    status=1
  fi
  if show_logs "[au][sb]san*"; then
    echo "sanitizer reports above" >&2
    status=1
  fi
fi

if [ $run_valgrind = 1 ]; then
  echo "== pytest subset on CPython under valgrind memcheck"
  echo "note: valgrind runs the argument, class, find_path and hostile-input tests, without the" \
    "growth checks (thousands of calls each); the ASan run has the whole suite"
  # The suppressions belong to the distribution's interpreter.
  interpreter=python3
  [ -x /usr/bin/python3 ] && interpreter=/usr/bin/python3
  make_venv .venv-valgrind "$interpreter" "${TEST_PACKAGES[@]}" -- "$DEBUG_BUILD" \
    build-dir="$ROOT/build/sanitize/valgrind"
  subset=()
  for test in test_arguments.py test_classes.py test_find_path.py test_hostile_input.py; do
    [ -f "tests/python/$test" ] && subset+=("tests/python/$test")
  done
  # The interpreter, NumPy and the dynamic loader have reports of their own
  # (definite leaks from their initialisation, reads by ld.so); every report
  # that names a frame of meshway, in any of its stacks, is a fault. The
  # growth checks are left out by default: thousands of calls each, and
  # tracemalloc's records of traced blocks count as lost.
  PYTHONMALLOC=malloc valgrind --tool=memcheck --track-origins=yes \
    --suppressions=/usr/lib/valgrind/python3.supp \
    --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite \
    --num-callers=40 --log-file="$logs/valgrind.%p" \
    .venv-valgrind/bin/python -m pytest -q -p no:cacheprovider -k "not growth" \
    "${subset[@]}" "$@" || status=1
  python3 - "$logs"/valgrind.* <<'PY' || status=1
import re, sys
faults = total = 0
for name in sys.argv[1:]:
    records, current = [], []
    for line in open(name, errors="replace"):
        text = re.sub(r"^==\d+== ?", "", line.rstrip("\n"))
        if text:
            current.append(text)
        elif current:
            records.append(current)
            current = []
    for record in records:
        head = record[0]
        if re.match(r"(Invalid|Use of|Conditional|Syscall|Mismatched|Source and|Argument)", head) \
                or "definitely lost" in head:
            total += 1
            # tracemalloc's own records of traced blocks are not the caller's.
            if any("_tracemalloc.c" in line for line in record):
                continue
            if any(re.search(r"meshway::|meshway\.(cpython|pypy)", line) for line in record):
                faults += 1
                print("\n".join(record) + "\n", file=sys.stderr)
print(f"valgrind: {total} reports, {faults} naming meshway")
sys.exit(1 if faults else 0)
PY
fi

exit $status
