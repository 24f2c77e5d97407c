#!/usr/bin/env bash
# Static checks of the C++ sources: a build with -Wall -Wextra -Werror
# (SKYRIG_WERROR=ON), then clang-tidy over src/**/*.cpp with the checks in
# .clang-tidy and the compile commands of that build (so with the Python
# headers the module is built against).  Fails on any warning of either.
#
#   tools/static-checks.sh
#
# SKYRIG_PYTHON picks the interpreter whose headers are used (default
# python3), SKYRIG_BUILD the build folder (default build/static-<version>),
# CLANG_TIDY the clang-tidy binary (default clang-tidy; Debian's package is
# installed with apt-get when missing).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
python=$(command -v "${SKYRIG_PYTHON:-python3}")
version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
build=${SKYRIG_BUILD:-$root/build/static-$version}
tidy=${CLANG_TIDY:-clang-tidy}

if ! command -v "$tidy" >/dev/null 2>&1; then
    "$root/tools/apt-install.sh" clang-tidy
fi
if ! command -v cmake >/dev/null 2>&1 || ! command -v ninja >/dev/null 2>&1; then
    # The test environment brings both.
    export PATH="$(dirname "$("$root/tools/test-venv.sh" "$python" "$root/.venv-$version")"):$PATH"
fi

echo "=== build with -Werror ($(c++ --version | head -n 1))"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DPython_EXECUTABLE="$python" -DSKYRIG_WERROR=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
# A clean build, so that every source is compiled (and warned about) again.
cmake --build "$build" --clean-first

echo "=== $("$tidy" --version | grep -i version | head -n 1)"
mapfile -t sources < <(cd "$root" && find src -name '*.cpp' | sort)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
# One process per source, side by side; --quiet leaves only the findings.
printf '%s\n' "${sources[@]}" |
    (cd "$root" && xargs -P "$(nproc)" -n 1 "$tidy" --quiet -p "$build") >"$log" 2>&1 || status=$?
# clang-tidy prints "N warnings generated" for suppressed system-header
# warnings; everything else is a finding.
grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' "$log" || true
if [ $status -ne 0 ] || grep -q -E '(warning|error):' "$log"; then
    echo "static-checks.sh: clang-tidy found something (status $status)" >&2
    exit 1
fi
echo "static-checks.sh: ${#sources[@]} sources, no warning from the compiler or clang-tidy"
