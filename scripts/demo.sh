#!/usr/bin/env bash
# The demo of the quick start: a CPython venv with NumPy, matplotlib and
# meshway, then examples/demo.py, which prints where its picture went.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

ensure_debian_packages "${DEBIAN_BUILD[@]}" || true
echo "== setting up .venv-cpython (NumPy, matplotlib, meshway built from this checkout)"
make_venv .venv-cpython python3 "numpy>=2" matplotlib
echo "== examples/demo.py"
.venv-cpython/bin/python examples/demo.py "$@"
