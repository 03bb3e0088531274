"""Everything around ``meshway.find_path``: the record layouts of its arrays,
meshes and level files turned into those arrays, and the paths an agent
walks through the routes it finds.

    from meshway_tools import bake_level, find_paths, mesh_to_arrays, straight_path
"""

from ._bake import bake_level
from ._batch import Paths, find_paths
from ._corridor import Corridor, corridor, path_length, pull_string, straight_path
from ._explain import explain_arrays
from ._layouts import EDGE_DTYPE, MAX_COST, NODE_DTYPE, POINT_DTYPE, RecordArray
from ._level import Level, Link, Snapped
from ._links import add_link
from ._mesh import mesh_to_arrays
from ._pieces import components
from ._plot import plot

__all__ = [
    "EDGE_DTYPE",
    "MAX_COST",
    "NODE_DTYPE",
    "POINT_DTYPE",
    "Corridor",
    "Level",
    "Link",
    "Paths",
    "RecordArray",
    "Snapped",
    "add_link",
    "bake_level",
    "components",
    "corridor",
    "explain_arrays",
    "find_paths",
    "mesh_to_arrays",
    "path_length",
    "plot",
    "pull_string",
    "straight_path",
]
