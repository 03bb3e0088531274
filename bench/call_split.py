"""Where a two-node find_path call spends its time: samples of `perf record`
(call graphs by DWARF unwinding) over a loop of such calls, each part taken
as the share of samples with its function on the stack, scaled to the call's
time measured without the profiler.

    python call_split.py --out FILE      (needs perf; writes {} without it)

Runs under CPython and PyPy. Parts: the record types that every call builds
and the two equivalence checks (both required on every call), argument
binding, taking and giving back the two borrows, the conversions of start,
target and target_point, the search, the result list, and the rest of the
call inside find_path; the interpreter's own call and the caller's freeing of
the result are outside find_path and not counted. The record types are
freed again within the call; that is counted with them.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

# part: symbols (regular expressions on perf's names) whose samples it takes.
PARTS = [
    ("record types", [r"meshway::py::numpy::make_record_type"]),
    ("freeing the record types", [r"arraydescr_dealloc"]),
    ("equivalence checks", [r"PyArray_EquivTypes"]),
    ("argument binding", [r"meshway::py::bind_arguments"]),
    ("borrow table: take", [r"::acquire_shared"]),
    ("borrow table: give back", [(r"::release_shared", r"BorrowTable::release")]),
    ("conversions", [r"meshway::py::to_u64", r"meshway::py::point_from_object"]),
    ("search", [r"meshway::astar_search"]),
    ("result list", [r"point_list", r"meshway::py::new_point_object"]),
]
CALL = r"meshway::py::\(anonymous namespace\)::find_path"
LINE = re.compile(r"^\s+([0-9.]+)%\s+([0-9.]+)%\s+\[.\]\s+(.*?)\s*$")


def loop(calls):
    import numpy as np

    import meshway
    from meshway_tools import EDGE_DTYPE, NODE_DTYPE

    nodes = np.zeros(2, dtype=NODE_DTYPE)
    nodes[0]["edge_count"] = 1
    nodes[1]["edge_start"] = 1
    edges = np.zeros(1, dtype=EDGE_DTYPE)
    edges[0]["to"] = 1
    edges[0]["cost"] = 1
    target = meshway.Point(1.0, 0.0)
    find_path = meshway.find_path
    for _ in range(calls // 10):  # warm-up (PyPy's JIT), profiled too
        find_path(nodes, edges, 0, 1, target)
    for _ in range(calls):
        find_path(nodes, edges, 0, 1, target)


def inclusive_shares(report):
    """Inclusive share of samples per symbol name (the largest where perf
    lists one function several times, inlined and not)."""
    shares = {}
    for line in report.splitlines():
        m = LINE.match(line)
        if m:
            name = re.sub(r"(\s+-)+$", "", m.group(3)).replace(" (inlined)", "")
            shares[name] = max(shares.get(name, 0.0), float(m.group(1)))
    return shares


def part_share(shares, patterns):
    """Sum over the functions; a tuple names one function's alternative names."""
    total = 0.0
    for alternatives in patterns:
        if isinstance(alternatives, str):
            alternatives = (alternatives,)
        found = [v for k, v in shares.items() for p in alternatives if re.search(p + r"($|\()", k)]
        total += max(found, default=0.0)
    return total


def split(calls):
    if shutil.which("perf") is None:
        return {}
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "perf.data")
        subprocess.run(["perf", "record", "-q", "-F", "2000", "--call-graph", "dwarf,16384", "-o", data,
                        sys.executable, os.path.abspath(__file__), "--loop", str(calls)],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        report = subprocess.run(["perf", "report", "-i", data, "--children", "--sort", "symbol", "--stdio"],
                                check=True, capture_output=True, text=True).stdout
    shares = inclusive_shares(report)
    call = part_share(shares, [CALL])
    if call == 0:
        return {}
    parts = {name: part_share(shares, patterns) / call for name, patterns in PARTS}
    parts["rest of the call"] = max(0.0, 1.0 - sum(parts.values()))
    return parts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--loop", type=int, help="only run this many two-node calls")
    parser.add_argument("--calls", type=int, default=100000)
    parser.add_argument("--out")
    args = parser.parse_args()
    if args.loop:
        loop(args.loop)
        return
    with open(args.out, "w") as f:
        json.dump({"shares": split(args.calls)}, f)


if __name__ == "__main__":
    main()
