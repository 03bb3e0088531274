"""Saving and loading a Level: Level.save and Level.load, and the files load
refuses."""

import pathlib
import pickle
import struct
import zipfile

import numpy as np
import pytest

from meshes import linked, positions_on, stacked
from meshway_tools import Level
from meshway_tools._bake_settings import BakeSettings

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
    (lambda t: rewritten(t, settings=np.array([-100.0, 0.3, 0.2, 2.0, 0.6, 0.9, 45.0, 1.5])),
     "damaged: its arrays do not make a level (ValueError: argument 'scale' must be a positive finite "
     "number of cost units per unit of length, not -100.0)"),
    (lambda t: rewritten(t, link_nodes=np.array([[0, 2], [2, 7]])),
     "damaged: a link joins polygons 2 and 7, but there are 3"),
]


@pytest.mark.parametrize("make, message", DAMAGED)
def test_load_refuses(tmp_path, make, message):
    path = make(tmp_path)
    with pytest.raises(ValueError) as raised:
        Level.load(path)
    assert str(raised.value) == f"{path}: {message}"
    assert not (tmp_path / "ran").exists()


def test_load_a_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        Level.load(tmp_path / "missing.npz")
