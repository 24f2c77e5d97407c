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
# the test dependencies (default build/venv-<version>, see tools/test-venv.sh).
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
#   suppressed in lsan.supp below.
# - halt_on_error=1 for both, and the module is compiled with
#   -fno-sanitize-recover=undefined, so the first report ends the process.
# - Reports go to files under the build folder rather than to standard error:
#   a report in a child process whose failure a test expects, or whose output
#   a test swallows, still fails the run.
#
# Tests see SKYRIG_SANITIZED=1 and may skip what cannot work here.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
python=$(command -v "${SKYRIG_PYTHON:-python3}")
version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
build=${SKYRIG_BUILD:-$root/build/sanitize-$version}
venv=${SKYRIG_VENV:-$root/build/venv-$version}

venv_python=$("$root/tools/test-venv.sh" "$python" "$venv")
export PATH="$(dirname "$venv_python"):$PATH"  # the environment's cmake and ninja

# Build only: dev.sh runs `true` with the build importable.
SKYRIG_PYTHON="$venv_python" SKYRIG_BUILD="$build" \
SKYRIG_CMAKE_ARGS="-DSKYRIG_SANITIZE=ON ${SKYRIG_CMAKE_ARGS:-}" "$root/tools/dev.sh" true

module=$(find "$build" -maxdepth 1 -name 'skyrig.*.so' | head -n 1)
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
rm -rf "$reports"
mkdir -p "$reports"

# Leaks that are not the module's: blocks that third-party extensions in the
# test environment allocate once and never free.
cat >"$build/lsan.supp" <<'SUPP'
# cffi's compiled modules (via cryptography, pulled in by moto) keep the
# function objects they build per attribute in a C cache.
leak:_cffi_backend
# cryptography's Rust extension (pyo3) leaks its type slot tables on purpose.
leak:_rust.abi3.so
SUPP

# GCC's libubsan ignores UBSAN_OPTIONS=log_path when libasan is loaded too,
# and writes to standard error, which a test may capture and drop.  This
# small library, preloaded after the runtimes,
# - points each runtime's reports into $reports,
# - leaves a died.<pid> file (with the executable's path) for every process
#   that a sanitizer ends,
# - runs LeakSanitizer at the exit of Python processes only: the compilers,
#   the shell and the other programs that tests start leak by design.
sentinel="$build/sanitizer-sentinel.so"
cat >"$build/sanitizer-sentinel.c" <<'C'
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char* const runtimes[] = {SANITIZER_RUNTIMES};

static ssize_t executable(char* path, size_t size) {
    ssize_t n = readlink("/proc/self/exe", path, size - 1);
    path[n > 0 ? n : 0] = '\0';
    return n;
}

static void record_death(void) {
    const char* dir = getenv("SKYRIG_SANITIZER_REPORTS");
    if (dir == NULL) return;
    char path[4096];
    snprintf(path, sizeof path, "%s/died.%ld", dir, (long)getpid());
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    char exe[4096];
    ssize_t n = executable(exe, sizeof exe - 1);
    if (n > 0) {
        exe[n++] = '\n';
        (void)!write(fd, exe, (size_t)n);
    }
    close(fd);
}

static void* runtime(size_t index) {
    return dlopen(runtimes[index], RTLD_LAZY | RTLD_NOLOAD);
}

__attribute__((constructor)) static void install(void) {
    const char* dir = getenv("SKYRIG_SANITIZER_REPORTS");
    if (dir == NULL) return;
    char prefix[4096];
    snprintf(prefix, sizeof prefix, "%s/report", dir);
    for (size_t i = 0; i < sizeof runtimes / sizeof runtimes[0]; ++i) {
        void* lib = runtime(i);
        if (lib == NULL) continue;
        void (*set_report_path)(const char*) =
            (void (*)(const char*))dlsym(lib, "__sanitizer_set_report_path");
        void (*set_death_callback)(void (*)(void)) =
            (void (*)(void (*)(void)))dlsym(lib, "__sanitizer_set_death_callback");
        if (set_report_path != NULL) set_report_path(prefix);
        if (set_death_callback != NULL) set_death_callback(record_death);
    }
}

// After the interpreter has finalised (exit() runs this after Py_Finalize).
__attribute__((destructor)) static void check_leaks(void) {
    char exe[4096];
    if (getenv("SKYRIG_SANITIZER_REPORTS") == NULL || executable(exe, sizeof exe) <= 0) return;
    const char* name = strrchr(exe, '/');
    if (strncmp(name != NULL ? name + 1 : exe, "python", 6) != 0) return;
    void* asan = runtime(0);
    void (*leak_check)(void) = asan ? (void (*)(void))dlsym(asan, "__lsan_do_leak_check") : NULL;
    if (leak_check != NULL) leak_check();
}
C
cc -shared -fPIC -O2 -Wall -o "$sentinel" "$build/sanitizer-sentinel.c" \
   -DSANITIZER_RUNTIMES="\"$asan\",\"$ubsan\"" -ldl

export SKYRIG_SANITIZED=1
export SKYRIG_SANITIZER_REPORTS="$reports"
export PYTHONMALLOC=malloc
export LD_PRELOAD="$asan $ubsan $sentinel${LD_PRELOAD:+ $LD_PRELOAD}"
export ASAN_OPTIONS="detect_leaks=1:leak_check_at_exit=0:halt_on_error=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1:log_path=$reports/report"
export LSAN_OPTIONS="suppressions=$build/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

cd "$root"
status=0
PYTHONPATH="$build${PYTHONPATH:+:$PYTHONPATH}" "$venv_python" -m pytest -p no:cacheprovider "$@" ||
    status=$?

found=$(find "$reports" -type f | sort)
if [ -n "$found" ]; then
    for report in $found; do
        echo "=== $report" >&2
        cat "$report" >&2
    done
    echo "sanitize.sh: FAILED, sanitizer reports in $reports (pytest exit status $status)" >&2
    exit 1
fi
echo "sanitize.sh: no sanitizer report (pytest exit status $status)"
exit $status
