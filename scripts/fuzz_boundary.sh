#!/usr/bin/env bash
# Fuzzes meshway's Python boundary with atheris (tests/python/boundary_fuzzer.py) on
# CPython, the extension built with AddressSanitizer and UBSan like
# scripts/sanitize.sh builds it, with clang and coverage instrumentation so
# that the fuzzer sees the native code's edges as well as the Python ones.
#
#   scripts/fuzz_boundary.sh             short run, as in make test (FUZZ_SECONDS, default 60)
#   scripts/fuzz_boundary.sh --long      long run (FUZZ_SECONDS, default 4 hours) on
#                                        FUZZ_WORKERS processes (default 2), until stopped
#                                        or a fault is found
#   scripts/fuzz_boundary.sh --replay F… runs the given inputs once each
#   scripts/fuzz_boundary.sh --corpus    rewrites the seed corpus fuzz/corpus-boundary
#   scripts/fuzz_boundary.sh --tools …   the same for the toolkit's native entries
#                                        (tests/python/tools_boundary_fuzzer.py, seeds in
#                                        fuzz/corpus-tools-boundary, out in fuzz/out/tools-boundary-*)
#
# Pin it to your cores with taskset. The growing working corpus and any crash
# inputs land in fuzz/out/boundary-corpus and fuzz/out/boundary-artifacts.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

# Which boundary: meshway's, or with --tools the toolkit's native entries.
fuzzer=tests/python/boundary_fuzzer.py corpus_maker=tests/python/make_boundary_corpus.py
name=boundary what="the Python boundary"
if [ "${1:-}" = --tools ]; then
  shift
  fuzzer=tests/python/tools_boundary_fuzzer.py corpus_maker=tests/python/make_tools_boundary_corpus.py
  name=tools-boundary what="the toolkit's native entries"
fi
mode=short
case "${1:-}" in
  --long) mode=long; shift ;;
  --replay) mode=replay; shift ;;
  --corpus) mode=corpus; shift ;;
  "") ;;
  *) echo "usage: $0 [--tools] [--long | --replay FILE... | --corpus]" >&2; exit 2 ;;
esac

ensure_debian_packages "${DEBIAN_FUZZ[@]}" "${DEBIAN_BUILD[@]}"
venv=.venv-fuzz
# The test extra: the fuzzer's oracle is the tests' (tests/python/boundary_cases.py,
# beside the fuzzer and the corpus writer, which import it from there).
# The module is built with clang, sanitized like scripts/sanitize.sh's and with
# coverage counters for atheris (CMake's MESHWAY_FUZZ_BOUNDARY holds the flags).
mapfile -t test_requirements < <(extra_requirements test)
CXX=clang++-16 make_venv "$venv" python3 "numpy>=2" atheris "${test_requirements[@]}" -- \
  cmake.build-type=RelWithDebInfo cmake.define.MESHWAY_FUZZ_BOUNDARY=ON \
  build-dir="$ROOT/build/fuzz-boundary"

site=$("$venv/bin/python" -c "import atheris, os; print(os.path.dirname(os.path.dirname(atheris.__file__)))")
# libstdc++ too: the interpreter does not link it, and ASan's __cxa_throw
# interceptor must find it when the runtime starts. Python's allocator goes
# to malloc so that ASan sees every object.
export LD_PRELOAD="$site/asan_with_fuzzer.so $(g++ -print-file-name=libstdc++.so.6)"
export PYTHONMALLOC=malloc
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

out=fuzz/out
mkdir -p "$out/$name-corpus" "$out/$name-artifacts"
common=(-timeout=30 -rss_limit_mb=6144 -max_len=512 -artifact_prefix="$out/$name-artifacts/"
        -print_final_stats=1)
log=$out/$name-last-run.log
# Named seeds, and the minimised inputs that long runs grew beyond them.
seeds=(fuzz/corpus-$name)
[ -d "fuzz/corpus-$name-grown" ] && seeds+=("fuzz/corpus-$name-grown")
status=0
case $mode in
  corpus)
    "$venv/bin/python" "$corpus_maker" "fuzz/corpus-$name"
    exit $?
    ;;
  replay)
    MESHWAY_BOUNDARY_VERBOSE=1 "$venv/bin/python" "$fuzzer" "${common[@]}" -runs=1 "$@"
    exit $?
    ;;
  short)
    seconds=${FUZZ_SECONDS:-60}
    echo "== fuzzing $what for ${seconds}s"
    MESHWAY_BOUNDARY_STDERR=$out/$name-stderr \
      "$venv/bin/python" "$fuzzer" "${common[@]}" -max_total_time="$seconds" \
      "$out/$name-corpus" "${seeds[@]}" >"$log" 2>&1 || status=$?
    # A crash inside a call leaves its report where the call's output went.
    [ $status -eq 0 ] || cat "$out/$name-stderr" >>"$log" 2>/dev/null
    ;;
  long)
    seconds=${FUZZ_SECONDS:-14400}
    workers=${FUZZ_WORKERS:-2}
    echo "== fuzzing $what for ${seconds}s on $workers workers (logs: $log.N)"
    # Independent processes over one working corpus: libFuzzer's fork and
    # jobs modes start argv[0], which is the script, not the interpreter.
    pids=()
    for ((w = 0; w < workers; w++)); do
      MESHWAY_BOUNDARY_STDERR=$out/$name-stderr.$w \
        "$venv/bin/python" "$fuzzer" "${common[@]}" -max_total_time="$seconds" \
        "$out/$name-corpus" "${seeds[@]}" >"$log.$w" 2>&1 &
      pids+=($!)
    done
    for ((w = 0; w < workers; w++)); do
      wait "${pids[$w]}" || { status=$?; cat "$out/$name-stderr.$w" >>"$log.$w" 2>/dev/null; tail -n 80 "$log.$w"; }
    done
    total=0 cov=0
    for ((w = 0; w < workers; w++)); do
      runs=$( (grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$log.$w" || true) | grep -Eo '[0-9]+$' || true)
      total=$((total + ${runs:-0}))
      c=$( (grep -Eo 'cov: [0-9]+' "$log.$w" || true) | tail -n 1 | grep -Eo '[0-9]+' || true)
      [ "${c:-0}" -gt "$cov" ] && cov=$c
    done
    cat "$log".* >"$log"
    [ $status -eq 0 ] || { echo "$name fuzzing found a fault (inputs in $out/$name-artifacts/)" >&2; exit $status; }
    echo "$name fuzz: $total executions in all, highest coverage $cov edges, working corpus" \
      "$(ls "$out/$name-corpus" | wc -l) inputs, no fault"
    exit 0
    ;;
esac

fuzz_outcome $status "$log" "$name fuzzing" "$out/$name-artifacts/"
cov=$( (grep -Eo 'cov: [0-9]+' "$log" || true) | tail -n 1 | grep -Eo '[0-9]+' || true)
echo "$name fuzz: $fuzz_runs executions, coverage ${cov:-?} edges, working corpus" \
  "$(ls "$out/$name-corpus" | wc -l) inputs, seed corpus $(ls "fuzz/corpus-$name" | wc -l) inputs, no fault"
