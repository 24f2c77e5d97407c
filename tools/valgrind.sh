#!/usr/bin/env bash
# Runs tests under valgrind's memcheck, with every object a malloc block of its
# own (PYTHONMALLOC=malloc), and sums up what memcheck found: errors by kind,
# and among them the module's.  Fails on an invalid read, write or free or a
# use of an uninitialised value with the module on the error's stack, and on a
# definitely lost block that the module allocated (directly through the C
# API, with no Python code in between).
#
#   tools/valgrind.sh                  # the default subset below
#   tools/valgrind.sh tests/test_calls.py -k keyword
#
# The whole suite takes hours under memcheck (every test that imports moto or
# starts servers and builds is slow), so the default is the subset that runs
# every path of the module against the recording fake, the reader's files and
# the call interface, plus one whole run against moto in-process.  Child
# processes run natively (--trace-children=no).  memcheck runs a process on
# one core, so the subset runs as one process per test file, side by side
# (SKYRIG_VALGRIND_JOBS at a time, default one per core); arguments given
# run as one process.
#
# SKYRIG_PYTHON, SKYRIG_BUILD (default build/valgrind-<version>), SKYRIG_VENV
# as for tools/sanitize.sh.  The XML reports stay in $SKYRIG_BUILD/memcheck.
#
# The interpreter defaults to the newest CPython 3.12 or later that pyenv has,
# else python3: CPython 3.11's _PyLong_New leaves the digit of a new int
# uninitialised (3.12 sets it), and memcheck then reports every later use of
# the small int that this digit selects, all over the interpreter, the
# module's calls included.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ -z "${SKYRIG_PYTHON:-}" ] && command -v pyenv >/dev/null 2>&1; then
    for candidate in $(ls -d "$(pyenv root)"/versions/3.1[2-9].* 2>/dev/null | sort -V -r); do
        if [ -x "$candidate/bin/python3" ]; then
            SKYRIG_PYTHON=$candidate/bin/python3
            break
        fi
    done
fi
python=$(command -v "${SKYRIG_PYTHON:-python3}")
version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
build=${SKYRIG_BUILD:-$root/build/valgrind-$version}
venv=${SKYRIG_VENV:-$root/.venv-$version}

if ! command -v valgrind >/dev/null 2>&1; then
    "$root/tools/apt-install.sh" valgrind
fi

venv_python=$("$root/tools/test-venv.sh" "$python" "$venv")
export PATH="$(dirname "$venv_python"):$PATH"
SKYRIG_PYTHON="$venv_python" SKYRIG_BUILD="$build" "$root/tools/dev.sh" true
module=$(find "$build" -maxdepth 1 -name 'skyrig.*.so' | head -n 1)

files=()
if [ $# -eq 0 ]; then
    files=(tests/test_calls.py tests/test_credentials.py tests/test_reader.py
           tests/test_settings.py tests/test_provisioning_fake.py tests/test_main.py
           tests/test_leaks.py tests/test_smoke.py)
fi

reports="$build/memcheck"
rm -rf "$reports"
mkdir -p "$reports"
suppressions=("--suppressions=$root/tools/valgrind.supp")
# CPython's own suppressions, as Debian ships them with python3.
for file in /usr/lib/valgrind/python3.supp; do
    if [ -f "$file" ]; then suppressions+=("--suppressions=$file"); fi
done

# Fewer and shorter leak rounds: under memcheck they are here for the paths
# they take, the counting itself is done by tools/refleak.sh and the suite.
export SKYRIG_LEAK_ROUNDS=${SKYRIG_LEAK_ROUNDS:-1:3:3} PYTHONMALLOC=malloc
export PYTHONPATH="$build${PYTHONPATH:+:$PYTHONPATH}"
memcheck=(valgrind --tool=memcheck --trace-children=no --child-silent-after-fork=yes
          --num-callers=40 --error-limit=no
          --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite
          "${suppressions[@]}" --xml=yes --xml-file="$reports/memcheck.%p.xml"
          --log-file="$reports/memcheck.%p.log"
          "$venv_python" -m pytest -p no:cacheprovider -q)

cd "$root"
status=0
if [ ${#files[@]} -eq 0 ]; then
    "${memcheck[@]}" "$@" || status=$?
else
    "$root/tools/each-file.sh" "${SKYRIG_VALGRIND_JOBS:-$(nproc)}" "$reports" "${files[@]}" -- \
        "${memcheck[@]}" || status=$?
fi

"$venv_python" "$root/tools/valgrind_driver.py" "$reports" "$module" "$status"
