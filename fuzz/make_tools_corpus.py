"""Writes the seed corpora of batch_fuzzer and funnel_fuzzer into
fuzz/corpus-batch/ and fuzz/corpus-funnel/, beside the inputs that found
faults there (found-*), which stay.

The input formats are the decoders' (fuzz/fuzz_input.hpp, decode() in
batch_fuzzer.cpp, LLVMFuzzerTestOneInput in funnel_fuzzer.cpp). With
hostility 0 every field takes its ordinary encoding; a selector below the
hostility picks an edge value (NaN, infinities, huge, out-of-range indices).
"""
import pathlib
import random
import struct
import sys

ORDINARY = 0xFF
B_MISALIGN_NODES, B_MISALIGN_EDGES, B_GENERATED, B_STRAIGHT = 1, 2, 4, 8
F_GENERATED, F_WALK, F_HUGE = 1, 2, 0x80


class Fields(bytearray):
    def coordinate(self, v):
        if v == int(v):
            self += bytes([0xFE]) + struct.pack("<b", int(v))
        else:
            self += bytes([0xFF]) + struct.pack("<b", int(v * 4))

    def special(self, choice, extra=b""):
        # 0 NaN, 1 +inf, 2 -inf, 3 max, 4 -max, 5 min, 6 denormal, 7 -0, 8 raw,
        # 9 1e10 * byte, 10 3e9, 11 -3e9, 12 a rounding above byte
        self += bytes([choice]) + extra

    def point(self, x, y):
        self.coordinate(x)
        self.coordinate(y)


def grid_batch(w, h, queries, flags=0, threads=1, hostility=0, specials=()):
    """A w x h grid of unit cells, each joined to its 4 neighbours."""
    n = w * h
    edges = []
    for y in range(h):
        for x in range(w):
            run = []
            for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1)):
                if 0 <= x + dx < w and 0 <= y + dy < h:
                    # The shared side, as the cell's edge record stores it.
                    if dx:
                        ex = x + (dx > 0)
                        left, right = (ex, y), (ex, y + 1)
                    else:
                        ey = y + (dy > 0)
                        left, right = (x, ey), (x + 1, ey)
                    run.append(((y + dy) * w + x + dx, 1 + (x * 7 + y) % 3, left, right))
            edges.append(run)
    m = sum(len(r) for r in edges)
    out = Fields([flags, hostility, threads - 1, n, m, len(queries)])
    first = 0
    for y in range(h):
        for x in range(w):
            out.point(x + 0.5, y + 0.5)
            out += bytes([ORDINARY]) + struct.pack("<HH", first, len(edges[y * w + x]))
            first += len(edges[y * w + x])
    special = dict(specials)
    k = 0
    for run in edges:
        for to, cost, left, right in run:
            out += bytes([ORDINARY]) + struct.pack("<H", to) + bytes([ORDINARY, cost])
            for v in (*left, *right):
                if k in special:
                    out.special(special[k])
                else:
                    out.coordinate(v)
                k += 1
    for s, t, sp, tp in queries:
        out += struct.pack("<HH", s, t)
        out.point(*sp)
        out.point(*tp)
    return bytes(out)


def batch_seeds():
    rng = random.Random(7)
    q = [(0, 8, (0.25, 0.25), (2.75, 2.5)), (8, 0, (2.5, 2.5), (0.5, 0.5)), (4, 4, (1.5, 1.5), (1.5, 1.25))]
    for straight in (0, B_STRAIGHT):
        for threads in (1, 2, 4):
            yield f"grid3_threads{threads}_{'straight' if straight else 'waypoints'}", grid_batch(
                3, 3, q, straight, threads)
    many = [(rng.randrange(20), rng.randrange(20), (rng.randrange(5), rng.randrange(4)),
             (rng.randrange(5), rng.randrange(4))) for _ in range(60)]
    for flags in (0, B_STRAIGHT, B_STRAIGHT | B_MISALIGN_NODES | B_MISALIGN_EDGES | 0x30):
        yield f"grid5x4_many_queries_{flags}", grid_batch(5, 4, many, flags, 4)
    yield "no_queries", grid_batch(2, 2, [], B_STRAIGHT, 3)
    # Hostility 1: selector 0 fields are edge values, the rest ordinary.
    for choice, name in ((0, "nan"), (1, "inf"), (3, "huge"), (12, "rounding")):
        yield f"portal_{name}_straight", grid_batch(3, 3, q, B_STRAIGHT, 2, 13, [(5, choice)])
        yield f"portal_{name}_waypoints", grid_batch(3, 3, q, 0, 2, 13, [(5, choice)])
    # Broken runs and out-of-range indices: selectors below a high hostility.
    for seed in range(8):
        r = random.Random(seed)
        yield f"hostile_{seed}", bytes([r.choice((0, B_STRAIGHT)), 0x60 + 16 * (seed % 4), seed % 4,
                                        6 + seed, 10 + seed, 12]) + r.randbytes(400)
    for seed, flags in enumerate((0, B_STRAIGHT, B_STRAIGHT | B_MISALIGN_EDGES)):
        for hostility in (0, 2):
            n, m, q = 60 + 70 * seed, 3 * (60 + 70 * seed), 200 + 500 * seed
            yield f"generated_{seed}_{hostility}", bytes([flags | B_GENERATED, hostility, 3]) + struct.pack(
                "<HHHQ", n, m, q, 0x9E3779B97F4A7C15 * (seed + 1) % 2**64)


def funnel_seeds():
    def corridor(points, flags=F_WALK, step=0, hostility=0, specials=()):
        out = Fields([flags, hostility, step, (len(points) - 4) // 8])
        special = dict(specials)
        for k, v in enumerate(points):
            if k in special:
                out.special(special[k])
            else:
                out.coordinate(v)
        return bytes(out)

    # Start, 4 points per crossing (left, right, from, to), target.
    rng = random.Random(11)
    for n in (0, 1, 2, 5, 12, 40):
        for flags in (0, F_WALK, F_WALK | F_HUGE):
            pts = [rng.randrange(-8, 8) * 0.25 for _ in range(2 + 8 * n + 2)]
            yield f"corridor_{n}_{flags}", corridor(pts, flags, n % 8)
    zig = [0, 0]
    for k in range(10):
        zig += [k, 3 * (k % 2), k + 1, 3 * (k % 2) + 1, k, 0, k + 1, 0]
    zig += [10, 0]
    yield "zigzag", corridor(zig, 0)
    for choice, name in ((0, "nan"), (1, "inf"), (4, "huge"), (12, "rounding")):
        for at, where in ((0, "start"), (5, "crossing"), (len(zig) - 1, "target")):
            yield f"zigzag_{name}_{where}", corridor(zig, 0, 0, 13, [(at, choice)])
    for seed in range(4):
        yield f"generated_{seed}", bytes([F_GENERATED | (F_WALK if seed % 2 else 0), seed, seed]) + struct.pack(
            "<HQ", 300 * (seed + 1), 0xBF58476D1CE4E5B9 * (seed + 1) % 2**64)


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent)
    for name, seeds in (("corpus-batch", batch_seeds()), ("corpus-funnel", funnel_seeds())):
        folder = root / name
        folder.mkdir(exist_ok=True)
        # Inputs that found faults ("found-*") stay.
        for old in folder.iterdir():
            if not old.name.startswith("found-"):
                old.unlink()
        for seed_name, data in seeds:
            (folder / seed_name).write_bytes(data)


if __name__ == "__main__":
    main()
