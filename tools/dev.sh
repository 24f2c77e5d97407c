#!/usr/bin/env bash
# Incremental developer build: compiles the module into a build folder and
# runs a command with that build importable, for example
#
#   tools/test.sh --co -q        # once: makes .venv-<version> with cmake, ninja, pytest
#   tools/dev.sh python -m pytest tests/test_credentials.py
#
# The build is for SKYRIG_PYTHON, by default the python of the .venv-<version>
# that tools/test.sh made for python3 (else python3 itself).  The folder of
# that interpreter comes first on PATH, for the build and for the command: cmake
# and ninja are found there, and "python" in the command is that interpreter.
# SKYRIG_BUILD picks the build folder (default build/dev-<python version>), and
# SKYRIG_CMAKE_ARGS adds CMake options.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ -n "${SKYRIG_PYTHON:-}" ]; then
    python=$(command -v "$SKYRIG_PYTHON")
else
    python=$(command -v python3)
    default_version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
    if [ -x "$root/.venv-$default_version/bin/python" ]; then
        python=$root/.venv-$default_version/bin/python
    fi
fi
export PATH="$(dirname "$python"):$PATH"
for tool in cmake ninja; do
    if ! command -v "$tool" >/dev/null; then
        echo "tools/dev.sh: no $tool on PATH nor beside $python; tools/test.sh installs it into .venv-<version>" >&2
        exit 1
    fi
done
version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
build=${SKYRIG_BUILD:-$root/build/dev-$version}

log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
         -DPython_EXECUTABLE="$python" ${SKYRIG_CMAKE_ARGS:-} &&
       cmake --build "$build"; } >"$log" 2>&1; then
    cat "$log" >&2
    exit 1
fi
grep -i 'warning' "$log" >&2 || true
rm -f "$log"
trap - EXIT
PYTHONPATH="$build${PYTHONPATH:+:$PYTHONPATH}" exec "$@"
