"""Writes the seed corpus of search_fuzzer into fuzz/corpus/.

Each seed encodes a small graph in the fuzzer's input format (see decode() in
search_fuzzer.cpp): flags, hostility, n, m, start, target, then per node
centroid x, y and its run, per edge to, cost, left x, y, right x, y. With
hostility 0 every field takes its ordinary encoding; a selector byte below the
hostility picks one of the values at the edge of a field's range instead.
"""
import pathlib
import struct

ORDINARY = 0xFF  # selector at or above any hostility used below
HOSTILE = 0x80   # hostility of the adversarial seeds


class Seed:
    def __init__(self, n, m, start, target, flags=0, hostility=0):
        self.n, self.m = n, m
        self.out = bytearray([flags, hostility, n, m])
        self.index(start, n)
        self.index(target, n)

    def index(self, value, bound):
        self.out += bytes([ORDINARY]) + struct.pack("<H", value)

    def edge_index(self, choice, extra=b""):
        # choice: 0 bound, 1 bound + 1, 2 2^64 - 1, 3 2^64 - 1 - byte, 4 raw, 5 power of two
        self.out += bytes([0, choice]) + extra

    def coordinate(self, v):
        if v == int(v):
            self.out += bytes([0xFE]) + struct.pack("<b", int(v))
        else:
            assert v * 4 == int(v * 4)
            self.out += bytes([0xFF]) + struct.pack("<b", int(v * 4))

    def special_coordinate(self, choice):
        # 0 NaN, 1 +inf, 2 -inf, 3 max, 4 -max, 5 min normal, 6 denormal, 7 -0
        self.out += bytes([choice])

    def node(self, x, y, start, count):
        self.coordinate(x)
        self.coordinate(y)
        self.out += bytes([ORDINARY]) + struct.pack("<HH", start, count)

    def edge(self, to, cost, left, right):
        self.index(to, self.n)
        self.out += bytes([ORDINARY, cost])
        for v in (*left, *right):
            self.coordinate(v)


def graph(start, target, nodes, edges, flags=0):
    """A well-formed seed: nodes (x, y, run start, run count), edges (to, cost, left, right)."""
    s = Seed(len(nodes), len(edges), start, target, flags=flags)
    for node in nodes:
        s.node(*node)
    for edge in edges:
        s.edge(*edge)
    return s


# name, start, target, nodes, edges (as graph() takes them)
GRAPHS = [
    ("start_is_target", 0, 0, [(0, 0, 0, 0)], []),
    # Ties go to the greater node index: path (0, 3), (0, 11).
    ("ties", 0, 3, [(0, 0, 0, 2), (0, 0, 2, 1), (0, 0, 3, 1), (0, 0, 4, 0)],
     [(1, 1, (0, 0), (2, 0)), (2, 1, (0, 2), (0, 4)), (3, 1, (10, 0), (12, 0)), (3, 1, (0, 10), (0, 12))]),
    # Parallel edges: the first edge's portal, though the second set the cost.
    ("parallel_edges", 0, 1, [(0, 0, 0, 2), (0, 0, 2, 0)], [(1, 5, (0, 0), (2, 0)), (1, 2, (0, 2), (0, 4))]),
    # An outdated entry of node 1 comes out after node 1 has been expanded.
    ("outdated_entry", 0, 4, [(0, 0, 0, 2), (0, 0, 3, 1), (0, 0, 2, 1), (0, 0, 4, 0), (0, 0, 4, 0)],
     [(1, 5, (0, 0), (1, 0)), (2, 1, (0, 0), (0, 1)), (1, 1, (1, 1), (2, 2)), (4, 10, (3, 3), (4, 4))]),
    # Zero-cost cycle and a self loop; the target is unreachable.
    ("zero_cost_cycle_unreachable", 0, 3, [(0, 0, 0, 2), (1, 1, 2, 2), (2.5, -1, 4, 0), (-3, 7.25, 4, 0)],
     [(1, 0, (0, 0), (1, 0)), (0, 0, (0, 1), (1, 1)), (0, 0, (1, 1), (2, 2)), (1, 0, (2, 2), (3, 3))]),
    # Centroids far apart: the estimate exceeds the remaining cost.
    ("overestimate", 0, 2, [(-100, 0, 0, 2), (100, 100, 2, 1), (100, 0, 3, 0)],
     [(2, 250, (1, 1), (2, 2)), (1, 1, (0, 5), (0, 7)), (2, 1, (5, 0), (7, 0))]),
]


def seeds():
    for name, start, target, nodes, edges in GRAPHS:
        yield name, graph(start, target, nodes, edges)

    # Invalid runs over m = 1: start m + 1; end m + 1; start 1 with count 2^64 - 1.
    for name, run in (
            ("run_start_beyond", bytes([0x03, 1, 0])),
            ("run_past_end", bytes([0x02]) + struct.pack("<H", 1) + bytes([0])),
            ("run_overflow", bytes([0x02]) + struct.pack("<H", 1) + bytes([2])),
    ):
        s = Seed(2, 1, 0, 1, hostility=HOSTILE)
        s.coordinate(0)
        s.coordinate(0)
        s.out += run
        s.node(0, 0, 1, 0)
        s.edge(1, 1, (0, 0), (2, 0))
        yield name, s

    s = Seed(2, 1, 0, 1, hostility=HOSTILE)
    s.node(0, 0, 0, 1)
    s.node(0, 0, 1, 0)
    s.edge_index(0)  # to = n
    s.out += bytes([ORDINARY, 1])
    for v in (0, 0, 2, 0):
        s.coordinate(v)
    yield "edge_to_out_of_range", s

    s = Seed(3, 0, 0, 0, hostility=HOSTILE)
    s.out = s.out[:4]
    s.edge_index(2)  # start = 2^64 - 1
    s.index(1, 3)
    yield "start_out_of_range", s

    # Special coordinates: NaN and infinities in centroids and portals.
    s = Seed(3, 2, 0, 2, hostility=HOSTILE)
    s.special_coordinate(0)
    s.special_coordinate(1)
    s.out += bytes([ORDINARY]) + struct.pack("<HH", 0, 1)
    s.special_coordinate(3)
    s.special_coordinate(2)
    s.out += bytes([ORDINARY]) + struct.pack("<HH", 1, 1)
    s.special_coordinate(6)
    s.special_coordinate(7)
    s.out += bytes([ORDINARY]) + struct.pack("<HH", 2, 0)
    s.index(1, 3)
    s.out += bytes([5])  # cost 2^31
    for c in (3, 3, 3, 3):
        s.special_coordinate(c)
    s.index(2, 3)
    s.out += bytes([0])  # cost 0
    for c in (0, 1, 4, 5):
        s.special_coordinate(c)
    yield "special_values", s

    # Misaligned arrays.
    yield "misaligned", graph(0, 1, [(0, 0, 0, 1), (3, 4, 1, 0)], [(1, 7, (1, 2), (3, 5))], flags=0x33)

    # Generated graphs: 2000 well-formed nodes; 1500 with a few hostile fields.
    for name, flags, hostility, n, m, seed in (
            ("generated_clean", 0x04, 0, 1999, 6000, 1),
            ("generated_hostile", 0x07, 12, 1499, 5000, 2),
    ):
        out = bytearray([flags, hostility]) + struct.pack("<HHQ", n, m, seed)
        out += bytes([ORDINARY]) + struct.pack("<H", 0)
        out += bytes([ORDINARY]) + struct.pack("<H", n // 2)
        yield name, out


def main():
    corpus = pathlib.Path(__file__).resolve().parent / "corpus"
    corpus.mkdir(exist_ok=True)
    for name, seed in seeds():
        data = seed.out if isinstance(seed, Seed) else seed
        (corpus / name).write_bytes(bytes(data))


if __name__ == "__main__":
    main()
