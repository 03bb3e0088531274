"""The installed stub package against the demo, misuse and the built module;
the installed toolkit package under mypy --strict, and its native
extension's stub against the built extension."""

import platform
import subprocess
import sys

import pytest

# mypy runs take seconds each.
pytestmark = pytest.mark.slow

# Type checking does not depend on the interpreter that runs the code; mypy and
# stubtest run on CPython (mypy's compiled runtime does not load on PyPy).
if platform.python_implementation() != "CPython":
    pytest.skip("mypy runs on CPython", allow_module_level=True)
pytest.importorskip("mypy", reason="mypy is not installed in this environment")

from support import EXAMPLES  # noqa: E402


@pytest.fixture(scope="module")
def mypy(tmp_path_factory):
    """Runs mypy --strict of this interpreter, so it sees the installed stubs."""
    work = tmp_path_factory.mktemp("mypy")
    # Only matplotlib may lack types here; meshway must always resolve.
    (work / "mypy.ini").write_text("[mypy]\n[mypy-matplotlib.*]\nignore_missing_imports = True\n")

    def run(*files):
        return subprocess.run(
            [sys.executable, "-m", "mypy", "--strict", "--config-file", str(work / "mypy.ini"),
             "--cache-dir", str(work / "cache"), "--no-error-summary", *map(str, files)],
            capture_output=True, text=True, cwd=work, timeout=300,
        )

    run.work = work
    return run


def test_demo_type_checks(mypy):
    result = mypy(EXAMPLES / "demo.py")
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")


def test_installed_toolkit_type_checks(mypy):
    # The copy in site-packages, found through its py.typed.
    result = mypy("-p", "meshway_tools")
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")


MISUSE = """\
import numpy as np
import meshway

nodes = np.zeros(2, dtype=[("centroid", [("x", "<f4"), ("y", "<f4")]),
                           ("edge_start", "<u8"), ("edge_count", "<u8")])
edges = np.zeros(0, dtype=[("to", "<u8"), ("cost", "<u4")])
path: list[meshway.Point] = meshway.find_path(nodes, edges, np.uint64(0), 1, meshway.Point(1, 2.5))
meshway.find_path(nodes, edges, 0, 1, (1.0, 2.0))
meshway.find_path(nodes, edges, 0.5, 1, meshway.Point(0, 0))
meshway.find_path([], edges, 0, 1, meshway.Point(0, 0))
class Mine(meshway.Point): ...
edge = meshway.Edge(0, 1, meshway.Point(0, 0), meshway.Point(0, 1))
edge.left = (1, 2)
cost: str = edge.cost
meshway.Node(meshway.Point(0, 0), 0, 1, 2)
"""


def test_misuse_is_reported(mypy):
    snippet = mypy.work / "misuse.py"
    snippet.write_text(MISUSE)
    result = mypy(snippet)
    assert result.stdout.splitlines() == [
        'misuse.py:8: error: Argument 5 to "find_path" has incompatible type '
        '"tuple[float, float]"; expected "Point"  [arg-type]',
        'misuse.py:9: error: Argument 3 to "find_path" has incompatible type "float"; '
        'expected "SupportsIndex"  [arg-type]',
        'misuse.py:10: error: Argument 1 to "find_path" has incompatible type "list[Never]"; '
        'expected "ndarray[Any, dtype[void]]"  [arg-type]',
        'misuse.py:11: error: Cannot inherit from final class "Point"  [misc]',
        'misuse.py:13: error: Incompatible types in assignment (expression has type '
        '"tuple[int, int]", variable has type "Point")  [assignment]',
        'misuse.py:14: error: Incompatible types in assignment (expression has type "int", '
        'variable has type "str")  [assignment]',
        'misuse.py:15: error: Too many arguments for "Node"  [call-arg]',
    ]


# The stub package of meshway, and the toolkit's hand-written stub of its
# native extension.
@pytest.mark.parametrize("module", ["meshway", "meshway_tools._native"])
def test_stubs_match_module(mypy, module):
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", module, "--concise"],
        capture_output=True, text=True, cwd=mypy.work, timeout=300,
    )
    assert (result.returncode, result.stdout) == (0, "")
