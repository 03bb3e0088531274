#!/usr/bin/env bash
# Fuzzes the search core with libFuzzer under ASan and UBSan.
#
#   scripts/fuzz.sh              short run, as in CI (FUZZ_SECONDS, default 60)
#   scripts/fuzz.sh --long       long run on every core (FUZZ_SECONDS, default
#                                8 hours), until stopped or a fault is found
#   scripts/fuzz.sh --replay F…  runs the given inputs once each, verbosely
#
# The seed corpus is fuzz/corpus (regenerate with fuzz/make_corpus.py); the
# growing working corpus and any crash or timeout inputs land in fuzz/out/.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

mode=short
case "${1:-}" in
  --long) mode=long; shift ;;
  --replay) mode=replay; shift ;;
  "") ;;
  *) echo "usage: $0 [--long | --replay FILE...]" >&2; exit 2 ;;
esac

# clang 15 or newer: libstdc++ 12's <source_location> needs
# __builtin_source_location, which clang 14 lacks.
ensure_debian_packages "${DEBIAN_FUZZ[@]}" "${DEBIAN_BUILD[@]}"

out=fuzz/out
mkdir -p "$out/corpus" "$out/artifacts"
# The CMake target, with the project's flags and ASan + UBSan; rebuilt only
# when the core or the fuzzer changed.
build=build/fuzz
binary=$build/search_fuzzer
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMESHWAY_MODULE=OFF -DMESHWAY_FUZZER=ON >/dev/null
cmake --build "$build" --target search_fuzzer >/dev/null

export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

common=(-timeout=10 -rss_limit_mb=4096 -max_len=4096 -artifact_prefix="$out/artifacts/"
        -print_final_stats=1)
log=$out/last-run.log
case $mode in
  replay)
    SEARCH_FUZZER_VERBOSE=1 "$binary" "${common[@]}" -runs=1 "$@"
    exit $?
    ;;
  short)
    seconds=${FUZZ_SECONDS:-60}
    echo "== fuzzing the search core for ${seconds}s"
    status=0
    "$binary" "${common[@]}" -max_total_time="$seconds" "$out/corpus" fuzz/corpus \
      >"$log" 2>&1 || status=$?
    ;;
  long)
    seconds=${FUZZ_SECONDS:-28800}
    jobs=$(nproc)
    echo "== fuzzing the search core for ${seconds}s on $jobs workers (log: $log)"
    status=0
    "$binary" "${common[@]}" -fork="$jobs" -ignore_crashes=0 -max_total_time="$seconds" \
      "$out/corpus" fuzz/corpus >"$log" 2>&1 || status=$?
    ;;
esac

fuzz_outcome $status "$log" fuzzing "$out/artifacts/"
echo "fuzz: $fuzz_runs executions, working corpus $(ls "$out/corpus" | wc -l) inputs," \
  "seed corpus $(ls fuzz/corpus | wc -l) inputs, no fault"
