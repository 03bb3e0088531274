"""A bake's settings, one record from bake_level's keywords to the Level it
returns and the file that Level saves."""

from __future__ import annotations

import dataclasses
import math
from typing import Any

import numpy as np

from ._checks import check_scale, number

AXES = {"x": 0, "y": 1, "z": 2}

# The sizes as bake_level checks them, in its order: (name, whether 0 is
# refused, what the size must be).
_SIZES = [
    ("cell_size", True, "a positive finite size, in the level's units"),
    ("cell_height", True, "a positive finite size, in the level's units"),
    ("agent_height", True, "a positive finite height"),
    ("agent_radius", False, "a finite radius of 0 or more"),
    ("agent_max_climb", False, "a finite height of 0 or more"),
]


@dataclasses.dataclass(frozen=True)
class BakeSettings:
    """What a level was baked with, checked when made: the source's up axis
    ("x", "y" or "z"), the voxel size across and up, the agent's size, the
    highest step it climbs, the steepest slope it walks (in degrees), cost
    units per unit of length, and the largest voxel grid baked (in
    columns).  bake_level's keywords, which say more."""

    up: str = "y"
    cell_size: float = 0.3
    cell_height: float = 0.2
    agent_height: float = 2.0
    agent_radius: float = 0.6
    agent_max_climb: float = 0.9
    agent_max_slope: float = 45.0
    scale: float = 100.0
    max_columns: int = 4_000_000

    def __post_init__(self) -> None:
        if not isinstance(self.up, str) or self.up not in AXES:
            raise ValueError(f"argument 'up' must be 'x', 'y' or 'z', not {self.up!r}")
        for name, positive, what in _SIZES:
            given = getattr(self, name)
            size = number(given, name)
            if not (math.isfinite(size) and (size > 0.0 if positive else size >= 0.0)):
                raise ValueError(f"argument '{name}' must be {what}, not {given!r}")
            self._keep(name, size)
        self._keep("scale", check_scale(self.scale))
        slope = number(self.agent_max_slope, "agent_max_slope")
        if not 0.0 < slope < 90.0:
            raise ValueError(f"argument 'agent_max_slope' must be an angle in degrees above 0 and below 90, "
                             f"not {self.agent_max_slope!r}")
        self._keep("agent_max_slope", slope)
        columns = self.max_columns
        if isinstance(columns, bool) or not isinstance(columns, (int, np.integer)) or columns < 1:
            raise ValueError(f"argument 'max_columns' must be a positive whole number, not {columns!r}")
        self._keep("max_columns", int(columns))

    def _keep(self, name: str, value: Any) -> None:
        # The checked value, a plain float or int, in place of the one given.
        object.__setattr__(self, name, value)

    @property
    def axis(self) -> int:
        """The index of the up axis in a vertex."""
        return AXES[self.up]


DEFAULT_SETTINGS = BakeSettings()

# A saved level's `settings` array (format version 1) holds these, in this
# order: the record's numbers but max_columns, then the level's snap_distance.
# The up axis has a key of its own; max_columns, a limit of the bake alone,
# is not saved, and a loaded level holds the default.
SAVED_SETTINGS = ("scale", "cell_size", "cell_height", "agent_height", "agent_radius",
                  "agent_max_climb", "agent_max_slope", "snap_distance")
