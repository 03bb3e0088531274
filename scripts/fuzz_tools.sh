#!/usr/bin/env bash
# Fuzzes the toolkit's core (src/tools: the batch on threads, the funnel)
# with libFuzzer under ASan and UBSan, as scripts/fuzz.sh fuzzes the search
# core: batch_fuzzer and funnel_fuzzer, one after the other.
#
#   scripts/fuzz_tools.sh              short run, as in CI (FUZZ_SECONDS per
#                                      target, default 60)
#   scripts/fuzz_tools.sh --long [T…]  long run of both targets (or those named)
#                                      at once on every core, shared out (FUZZ_JOBS
#                                      workers each; FUZZ_SECONDS, default 8 hours)
#   scripts/fuzz_tools.sh --replay T F…  runs the inputs F… once each on target T
#                                      (batch or funnel), verbosely
#   scripts/fuzz_tools.sh --corpus     rewrites the seed corpora fuzz/corpus-batch
#                                      and fuzz/corpus-funnel
#
# Working corpora and fault inputs land in fuzz/out/{batch,funnel}-*.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

mode=short
case "${1:-}" in
  --long) mode=long; shift ;;
  --replay) mode=replay; shift ;;
  --corpus) python3 fuzz/make_tools_corpus.py fuzz; exit $? ;;
  "") ;;
  *) echo "usage: $0 [--long | --replay batch|funnel FILE... | --corpus]" >&2; exit 2 ;;
esac

ensure_debian_packages "${DEBIAN_FUZZ[@]}" "${DEBIAN_BUILD[@]}"
build=build/fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMESHWAY_MODULE=OFF -DMESHWAY_FUZZER=ON >/dev/null
cmake --build "$build" --target batch_fuzzer funnel_fuzzer >/dev/null

export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
out=fuzz/out
common=(-timeout=10 -rss_limit_mb=4096 -max_len=4096 -print_final_stats=1)

if [ $mode = replay ]; then
  target=${1:?which target: batch or funnel}; shift
  TOOLS_FUZZER_VERBOSE=1 "$build/${target}_fuzzer" "${common[@]}" -runs=1 "$@"
  exit $?
fi

# run TARGET SECONDS [libFuzzer options…]: one target over its working and
# seed corpora, its log in $out/TARGET-last-run.log.
run() {
  local target=$1 seconds=$2
  shift 2
  mkdir -p "$out/$target-corpus" "$out/$target-artifacts"
  "$build/${target}_fuzzer" "${common[@]}" -artifact_prefix="$out/$target-artifacts/" \
    -max_total_time="$seconds" "$@" "$out/$target-corpus" "fuzz/corpus-$target" \
    >"$out/$target-last-run.log" 2>&1
}

report() {
  local target=$1 status=$2 log=$out/$1-last-run.log
  fuzz_outcome "$status" "$log" "fuzzing the $target" "$out/$target-artifacts/"
  local cov ft
  cov=$( (grep -Eo 'cov: [0-9]+' "$log" || true) | tail -n 1 | grep -Eo '[0-9]+' || true)
  ft=$( (grep -Eo 'ft: [0-9]+' "$log" || true) | tail -n 1 | grep -Eo '[0-9]+' || true)
  echo "fuzz $target: $fuzz_runs executions, coverage ${cov:-?} edges, ${ft:-?} features," \
    "working corpus $(ls "$out/$target-corpus" | wc -l) inputs," \
    "seed corpus $(ls "fuzz/corpus-$target" | wc -l) inputs, no fault"
}

case $mode in
  short)
    seconds=${FUZZ_SECONDS:-60}
    for target in batch funnel; do
      echo "== fuzzing the toolkit's $target for ${seconds}s"
      status=0
      run $target "$seconds" || status=$?
      report $target $status
    done
    ;;
  long)
    # The targets named after --long, else both at once.
    targets=("$@")
    [ ${#targets[@]} -gt 0 ] || targets=(batch funnel)
    seconds=${FUZZ_SECONDS:-28800}
    jobs=${FUZZ_JOBS:-$(( $(nproc) / ${#targets[@]} ))}
    [ "$jobs" -ge 1 ] || jobs=1
    echo "== fuzzing the toolkit's ${targets[*]} for ${seconds}s on $jobs workers each"
    pids=()
    for target in "${targets[@]}"; do
      run "$target" "$seconds" -fork="$jobs" -ignore_crashes=0 &
      pids+=($!)
    done
    failed=0
    for ((k = 0; k < ${#targets[@]}; k++)); do
      status=0
      wait "${pids[$k]}" || status=$?
      # Every target's report, even after one found a fault.
      (report "${targets[$k]}" $status) || failed=1
    done
    exit $failed
    ;;
esac
