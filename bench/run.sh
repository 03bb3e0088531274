#!/usr/bin/env bash
# Benchmarks meshway against its peers on the same seeded queries and writes
# bench/out/results.json. Usage: bash bench/run.sh [--quick]
# Installs what it needs: Debian packages (as root), a CPython venv with the
# Python peers and a PyPy venv, each with meshway built from this checkout.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/env.sh"

MODE=full
case "${1:-}" in
  --quick) MODE=quick ;;
  "") ;;
  *) echo "usage: bash bench/run.sh [--quick]" >&2; exit 2 ;;
esac

# name kind size queries
if [ "$MODE" = quick ]; then
  GRAPHS="grid-1000:grid:1000:20 grid-10000:grid:10000:20 grid-100000:grid:100000:8
          recast-1000:recast:1000:20 recast-10000:recast:10000:20"
  ROUNDS=2 PAIRED_ROUNDS=2 MIN_NS=300000
  LOCAL_GRAPHS="grid-100000-local:grid:100000:50 recast-10000-local:recast:10000:50"
else
  GRAPHS="grid-1000:grid:1000:100 grid-10000:grid:10000:100 grid-100000:grid:100000:40
          grid-1000000:grid:1000000:12
          recast-1000:recast:1000:100 recast-10000:recast:10000:100 recast-100000:recast:100000:40"
  ROUNDS=3 PAIRED_ROUNDS=4 MIN_NS=1000000
  LOCAL_GRAPHS="grid-1000000-local:grid:1000000:200 recast-100000-local:recast:100000:200"
fi
LOCAL_HOPS=8  # local queries: targets 2 to this many edges from the start
SEED=1
OUT=bench/out
mkdir -p "$OUT/graphs"

step() { printf '== %s\n' "$*" >&2; }

# meshway is rebuilt into the venvs whenever its sources changed, so that the
# current sources are measured.
step "Debian packages, venvs"
ensure_debian_packages "${DEBIAN_BUILD[@]}" "${DEBIAN_BENCH[@]}" "${DEBIAN_PYPY[@]}"
make_venv .venv-bench python3 "numpy>=2" scipy networkx rustworkx igraph
make_venv .venv-bench-pypy pypy3 "numpy<2"

step "C++ benchmark binary"
cmake -S bench -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/bench >/dev/null

# Spinning BLAS threads would steal a core from the measured thread.
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 MKL_NUM_THREADS=1
OTHER_PEERS=scipy,networkx,rustworkx,igraph
FLOOR=build/bench/libmeshway_floor.so
names=()
started=$(date +%s)
for graph in $GRAPHS; do
  IFS=: read -r name kind size queries <<<"$graph"
  names+=("$name")
  step "$name"
  build/bench/meshway_bench --kind "$kind" --size "$size" --queries "$queries" --seed "$SEED" \
    --min-ns "$MIN_NS" --rounds "$ROUNDS" --prefix "$OUT/graphs/$name"
  rm -f "$OUT/graphs/$name".cpython*.json "$OUT/graphs/$name".pypy*.json
  .venv-bench/bin/python bench/python_peers.py --graphs "$OUT/graphs" --names "$name" \
    --peers "$OTHER_PEERS" --min-ns "$MIN_NS" --rounds "$ROUNDS" --out "$OUT/graphs/$name.cpython-peers.json"
  # find_path under the two interpreters in turn, the core timed beside it.
  for round in $(seq "$ROUNDS"); do
    .venv-bench/bin/python bench/python_peers.py --graphs "$OUT/graphs" --names "$name" \
      --peers find_path --floor "$FLOOR" --min-ns "$MIN_NS" --rounds "$PAIRED_ROUNDS" \
      --out "$OUT/graphs/$name.cpython-$round.json"
    .venv-bench-pypy/bin/python bench/python_peers.py --graphs "$OUT/graphs" --names "$name" \
      --peers find_path --floor "$FLOOR" --min-ns "$MIN_NS" --rounds "$PAIRED_ROUNDS" \
      --out "$OUT/graphs/$name.pypy-$round.json"
  done
done

# The straight_path recipe against Detour's findStraightPath, on the Recast meshes.
recast=$(printf '%s\n' "${names[@]}" | grep '^recast-' | paste -sd, - || true)
if [ -n "$recast" ]; then
  .venv-bench/bin/python bench/straight_path_check.py --graphs "$OUT/graphs" --names "$recast" \
    --min-ns "$MIN_NS" --rounds "$ROUNDS" --tag cpython
  .venv-bench-pypy/bin/python bench/straight_path_check.py --graphs "$OUT/graphs" --names "$recast" \
    --min-ns "$MIN_NS" --rounds "$ROUNDS" --tag pypy
fi
# Local queries on the largest graphs: the core, Boost, Detour and find_path.
for graph in $LOCAL_GRAPHS; do
  IFS=: read -r name kind size queries <<<"$graph"
  names+=("$name")
  step "$name"
  build/bench/meshway_bench --kind "$kind" --size "$size" --queries "$queries" --seed "$SEED" \
    --min-ns "$MIN_NS" --rounds "$ROUNDS" --local-hops "$LOCAL_HOPS" --prefix "$OUT/graphs/$name"
  rm -f "$OUT/graphs/$name".cpython*.json "$OUT/graphs/$name".pypy*.json
  for round in $(seq "$ROUNDS"); do
    for venv in .venv-bench .venv-bench-pypy; do
      interpreter=cpython; [ "$venv" = .venv-bench-pypy ] && interpreter=pypy
      "$venv/bin/python" bench/python_peers.py --graphs "$OUT/graphs" --names "$name" \
        --peers find_path --floor "$FLOOR" --min-ns "$MIN_NS" --rounds "$PAIRED_ROUNDS" \
        --out "$OUT/graphs/$name.$interpreter-$round.json"
    done
  done
done

# 1- and 10-step queries on grids of 10^3 to 10^7 nodes, per interpreter.
for venv in .venv-bench .venv-bench-pypy; do
  interpreter=cpython; [ "$venv" = .venv-bench-pypy ] && interpreter=pypy
  "$venv/bin/python" bench/python_peers.py --short-queries --floor "$FLOOR" --min-ns "$MIN_NS" \
    --rounds 5 --out "$OUT/short.$interpreter.json"
done

# The per-call overhead, once per interpreter, after the graphs.
.venv-bench/bin/python bench/python_peers.py --overhead-only --min-ns "$MIN_NS" --rounds 7 \
  --out "$OUT/overhead.cpython.json"
.venv-bench-pypy/bin/python bench/python_peers.py --overhead-only --min-ns "$MIN_NS" --rounds 7 \
  --out "$OUT/overhead.pypy.json"
# A baked level: bake time, and queries beside pynavmesh's own path finder.
mapfile -t LEVEL_REQUIREMENTS < <(extra_requirements levels)
if [ "$MODE" = quick ]; then LEVEL_ARGS=(--queries 20 --rounds 2); else LEVEL_ARGS=(--queries 100 --rounds 3); fi
for venv in .venv-bench .venv-bench-pypy; do
  step "level bake and queries in $venv"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check "${LEVEL_REQUIREMENTS[@]}"
  "$venv/bin/python" bench/levels.py "${LEVEL_ARGS[@]}" --min-ns "$MIN_NS" --seed "$SEED" \
    --out "$OUT/levels.$(basename "$venv").json"
done
# The batch (meshway_tools.find_paths) beside Detour in the same process, on
# the Recast meshes and the two real levels, and its thread scaling on one
# batch of 10^4 queries over the 10^4-polygon mesh (bench/batch.py).
# Queries per set: fewer on the larger meshes, where one search costs more
# than the call's fixed cost anyway and the loops of single calls take long.
if [ "$MODE" = quick ]; then
  BATCH_SETS="recast-1000:200 recast-10000:100" BATCH_LEVEL_QUERIES=300 BATCH_ROUNDS=3 THREAD_ROUNDS=3
  LOOP_QUERIES=50
else
  BATCH_SETS="recast-1000:1000 recast-10000:200 recast-100000:100" BATCH_LEVEL_QUERIES=1000
  BATCH_ROUNDS=5 THREAD_ROUNDS=5 LOOP_QUERIES=100
fi
rm -f "$OUT"/batch.*.json "$OUT"/threads.*.json
if [ -f "$OUT/graphs/recast-10000.nodes" ]; then
  step "batch queries"
  batch_started=$(date +%s)
  make=() batch_names=()
  for set in $BATCH_SETS; do
    make+=("$set"); batch_names+=("${set%%:*}")
  done
  for level in tests/levels/nav_test.obj tests/levels/undulating.obj; do
    make+=("$level:$BATCH_LEVEL_QUERIES")
    name=$(basename "$level" .obj)
    batch_names+=("$name")
  done
  make+=("recast-10000@threads:10000")
  BATCH=(--dir "$OUT/batch" --detour build/bench/libmeshway_detour.so)
  .venv-bench/bin/python bench/batch.py prepare "${BATCH[@]}" --graphs "$OUT/graphs" --seed "$SEED" \
    --make "$(IFS=,; echo "${make[*]}")"
  for venv in .venv-bench .venv-bench-pypy; do
    interpreter=cpython; [ "$venv" = .venv-bench-pypy ] && interpreter=pypy
    "$venv/bin/python" bench/batch.py measure "${BATCH[@]}" --floor "$FLOOR" --min-ns "$MIN_NS" \
      --rounds "$BATCH_ROUNDS" --loop-queries "$LOOP_QUERIES" --names "$(IFS=,; echo "${batch_names[*]}")" \
      --out "$OUT/batch.$interpreter.json"
  done
  for venv in .venv-bench .venv-bench-pypy; do
    interpreter=cpython; [ "$venv" = .venv-bench-pypy ] && interpreter=pypy
    "$venv/bin/python" bench/batch.py threads "${BATCH[@]}" --rounds "$THREAD_ROUNDS" \
      --names recast-10000-threads --out "$OUT/threads.$interpreter.json"
  done
  step "batch queries: $(( $(date +%s) - batch_started )) s"
fi
# Throughput over worker processes and Dask on the 10^5-node grid, at 1, 2,
# 4, ... workers up to the usable cores (bench/throughput.py).
rm -f "$OUT/throughput.json"
if [ -f "$OUT/graphs/grid-100000.nodes" ]; then
  step "throughput (grid-100000)"
  pip_quiet .venv-bench/bin/python -m pip install -q --disable-pip-version-check "dask[distributed]"
  if [ "$MODE" = quick ]; then TP_ARGS=(--per-worker 200 --dask-chunk 100 --rounds 1); else TP_ARGS=(); fi
  # The batch recipe is the example script: examples/ on the module path.
  PYTHONPATH=examples .venv-bench/bin/python bench/throughput.py --graph "$OUT/graphs/grid-100000" "${TP_ARGS[@]}" \
    --out "$OUT/throughput.json"
fi
# Where a two-node call spends its time (perf; skipped without it).
for venv in .venv-bench .venv-bench-pypy; do
  interpreter=cpython; [ "$venv" = .venv-bench-pypy ] && interpreter=pypy
  "$venv/bin/python" bench/call_split.py --out "$OUT/call_split.$interpreter.json" || true
done
step "measured in $(( $(date +%s) - started )) s"

list=$(IFS=,; echo "${names[*]}")
.venv-bench/bin/python bench/report.py --dir "$OUT" --names "$list" --mode "$MODE"
