#!/usr/bin/env bash
# Builds skyrig into a fresh virtual environment with its test extras and runs
# the test suite there.  Extra arguments go to pytest.
#
#   tools/test.sh                      # with python3
#   SKYRIG_PYTHON=python3.12 tools/test.sh -k credentials
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
python=${SKYRIG_PYTHON:-python3}
version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
venv=${SKYRIG_VENV:-$root/.venv-$version}

"$python" -m venv --clear "$venv"
"$venv/bin/python" -m pip install --quiet --disable-pip-version-check --upgrade pip
"$venv/bin/python" -m pip install --quiet --disable-pip-version-check "$root[test]"
cd "$root"
exec "$venv/bin/python" -m pytest "$@"
