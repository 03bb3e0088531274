"""Saving and loading a Level: Level.save and Level.load, and the files load
refuses."""

import dataclasses
import io
import math
import pathlib
import pickle
import struct
import zipfile

import numpy as np
import pytest

from meshes import linked, positions_on, stacked
from meshway_tools import Level
from meshway_tools._bake_settings import SAVED_SETTINGS, BakeSettings

KEYS = {"format", "version", "vertices", "polygon_sizes", "polygon_vertices", "up", "settings",
        "link_nodes", "link_points", "link_costs", "link_bidirectional"}

# Settings of which no two are alike, nor like the defaults, so that a
# setting read into the wrong field shows.
ODD_SETTINGS = BakeSettings(cell_size=0.35, cell_height=0.25, agent_height=1.8, agent_radius=0.4,
                            agent_max_climb=0.7, agent_max_slope=40.0, scale=50.0)


def test_save_and_load(tmp_path, baked):
    for level in (linked(), linked(ODD_SETTINGS, 1.25), baked):
        path = tmp_path / "level.level"
        level.save(path)
        with np.load(path, allow_pickle=False) as saved:
            assert set(saved.files) == KEYS
            assert str(saved["format"]) == "meshway_tools.Level" and int(saved["version"]) == 1
        loaded = Level.load(path)
        assert loaded.nodes.tobytes() == level.nodes.tobytes()
        assert loaded.edges.tobytes() == level.edges.tobytes()
        assert loaded.vertices.tolist() == level.vertices.tolist() and loaded.polygons == level.polygons
        assert loaded.links == level.links
        assert loaded.settings == level.settings
        settings = ["up", "plane", "scale", "cell_size", "cell_height", "agent_height", "agent_radius",
                    "agent_max_climb", "agent_max_slope", "snap_distance"]
        assert [getattr(loaded, name) for name in settings] == [getattr(level, name) for name in settings]
        starts, goals = positions_on(level, 10, 3), positions_on(level, 10, 4)
        assert loaded.paths(starts, goals) == level.paths(starts, goals)


# Written by Level.save before the settings became one record: linked(ODD_SETTINGS, 1.25).
VERSION_1 = pathlib.Path(__file__).parent / "data" / "level_v1.npz"


def test_a_version_1_file_loads_and_saves_alike(tmp_path):
    loaded, made = Level.load(VERSION_1), linked(ODD_SETTINGS, 1.25)
    assert loaded.settings == ODD_SETTINGS and loaded.snap_distance == 1.25
    assert loaded.nodes.tobytes() == made.nodes.tobytes() and loaded.edges.tobytes() == made.edges.tobytes()
    assert loaded.links == made.links
    # Saved again: the same arrays, key for key, to the byte.
    loaded.save(tmp_path / "again.npz")
    with np.load(VERSION_1) as first, np.load(tmp_path / "again.npz") as again:
        assert sorted(again.files) == sorted(first.files)
        for key in first.files:
            assert (again[key].dtype, again[key].shape, again[key].tobytes()) == \
                (first[key].dtype, first[key].shape, first[key].tobytes()), key


def test_settings_are_read_only():
    level = stacked()
    with pytest.raises(AttributeError) as raised:
        level.agent_max_climb = 2.0
    assert str(raised.value) == ("agent_max_climb is a setting of the bake, which the arrays were built "
                                 "with: bake again to change it")
    assert level.agent_max_climb == 0.9 and level.settings.agent_max_climb == 0.9


class Payload:
    """Unpickling this makes a folder: a loader that ran code would leave it."""

    def __init__(self, folder):
        self.folder = folder

    def __reduce__(self):
        import os

        return os.makedirs, (self.folder,)


def saved_arrays(tmp_path):
    path = tmp_path / "good.npz"
    linked().save(path)
    with np.load(path) as saved:
        return {key: saved[key] for key in saved.files}


def rewritten(tmp_path, **changes):
    arrays = saved_arrays(tmp_path)
    arrays.update(changes)
    path = tmp_path / "level.npz"
    np.savez(path, **{key: value for key, value in arrays.items() if value is not None})
    return path


def flipped_byte(tmp_path):
    path = tmp_path / "level.npz"
    linked().save(path)
    data = bytearray(path.read_bytes())
    with zipfile.ZipFile(path) as archive:
        info = archive.getinfo("vertices.npy")
    # The member's data follows its local header and that header's name and extra field.
    name_length, extra_length = struct.unpack("<HH", data[info.header_offset + 26:info.header_offset + 30])
    data[info.header_offset + 30 + name_length + extra_length + info.compress_size - 8] ^= 1
    path.write_bytes(bytes(data))
    return path


def truncated(tmp_path):
    path = tmp_path / "level.npz"
    linked().save(path)
    path.write_bytes(path.read_bytes()[: path.stat().st_size // 2])
    return path


def pickled(tmp_path):
    path = tmp_path / "level.npz"
    path.write_bytes(pickle.dumps(Payload(str(tmp_path / "ran"))))
    return path


def pickle_inside(tmp_path):
    payload = np.empty(1, dtype=object)
    payload[0] = Payload(str(tmp_path / "ran"))
    return rewritten(tmp_path, vertices=payload)


def lone_array(tmp_path):
    path = tmp_path / "level.npz"
    with open(path, "wb") as file:
        np.save(file, np.zeros(3))
    return path


def npy(array, header_width=None):
    """`array` as an .npy member's bytes; with header_width, its header
    padded to that many bytes (format 2.0, whose length field takes it)."""
    data = io.BytesIO()
    np.save(data, array, allow_pickle=False)
    saved = data.getvalue()
    if header_width is None:
        return saved
    # Format 1.0: magic and version, a 2-byte length, the header up to its newline.
    header = saved[10:saved.index(b"\n")].ljust(header_width - 1) + b"\n"
    return b"\x93NUMPY\x02\x00" + struct.pack("<I", len(header)) + header + array.tobytes()


def npy_header(descr, shape):
    """An .npy member's bytes that are a header alone, declaring `shape`."""
    header = repr({"descr": descr, "fortran_order": False, "shape": shape}).encode()
    header = header.ljust(118) + b"\n"
    return b"\x93NUMPY\x01\x00" + struct.pack("<H", len(header)) + header


def rezipped(tmp_path, members, method=zipfile.ZIP_STORED):
    """A good level's members, `members` (name: bytes, or None to leave one
    out) put in their place or beside them."""
    path = tmp_path / "level.npz"
    linked().save(path)
    with zipfile.ZipFile(path) as archive:
        stored = {name: archive.read(name) for name in archive.namelist()}
    stored.update(members)
    with zipfile.ZipFile(path, "w", method) as archive:
        for name, data in stored.items():
            if data is not None:
                archive.writestr(name, data)
    return path


def claims_to_unpack(tmp_path, size):
    """vertices.npy deflated, the uncompressed size in its local and central
    headers set to `size`."""
    path = rezipped(tmp_path, {}, zipfile.ZIP_DEFLATED)
    data = bytearray(path.read_bytes())
    with zipfile.ZipFile(path) as archive:
        info = archive.getinfo("vertices.npy")
    struct.pack_into("<I", data, info.header_offset + 22, size)
    central = data.index(b"PK\x01\x02")
    while data[central + 46:central + 58] != b"vertices.npy":
        central = data.index(b"PK\x01\x02", central + 1)
    struct.pack_into("<I", data, central + 24, size)
    path.write_bytes(bytes(data))
    return path


def zeros_member(tmp_path, rows):
    """vertices.npy as `rows` (x, y, z) rows of zeros, deflated to little,
    written a MiB at a time."""
    path = rezipped(tmp_path, {"vertices.npy": None}, zipfile.ZIP_DEFLATED)
    with zipfile.ZipFile(path, "a", zipfile.ZIP_DEFLATED) as archive:
        with archive.open("vertices.npy", "w", force_zip64=True) as member:
            member.write(npy_header("<f8", (rows, 3)))
            for start in range(0, rows * 24, 1 << 20):
                member.write(bytes(min(1 << 20, rows * 24 - start)))
    return path


def settings(**changes):
    """The good level's settings array, with `changes`."""
    numbers = {**dataclasses.asdict(BakeSettings()), "snap_distance": 2.0, **changes}
    return np.array([numbers[name] for name in SAVED_SETTINGS])


def link_points(**ends):
    """The good level's link points, with ends moved: start0=(x, y, z)..."""
    points = np.array([[(2.0, 0.0, 2.0), (2.0, 3.0, 2.0)], [(9.0, 3.0, 1.0), (9.5, 0.0, 1.0)]])
    for name, point in ends.items():
        points[int(name[-1]), 0 if name.startswith("start") else 1] = point
    return points


DAMAGED = [
    (lambda t: rewritten(t, version=np.array(2)), "saved in format version 2; this meshway_tools reads version 1"),
    (lambda t: rewritten(t, format=None),
     "not a saved level (its format key is missing or not 'meshway_tools.Level')"),
    (lambda t: rewritten(t, format=np.array("something else")),
     "not a saved level (its format key is missing or not 'meshway_tools.Level')"),
    (lone_array, "not a saved level (a NumPy array file, not an .npz one)"),
    (truncated, "damaged or truncated, or not a saved level (BadZipFile: File is not a zip file)"),
    (flipped_byte, "damaged or truncated, or not a saved level (BadZipFile: Bad CRC-32 for file 'vertices.npy')"),
    (pickled, "not a saved level (not an .npz file)"),
    (pickle_inside, "damaged: its vertices array holds Python objects, which a saved level never does "
                    "(not loaded: that would run code)"),
    (lambda t: t / "level.npz" if (t / "level.npz").write_bytes(b"") == 0 else None,
     "not a saved level (not an .npz file)"),
    (lambda t: rewritten(t, settings=None), "damaged: its settings array is missing"),
    (lambda t: rewritten(t, version=np.array(1.0)), "damaged: its version key is missing or not an integer"),
    (lambda t: rewritten(t, up=np.array([1])), "damaged: its up array is int64 of shape (1,)"),
    (lambda t: rewritten(t, up=np.array(3)), "damaged: its up axis is 3"),
    (lambda t: rewritten(t, polygon_sizes=np.array([4, 4, 3])),
     "damaged: its polygon sizes do not add up to its polygon vertices"),
    (lambda t: rewritten(t, polygon_vertices=np.array([0, 1, 4, 5, 1, 2, 3, 4, 6, 7, 8, 99])),
     "damaged: its arrays do not make a level (ValueError: argument 'faces': face 2 refers to vertex 99, but 'vertices' has 10 rows (indices 0 to 9); refer only to vertices that exist)"),
    # Settings are checked as bake_level checks its keywords, snap_distance as a distance.
    *[(lambda t, change=change: rewritten(t, settings=settings(**change)),
       f"damaged: its settings are ones bake_level refuses (argument '{name}' must be {what}, not {value!r})")
      for change, what in [
          ({"scale": -100.0}, "a positive finite number of cost units per unit of length"),
          ({"cell_height": math.nan}, "a positive finite size, in the level's units"),
          ({"agent_max_climb": -0.5}, "a finite height of 0 or more"),
          ({"agent_radius": math.inf}, "a finite radius of 0 or more"),
          ({"agent_max_slope": 90.0}, "an angle in degrees above 0 and below 90"),
      ] for name, value in change.items()],
    *[(lambda t, value=value: rewritten(t, settings=settings(snap_distance=value)),
       f"damaged: its snap_distance must be a finite distance of 0 or more, not {value!r}")
      for value in (math.nan, -1.0, math.inf)],
    (lambda t: rewritten(t, link_nodes=np.array([[0, 2], [2, 7]])),
     "damaged: a link joins polygons 2 and 7, but there are 3"),
    # Links: their arrays as long as each other, their ends on their polygons.
    (lambda t: rewritten(t, link_costs=np.array([1029])),
     "damaged: its link arrays differ in length (link_nodes 2, link_points 2, link_costs 1, "
     "link_bidirectional 2)"),
    (lambda t: rewritten(t, link_bidirectional=np.array([True, False, True])),
     "damaged: its link arrays differ in length (link_nodes 2, link_points 2, link_costs 2, "
     "link_bidirectional 3)"),
    (lambda t: rewritten(t, link_points=link_points(start0=(7.0, 0.0, 2.0))),
     "damaged: link 0's start (7.0, 0.0, 2.0) does not lie on its polygon 0"),
    (lambda t: rewritten(t, link_points=link_points(end0=(2.0, 3.0, -0.001))),
     "damaged: link 0's end (2.0, 3.0, -0.001) does not lie on its polygon 2"),
    (lambda t: rewritten(t, link_points=link_points(end1=(9.5, 3.0, 1.0))),
     "damaged: link 1's end (9.5, 3.0, 1.0) does not lie on its polygon 1"),
    (lambda t: rewritten(t, link_points=link_points(start1=(9.0, math.nan, 1.0))),
     "damaged: link 1's start (9.0, nan, 1.0) does not lie on its polygon 2"),
    # Members: .npy arrays whose headers are NumPy's and declare what they hold.
    (lambda t: rezipped(t, {"vertices.npy": None, "vertices": npy(np.zeros((10, 3)))}),
     "damaged: its vertices member is not an .npy array (stored as 'vertices')"),
    (lambda t: rezipped(t, {"vertices.npy": b"PK" * 200}),
     "damaged: its vertices member is not an .npy array"),
    (lambda t: rezipped(t, {"vertices.npy": npy(np.zeros((10, 3)), header_width=20_000)}),
     "damaged: its vertices array's header is 20000 bytes long (a saved level's are under 10000)"),
    (lambda t: rezipped(t, {"vertices.npy": npy(np.zeros((10, 3)))[:-8]}),
     "damaged: its vertices array's header declares float64 of shape (10, 3) (240 bytes), "
     "but its member holds 232"),
    (lambda t: rezipped(t, {"vertices.npy": npy(np.zeros((10, 3)))[:60]}),
     "damaged or truncated: its vertices member ends early"),
    (lambda t: rezipped(t, {"vertices.npy": npy_header("<f8", (10**10, 3))}),
     "damaged: its vertices array's header declares float64 of shape (10000000000, 3) "
     "(240000000000 bytes), but its member holds 0"),
    (lambda t: rezipped(t, {"vertices.npy": npy_header("<f8", [10, 3])}),
     "damaged: its vertices array's header is not an .npy header"),
    (lambda t: rezipped(t, {"vertices.npy": npy_header("<V8", (10, 3))}),
     "damaged: its vertices array is of type '<V8', which a saved level never holds"),
    (lambda t: rezipped(t, {"vertices.npy": npy(np.zeros((10, 3)))}, zipfile.ZIP_BZIP2),
     "damaged: its format array is packed with zip method 12, which a saved level never uses"),
]


@pytest.mark.parametrize("make, message", DAMAGED)
def test_load_refuses(tmp_path, make, message):
    path = make(tmp_path)
    with pytest.raises(ValueError) as raised:
        Level.load(path)
    assert str(raised.value) == f"{path}: {message}"
    assert not (tmp_path / "ran").exists()


def test_load_bounds_sizes_before_unpacking(tmp_path):
    # A member that claims more than deflate can pack into its bytes, and
    # members that together unpack to far more than the file could: the
    # zip's directory refuses both, nothing is inflated.
    path = claims_to_unpack(tmp_path, 3 << 30)
    with zipfile.ZipFile(path) as archive:
        packed = archive.getinfo("vertices.npy").compress_size
    with pytest.raises(ValueError) as raised:
        Level.load(path)
    assert str(raised.value) == (f"{path}: damaged: its vertices array claims to unpack to 3221225472 "
                                 f"bytes from {packed}, which its packing cannot (not unpacked)")
    path = zeros_member(tmp_path, 1 << 20)
    with zipfile.ZipFile(path) as archive:
        total = sum(archive.getinfo(f"{key}.npy").file_size for key in KEYS)
    size = path.stat().st_size
    with pytest.raises(ValueError) as raised:
        Level.load(path)
    assert str(raised.value) == (f"{path}: damaged: its arrays would unpack to {total} bytes, more than "
                                 f"a file of {size} bytes holds (at most {32 * size + (1 << 20)}; "
                                 f"not unpacked)")


def test_load_reads_only_the_format_members(tmp_path):
    # Beside a good level: a pickle, a header claiming 224 GiB, a bomb of
    # zeros and a member that is no array; none of them is read.
    payload = np.empty(1, dtype=object)
    payload[0] = Payload(str(tmp_path / "ran"))
    data = io.BytesIO()
    np.save(data, payload, allow_pickle=True)
    path = rezipped(tmp_path, {"payload.npy": data.getvalue(), "huge.npy": npy_header("<f8", (10**10, 3)),
                               "notes": b"not an array"}, zipfile.ZIP_DEFLATED)
    with zipfile.ZipFile(path, "a", zipfile.ZIP_DEFLATED) as archive:
        with archive.open("zeros.npy", "w", force_zip64=True) as member:
            for _ in range(64):
                member.write(bytes(1 << 20))
    loaded = Level.load(path)
    assert loaded.links == linked().links and loaded.polygons == linked().polygons
    assert not (tmp_path / "ran").exists()


def test_load_refuses_every_damage_with_a_value_error(tmp_path):
    # A good file cut short and flipped byte by byte, stored and deflated:
    # each one loads (a byte the reader skips) or is a ValueError naming it.
    for method in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED):
        good = rezipped(tmp_path, {}, method).read_bytes()
        path = tmp_path / "damaged.npz"
        for offset in range(0, len(good), 3):
            for data in (good[:offset], good[:offset] + bytes([good[offset] ^ 0x5A]) + good[offset + 1:]):
                path.write_bytes(data)
                try:
                    Level.load(path)
                except ValueError as error:
                    assert str(error).startswith(f"{path}: "), (offset, error)


def test_load_a_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        Level.load(tmp_path / "missing.npz")
