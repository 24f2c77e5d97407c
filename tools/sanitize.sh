#!/usr/bin/env bash
# The whole test suite against the module built with AddressSanitizer and
# UndefinedBehaviorSanitizer (SKYRIG_SANITIZE=ON).  Fails on any sanitizer
# report, from the test process or from any process it starts.
#
#   tools/sanitize.sh                 # with python3
#   tools/sanitize.sh -k credentials  # extra arguments go to pytest
#
# SKYRIG_PYTHON picks the interpreter (default python3), SKYRIG_BUILD the build
# folder (default build/sanitize-<version>), SKYRIG_VENV the environment with
# the test dependencies (default .venv-<version>, tools/test.sh's, made by
# tools/test-venv.sh when missing).
#
# With no arguments, the suite runs under pytest-xdist, SKYRIG_SANITIZE_JOBS
# workers (default one per core; each holds the sanitizers' shadow memory and
# quarantine, over 1 GB by the end of a run), and SKYRIG_SANITIZE_FILES
# narrows the files; arguments given go to pytest as they are.
#
# How the interpreter runs:
# - PYTHONMALLOC=malloc: every object is a malloc block of its own, so ASan's
#   red zones and quarantine cover objects too, not only the module's few
#   direct allocations.  (pymalloc's arenas would hide an overrun into the
#   next object and hand a freed object's memory out again at once.)
# - The interpreter itself is not instrumented, so the ASan runtime must be
#   loaded before anything else: LD_PRELOAD of the very libasan and libubsan
#   that the module links to.  Child processes inherit it with the rest of
#   the environment, so a test's `sys.executable -c "import skyrig"` runs
#   sanitized too.  A test that starts a child with an environment of its own
#   must pass LD_PRELOAD, PYTHONMALLOC and the *SAN_OPTIONS on.
# - LeakSanitizer runs when a Python process exits (the tests' children
#   included, not the compilers or shell tools they start): CPython keeps its
#   own objects reachable to the end, so what it reports is a block nobody
#   points to any more, such as an object whose reference the module lost.
#   Objects the cyclic collector tracks stay linked in its lists and are
#   never reported; tests/test_leaks.py (allocated blocks and live objects
#   over repeated calls) and tools/refleak.sh (reference counts under the
#   debug interpreter) count those.  Third-party extensions' own leaks are
#   suppressed in tools/sanitize/lsan.supp.
# - halt_on_error=1 for both, and the module is compiled with
#   -fno-sanitize-recover=undefined, so the first report ends the process.
# - Reports go to files under the build folder rather than to standard error:
#   a report in a child process whose failure a test expects, or whose output
#   a test swallows, still fails the run.
#
# - The module is built with its assert() checks compiled in
#   (SKYRIG_ASSERTS=ON), so the suite runs them too.
#
# Tests see SKYRIG_SANITIZED=1 and may skip what cannot work here.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
python=$(command -v "${SKYRIG_PYTHON:-python3}")
version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
build=${SKYRIG_BUILD:-$root/build/sanitize-$version}
venv=${SKYRIG_VENV:-$root/.venv-$version}

venv_python=$("$root/tools/test-venv.sh" "$python" "$venv")
export PATH="$(dirname "$venv_python"):$PATH"  # the environment's cmake and ninja

# Build only: dev.sh runs `true` with the build importable.
SKYRIG_PYTHON="$venv_python" SKYRIG_BUILD="$build" \
SKYRIG_CMAKE_ARGS="-DSKYRIG_SANITIZE=ON -DSKYRIG_ASSERTS=ON ${SKYRIG_CMAKE_ARGS:-}" \
    "$root/tools/dev.sh" true

module=$(find "$build" -maxdepth 1 -name 'skyrig.*.so' | head -n 1)
if ! nm -D --undefined-only "$module" | grep '__assert_fail' >/dev/null; then
    echo "sanitize.sh: $module was built without its assert() checks" >&2
    exit 1
fi
runtime() {
    ldd "$module" | awk -v lib="$1" '$1 ~ "^" lib "\\.so" { print $3 }'
}
asan=$(runtime libasan)
ubsan=$(runtime libubsan)
if [ ! -f "$asan" ] || [ ! -f "$ubsan" ]; then
    echo "sanitize.sh: $module does not link libasan and libubsan" >&2
    exit 1
fi

reports="$build/sanitizer-reports"
tests_by_pid="$build/sanitizer-tests"   # see tests/conftest.py
rm -rf "$reports" "$tests_by_pid"
mkdir -p "$reports" "$tests_by_pid"

# The sentinel library (see tools/sanitize/sentinel.c) routes every report
# into $reports and runs LeakSanitizer at the exit of Python processes.
sentinel="$build/sanitizer-sentinel.so"
cc -shared -fPIC -O2 -Wall -o "$sentinel" "$root/tools/sanitize/sentinel.c" \
   -DSANITIZER_RUNTIMES="\"$asan\",\"$ubsan\"" -ldl

export SKYRIG_SANITIZED=1
export SKYRIG_SANITIZER_REPORTS="$reports"
export SKYRIG_SANITIZER_TESTS="$tests_by_pid"
export PYTHONMALLOC=malloc
export LD_PRELOAD="$asan $ubsan $sentinel${LD_PRELOAD:+ $LD_PRELOAD}"
export ASAN_OPTIONS="detect_leaks=1:leak_check_at_exit=0:halt_on_error=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1:log_path=$reports/report"
export LSAN_OPTIONS="suppressions=$root/tools/sanitize/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

cd "$root"
export PYTHONPATH="$build${PYTHONPATH:+:$PYTHONPATH}"
status=0
if [ $# -eq 0 ]; then
    # shellcheck disable=SC2086  # SKYRIG_SANITIZE_FILES: a list of test files
    "$venv_python" -m pytest -p no:cacheprovider -q -n "${SKYRIG_SANITIZE_JOBS:-$(nproc)}" \
        --dist worksteal ${SKYRIG_SANITIZE_FILES:-tests} || status=$?
else
    "$venv_python" -m pytest -p no:cacheprovider "$@" || status=$?
fi

found=$(find "$reports" -type f | sort)
if [ -n "$found" ]; then
    for report in $found; do
        echo "=== $report" >&2
        cat "$report" >&2
    done
    # report.<pid>, died.<pid>: the last tests of each such process that ran any
    for pid in $(printf '%s\n' $found | sed 's/.*\.//' | sort -u); do
        if [ -f "$tests_by_pid/$pid" ]; then
            echo "=== the last tests process $pid started:" >&2
            tail -n 5 "$tests_by_pid/$pid" >&2
        fi
    done
    echo "sanitize.sh: FAILED, sanitizer reports in $reports (pytest exit status $status)" >&2
    exit 1
fi
echo "sanitize.sh: no sanitizer report (pytest exit status $status)"
exit $status
