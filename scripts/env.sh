# Shared set-up for the scripts: virtual environments per interpreter, with
# meshway installed from this checkout. Sourced, not run.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

have_root() { [ "$(id -u)" = 0 ]; }

# Suites are spread over the cores this run may use (pytest-xdist); each test
# still runs whole in one worker process, and the tests of one xdist_group
# (the real levels, baked once per worker that runs them) in one worker.
PYTEST_JOBS=(-n "$(n=$(nproc); echo $(( n < 8 ? n : 8 )))" --dist loadgroup)
# Builds (cmake --build, and pip's through scikit-build-core) run one job per
# core this run may use, as nproc counts them under taskset, not Ninja's
# two more.
: "${CMAKE_BUILD_PARALLEL_LEVEL:=$(nproc)}"
export CMAKE_BUILD_PARALLEL_LEVEL

# The Debian packages of every script, by what needs them. .ci/run installs
# DEBIAN_TEST up front; each script also asks for its own, so that it runs
# on its own on a fresh machine.
DEBIAN_BUILD=(g++ cmake ninja-build make)
DEBIAN_CORE_TESTS=(doctest-dev)
DEBIAN_PYPY=(pypy3 pypy3-dev pypy3-venv)
DEBIAN_DEBUG_PYTHON=(python3.11-dbg)
DEBIAN_VALGRIND=(valgrind)
DEBIAN_FUZZ=(clang-16 libclang-rt-16-dev)
DEBIAN_BENCH=(libboost-graph-dev librecast-dev)
DEBIAN_TEST=("${DEBIAN_BUILD[@]}" "${DEBIAN_CORE_TESTS[@]}" "${DEBIAN_PYPY[@]}"
             "${DEBIAN_DEBUG_PYTHON[@]}" "${DEBIAN_VALGRIND[@]}" "${DEBIAN_FUZZ[@]}")

# fuzz_outcome STATUS LOG WHAT ARTIFACTS: a fuzzing run's end. On a fault,
# the log's tail and where the inputs are, then exit; else the executions
# the log reports last are left in $fuzz_runs.
fuzz_outcome() {
  if [ "$1" -ne 0 ]; then
    tail -n 80 "$2"
    echo "$3 found a fault (inputs in $4)" >&2
    exit "$1"
  fi
  fuzz_runs=$( (grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$2" || true) | grep -Eo '[0-9]+$' | tail -n 1 || true)
  [ -n "$fuzz_runs" ] || fuzz_runs=$( (grep -Eo '^#[0-9]+' "$2" || true) | tail -n 1 | tr -d '#')
  [ -n "$fuzz_runs" ] || fuzz_runs="?"
}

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

# extra_requirements NAME: the requirements of meshway's optional extra NAME,
# one a line, as pyproject.toml lists them (an extra that names
# meshway[OTHER] brings in OTHER's). Scripts install these instead of lists
# of their own.
extra_requirements() {
  python3 - "$1" <<'PY'
import re, sys
try:
    import tomllib
except ImportError:  # Python before 3.11
    from pip._vendor import tomli as tomllib
with open("pyproject.toml", "rb") as f:
    extras = tomllib.load(f)["project"]["optional-dependencies"]
def expand(name):
    for requirement in extras[name]:
        own = re.fullmatch(r"meshway\[([\w,-]+)\]", requirement.replace(" ", ""))
        if own:
            for other in own.group(1).split(","):
                yield from expand(other)
        else:
            yield requirement
print("\n".join(expand(sys.argv[1])))
PY
}

# tool_venv DIR INTERPRETER PACKAGE...: a venv with the packages and not
# meshway, kept between runs; pip runs again only when the list names a
# package (as written) that the venv has not had installed, so that make
# check's shorter list after make test's longer one installs nothing. With
# FRESH=1 the venv is made anew.
tool_venv() {
  local dir=$1 interpreter=$2
  shift 2
  [ "${FRESH:-0}" = 1 ] && rm -rf "$dir"
  local pip=(pip_quiet "$dir/bin/python" -m pip install -q --disable-pip-version-check)
  if [ ! -x "$dir/bin/python" ]; then
    "$interpreter" -m venv "$dir"
    "${pip[@]}" --upgrade pip >/dev/null
  fi
  local installed package missing=0
  installed=$(cat "$dir/.packages-installed" 2>/dev/null || true)
  for package in "$@"; do
    grep -qxF -- "$package" <<<"$installed" || missing=1
  done
  if [ $missing = 1 ]; then
    "${pip[@]}" "$@"
    printf '%s\n' "$installed" "$@" | grep -v '^$' | sort -u >"$dir/.packages-installed"
  fi
}

# make_venv DIR INTERPRETER PACKAGE... [-- SETTING...]: a venv with the
# packages and meshway built from this checkout. SETTINGs are pip config
# settings of the build (cmake.define.MESHWAY_SANITIZE=ON,
# cmake.build-type=RelWithDebInfo, build-dir=...); the build directory is
# build/DIR unless one is given, and is kept, so a rebuild compiles only what
# changed. Packages are installed again only when the list changes, meshway
# only when its sources (the toolkit's Python included), the settings or
# CMAKE_ARGS or CXX changed.
make_venv() {
  local dir=$1 interpreter=$2
  shift 2
  local packages=() settings=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do packages+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  settings=("$@")
  case " ${settings[*]} " in
    *" build-dir="*) ;;
    *) settings+=("build-dir=$ROOT/build/$(basename "$dir")") ;;
  esac
  local pip=(pip_quiet "$dir/bin/python" -m pip install -q --disable-pip-version-check)
  tool_venv "$dir" "$interpreter" "${packages[@]}" scikit-build-core
  local stamp
  stamp=$( (printf '%s\n' "${settings[@]}" "CMAKE_ARGS=${CMAKE_ARGS:-}" "CXX=${CXX:-}"
            find src stubs python CMakeLists.txt pyproject.toml -type f ! -path '*/__pycache__/*' -print0 | sort -z | xargs -0 sha1sum) |
          sha1sum)
  if [ "$(cat "$dir/.meshway-built" 2>/dev/null)" != "$stamp" ] ||
     ! compgen -G "$dir/lib/*/site-packages/meshway-*.dist-info" >/dev/null; then
    local config=()
    for setting in "${settings[@]}"; do config+=(-C "$setting"); done
    "${pip[@]}" --no-build-isolation "${config[@]}" "$ROOT"
    echo "$stamp" >"$dir/.meshway-built"
  fi
}
