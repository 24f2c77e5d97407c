#!/usr/bin/env bash
# Builds skyrig into a virtual environment with its test extras and runs the
# test suite there.  Extra arguments go to pytest.
#
#   tools/test.sh                      # with python3
#   SKYRIG_PYTHON=python3.12 tools/test.sh -k credentials
#
# The environment (.venv-<version>, or SKYRIG_VENV) and the dependencies in it
# are kept from one run to the next while the interpreter and pyproject.toml
# stay the same; skyrig itself is built and installed afresh on every run.
# SKYRIG_FRESH_VENV=1 makes the environment again from scratch.
#
# The tests are spread over one process per core (pytest-xdist, each worker
# taking over the queue of a busier one when its own runs dry); options given
# here come later and win: `tools/test.sh -n 0` runs them in one process.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
python=${SKYRIG_PYTHON:-python3}
version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
venv=${SKYRIG_VENV:-$root/.venv-$version}

"$root/tools/test-venv.sh" "$python" "$venv" >/dev/null
# (The filter drops pip's notes about this machine's missing mirror folders.)
PYTHONWARNINGS=ignore "$venv/bin/python" -m pip install --quiet --disable-pip-version-check \
    --no-deps --force-reinstall "$root" \
    2> >(grep -v 'is ignored: it is neither a file nor a directory' >&2)
cd "$root"
exec "$venv/bin/python" -m pytest -n auto --dist worksteal "$@"
