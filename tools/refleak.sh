#!/usr/bin/env bash
# The leak checks of tests/test_leaks.py under Debian's debug interpreter
# (package python3-dbg), whose sys.gettotalrefcount() counts every reference
# taken and dropped, as CPython's own `regrtest -R` hunts reference leaks: a
# case fails when the total grew in every one of its measured rounds.  The
# command line's malformed service answers (tests/test_cli_answers.py) run
# there too, where the interpreter's own assertions abort on an error
# indicator left set.
#
#   tools/refleak.sh                  # extra arguments go to pytest
#
# SKYRIG_DEBUG_PYTHON picks the interpreter (default: python3-dbg, installed
# with apt-get when missing), SKYRIG_BUILD the build folder (default
# build/refleak), SKYRIG_VENV the environment with the test dependencies
# (default build/venv-dbg, see tools/test-venv.sh; of the test extra it holds
# pytest, the build tools and moto, whose server the answers' tests talk to).  SKYRIG_LEAK_ROUNDS
# ("warmup:measured:calls", default 3:5:10) and SKYRIG_LEAK_REPORT reach the
# tests unchanged.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${SKYRIG_BUILD:-$root/build/refleak}
venv=${SKYRIG_VENV:-$root/build/venv-dbg}

python=${SKYRIG_DEBUG_PYTHON:-python3-dbg}
if [ -z "${SKYRIG_DEBUG_PYTHON:-}" ]; then
    # Debian's debug interpreter, and ensurepip for its virtual environment.
    missing=()
    command -v "$python" >/dev/null 2>&1 || missing+=(python3-dbg)
    "$python" -c 'import ensurepip, venv' >/dev/null 2>&1 || missing+=(python3-venv)
    if [ ${#missing[@]} -ne 0 ]; then
        "$root/tools/apt-install.sh" "${missing[@]}"
    fi
elif ! command -v "$python" >/dev/null 2>&1; then
    echo "refleak.sh: $python not found" >&2
    exit 1
fi
python=$(command -v "$python")
if ! "$python" -c 'import sys; sys.exit(not hasattr(sys, "gettotalrefcount"))'; then
    echo "refleak.sh: $python is no debug interpreter (no sys.gettotalrefcount)" >&2
    exit 1
fi

# tests/test_leaks.py needs pytest and the run-time dependencies, the build
# cmake and ninja, and tests/test_cli_answers.py moto's server.
venv_python=$("$root/tools/test-venv.sh" "$python" "$venv" pytest cmake ninja moto)
export PATH="$(dirname "$venv_python"):$PATH"  # the environment's cmake and ninja

# Debian's debug headers (/usr/include/python3.Xd) are symlinks into the
# release ones, and CMake passes them with -isystem, for which GCC resolves
# symlinks before it looks for pyconfig.h beside Python.h: the module would
# be compiled against the release pyconfig.h, without Py_DEBUG, and its own
# reference counting would be invisible to sys.gettotalrefcount().
SKYRIG_PYTHON="$venv_python" SKYRIG_BUILD="$build" \
SKYRIG_CMAKE_ARGS="-DCMAKE_CXX_FLAGS=-fno-canonical-system-headers ${SKYRIG_CMAKE_ARGS:-}" \
    "$root/tools/dev.sh" true

module=$(find "$build" -maxdepth 1 -name 'skyrig.*.so' | head -n 1)
# grep reads to the end (no -q): leaving at the first match could make nm die of
# SIGPIPE, which pipefail would count as no match.
if ! nm -D --undefined-only "$module" | grep -E '_Py_RefTotal|_Py_IncRefTotal|_Py_NegativeRefcount' >/dev/null; then
    echo "refleak.sh: $module was not compiled with Py_REF_DEBUG; its references would not count" >&2
    exit 1
fi
echo "refleak.sh: $("$venv_python" -c 'import sys; print(sys.version.split()[0], sys.abiflags)') with $(basename "$module")"

cd "$root"
SKYRIG_REFLEAK=1 PYTHONPATH="$build${PYTHONPATH:+:$PYTHONPATH}" \
    exec "$venv_python" -m pytest -p no:cacheprovider tests/test_leaks.py tests/test_cli_answers.py "$@"
