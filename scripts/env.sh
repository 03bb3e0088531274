# Shared set-up for the scripts: virtual environments per interpreter, with
# meshway installed from this checkout. Sourced, not run.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

have_root() { [ "$(id -u)" = 0 ]; }

# apt-get install of missing Debian packages, when we are root.
ensure_debian_packages() {
  local missing=()
  for pkg in "$@"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if ! have_root; then
    echo "note: missing Debian packages (${missing[*]}) and not root: skipping what needs them" >&2
    return 1
  fi
  if [ -z "${MESHWAY_APT_UPDATED:-}" ]; then
    apt-get update -qq >/dev/null
    export MESHWAY_APT_UPDATED=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}

# pip, quietly: the machine's pip configuration may name index folders that
# do not exist, and pip warns about each of them.
pip_quiet() {
  "$@" 2> >(grep -v "^WARNING: Location '.*' is ignored" >&2)
}

# make_venv DIR INTERPRETER PACKAGE...: a venv with the packages and meshway.
make_venv() {
  local dir=$1 interpreter=$2
  shift 2
  if [ ! -x "$dir/bin/python" ]; then
    "$interpreter" -m venv "$dir"
  fi
  pip_quiet "$dir/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip >/dev/null
  pip_quiet "$dir/bin/python" -m pip install -q --disable-pip-version-check "$@" scikit-build-core
  pip_quiet "$dir/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation \
    -C build-dir="$ROOT/build/$(basename "$dir")" "$ROOT"
}
