# The toolkit's native extension (src/tools/). Called through
# meshway_tools._batch and meshway_tools._corridor, which check and convert
# the arguments first; not a public interface. tests/python/test_stubs.py
# holds it against the built extension.
from typing import Optional, Tuple

import numpy as np
import numpy.typing as npt

def find_paths(
    nodes: npt.NDArray[np.void],
    edges: npt.NDArray[np.void],
    starts: npt.NDArray[np.int64],
    targets: npt.NDArray[np.int64],
    target_points: npt.NDArray[np.float32],
    start_points: Optional[npt.NDArray[np.float32]],
    straight: bool,
    threads: int,
) -> Tuple[npt.NDArray[np.float32], npt.NDArray[np.int64], npt.NDArray[np.bool_]]: ...
def pull_string(corridor: bytes) -> bytes: ...
