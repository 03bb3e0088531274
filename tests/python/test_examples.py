"""The programs in examples/: the demo and the picture of a bake (the batch
recipe's tests are test_batch_queries.py)."""

import struct
import subprocess
import sys
import zlib

import pytest

from support import EXAMPLES

# Each runs an example in an interpreter of its own.
pytestmark = pytest.mark.slow


def test_demo_writes_png(tmp_path):
    pytest.importorskip("matplotlib")
    run = subprocess.run(
        [sys.executable, str(EXAMPLES / "demo.py"), "--out", str(tmp_path)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert run.returncode == 0, run.stderr
    png = tmp_path / "demo.png"
    assert run.stdout.splitlines()[-1] == f"picture of the mesh, its portals and the paths: {png}"
    assert "A -> D: unreachable, only the target point came back" in run.stdout
    assert (
        "find_path(..., (3.5, 2.5)) raised TypeError: "
        "argument 'target_point': 'tuple' object cannot be cast as 'Point'"
    ) in run.stdout
    width, height = png_size(png.read_bytes())
    assert width > 400 and height > 200


def png_size(data):
    """Width and height of a well-formed 8-bit RGB(A) PNG: every chunk's CRC
    holds and the image data inflates to exactly one filtered row per line."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    chunks, at = [], 8
    while at < len(data):
        (length,) = struct.unpack(">I", data[at : at + 4])
        kind, body = data[at + 4 : at + 8], data[at + 8 : at + 8 + length]
        assert struct.unpack(">I", data[at + 8 + length : at + 12 + length])[0] == zlib.crc32(kind + body)
        chunks.append((kind, body))
        at += 12 + length
    assert chunks[0][0] == b"IHDR" and chunks[-1][0] == b"IEND"
    width, height, depth, colour = struct.unpack(">IIBB", chunks[0][1][:10])
    channels = {2: 3, 6: 4}[colour]
    pixels = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
    assert depth == 8 and len(pixels) == height * (1 + width * channels)
    return width, height


def test_level_picture(levels, tmp_path):
    pytest.importorskip("matplotlib")
    import subprocess

    out = tmp_path / "level.png"
    run = subprocess.run(
        [sys.executable, str(EXAMPLES / "level_picture.py"), "--out", str(out)],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout == f"picture of the level before and after baking: {out}\n"
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
