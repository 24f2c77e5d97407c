#!/usr/bin/env bash
# Incremental developer build: compiles the module into a build folder and
# runs a command with that build importable, for example
#
#   tools/dev.sh python3 -m pytest tests/test_credentials.py
#
# SKYRIG_PYTHON picks the interpreter to build for (default python3),
# SKYRIG_BUILD the build folder (default build/dev-<python version>), and
# SKYRIG_CMAKE_ARGS adds CMake options.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
python=$(command -v "${SKYRIG_PYTHON:-python3}")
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
PYTHONPATH="$build${PYTHONPATH:+:$PYTHONPATH}" exec "$@"
