#!/usr/bin/env bash
# Makes (or reuses) a virtual environment that holds skyrig's run-time and test
# dependencies but not skyrig itself, for the tools that run the test suite
# against a module they build on their own (sanitizers, valgrind, the debug
# interpreter).  Prints the environment's python on standard output.
#
#   tools/test-venv.sh PYTHON DIR            # the whole test extra
#   tools/test-venv.sh PYTHON DIR pytest     # of the test extra, pytest alone
#
# Names after DIR pick packages of the test extra (the run-time dependencies
# come always): a check that runs a few test files needs no more than they
# import.
#
# The environment is kept while pyproject.toml and the interpreter (its path,
# version and build flags) stay the same; SKYRIG_FRESH_VENV=1 makes it again
# from scratch.  tools/test.sh makes its environment here too.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
python=$(command -v "$1")
venv=$2
shift 2
picked="$*"

stamp="$venv/.skyrig-deps"
want=$( { "$python" -c 'import os, sys; print(os.path.realpath(sys.executable), sys.version, sys.abiflags)'
         cat "$root/pyproject.toml"; echo "$picked"; } |
        sha256sum | cut -d' ' -f1)
if [ "${SKYRIG_FRESH_VENV:-0}" != 1 ] && [ -x "$venv/bin/python" ] &&
   [ "$(cat "$stamp" 2>/dev/null)" = "$want" ]; then
    echo "$venv/bin/python"
    exit 0
fi

{
    "$python" -m venv --clear "$venv"
    PYTHONWARNINGS=ignore "$venv/bin/python" -m pip install --quiet --disable-pip-version-check --upgrade pip \
        2> >(grep -v 'is ignored: it is neither a file nor a directory' >&2)
    # The dependencies and the test extra as pyproject.toml lists them.
    listed=$("$venv/bin/python" - "$root/pyproject.toml" $picked <<'EOF'
import re
import sys
try:
    import tomllib
except ImportError:  # before 3.11
    from pip._vendor import tomli as tomllib
with open(sys.argv[1], "rb") as f:
    project = tomllib.load(f)["project"]
test = project["optional-dependencies"]["test"]
picked = set(sys.argv[2:])
if picked:
    def name(requirement):
        return re.match(r"[A-Za-z0-9._-]+", requirement).group()
    missing = picked - {name(r) for r in test}
    if missing:
        sys.exit("test-venv.sh: not in the test extra: " + " ".join(sorted(missing)))
    test = [r for r in test if name(r) in picked]
for requirement in project["dependencies"] + test:
    print(requirement)
EOF
    )
    mapfile -t requirements <<<"$listed"
    # (The filter drops pip's notes about this machine's missing mirror folders.)
    PYTHONWARNINGS=ignore "$venv/bin/python" -m pip install --quiet --disable-pip-version-check "${requirements[@]}" \
        2> >(grep -v 'is ignored: it is neither a file nor a directory' >&2)
} >&2
echo "$want" >"$stamp"
echo "$venv/bin/python"
