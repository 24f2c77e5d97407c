#!/usr/bin/env bash
# The packaging checks: the sdist and the wheels that tools/wheels.sh makes,
# checked as a user without a compiler would get them.
#
#   tools/package-checks.sh
#
# 1. tools/wheels.sh: the sdist, and from it a manylinux_2_17_x86_64 wheel
#    per CPython 3.9 to 3.13 that pyenv has.
# 2. The sdist holds exactly its list of files; twine check --strict passes
#    on the sdist and every wheel.
# 3. Each wheel is installed into a new environment of its interpreter with
#    --only-binary :all:, no compiler on PATH and CC/CXX=/bin/false; then
#    skyrig --version and --help, the import of both modules, and mypy
#    reading the stub.
# 4. The test suite of the unpacked sdist against the installed wheel: on the
#    oldest interpreter with exactly the boto3 and botocore floors of
#    pyproject.toml, on the newest with their latest releases, side by side.
# 5. The sources build with Clang and libc++ and -Werror (clang and
#    libc++-dev are installed with apt-get when missing).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/tools/package-env.sh"
wheelhouse=${SKYRIG_WHEELHOUSE:-$root/wheelhouse}
export SKYRIG_WHEELHOUSE=$wheelhouse
tools=$(package_tools)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
quiet_pip() {
    # (The filter drops pip's notes about this machine's missing mirror folders.)
    PYTHONWARNINGS=ignore "$@" --quiet --disable-pip-version-check \
        2> >(grep -v 'is ignored: it is neither a file nor a directory' >&2)
}
fail() { echo "package-checks.sh: $*" >&2; exit 1; }

"$root/tools/wheels.sh"
sdist=$(ls "$wheelhouse"/skyrig-*.tar.gz)
mapfile -t wheels < <(ls "$wheelhouse"/skyrig-*.whl)

echo "=== sdist contents"
tar -xzf "$sdist" -C "$work"
unpacked=$(ls -d "$work"/skyrig-*/)
have=$(cd "$unpacked" && find . -type f ! -name PKG-INFO | sed 's|^\./||' | sort)
if git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
    # What the sdist's list names among the tracked files, and nothing else.
    want=$(cd "$root" && git ls-files -- pyproject.toml CMakeLists.txt README.md LICENSE \
               ':(glob)src/**/*.cpp' ':(glob)src/**/*.h' src/skyrig.pyi ':(glob)tests/*.py' \
               ':(glob)tests/inject/*.py' ':(glob)tests/native/*.cpp' \
               tools/demo.sh tools/moto_server.py | sort)
    diff <(echo "$want") <(echo "$have") || fail "the sdist does not hold exactly the listed files"
    # Whatever else a tree holds stays out: a copy of the tracked files with
    # strays planted, at the top and among the listed ones, packs the same.
    stray=$work/stray-tree
    mkdir -p "$stray"
    (cd "$root" && git ls-files -z | xargs -0 cp --parents -t "$stray")
    mkdir -p "$stray/venv/bin" "$stray/wheelhouse" "$stray/.cache" "$stray/tests/__pycache__"
    for planted in venv/bin/python wheelhouse/skyrig-0.0.1-py3-none-any.whl core .env \
                   .cache/key src/core src/module/body.o src/module/notes.txt tests/rootkey.csv \
                   tests/core tests/__pycache__/support.cpython-39.pyc tools/secret.sh; do
        echo planted >"$stray/$planted"
    done
    "$tools/python" -m build --sdist --outdir "$work/stray-dist" "$stray" >"$work/stray.log" 2>&1 ||
        { cat "$work/stray.log" >&2; fail "no sdist from a tree with strays"; }
    packed=$(tar -tzf "$work"/stray-dist/skyrig-*.tar.gz | sed -e 's|^[^/]*/||' -e '/^$/d' -e '/\/$/d' \
             -e '/^PKG-INFO$/d' | sort)
    diff <(echo "$have") <(echo "$packed") || fail "the sdist of a tree with strays holds them"
fi
echo "$(echo "$have" | wc -l) files, as listed"

echo "=== twine check --strict"
"$tools/twine" --no-color check --strict "$sdist" "${wheels[@]}"

# Installs one wheel as a user without a compiler would, into a new
# environment of its interpreter, and runs the command, the imports and mypy.
prove_wheel() {
    local wheel=$1 tag python venv home
    tag=$(basename "$wheel" | cut -d- -f3)
    python=${python_of[$tag]:-}
    [ -n "$python" ] || fail "no interpreter for $wheel"
    venv=$work/venv-$tag
    home=$work/home-$tag
    mkdir -p "$home"
    "$python" -m venv "$venv"
    # Only the environment's own folder on PATH: no compiler, no cmake.
    local -a bare=(env -i HOME="$home" PATH="$venv/bin" CC=/bin/false CXX=/bin/false LANG=C.UTF-8)
    for compiler in cc c++ gcc g++ clang clang++; do
        ! "${bare[@]}" "$venv/bin/python" -c "import shutil, sys; sys.exit(shutil.which('$compiler') is None)" ||
            fail "a compiler is on PATH"
    done
    quiet_pip "${bare[@]}" "$venv/bin/python" -m pip install --only-binary :all: "$wheel" mypy
    "${bare[@]}" "$venv/bin/skyrig" --version
    "${bare[@]}" "$venv/bin/skyrig" --help >/dev/null
    "${bare[@]}" "$venv/bin/python" -c 'import skyrig, skyrig_cli'
    # mypy must read the installed stub: a wrong call is an error only then.
    printf 'import skyrig\nskyrig.main()\n' >"$home/good.py"
    printf 'import skyrig\nskyrig.main(1)\n' >"$home/bad.py"
    (cd "$home" && "${bare[@]}" "$venv/bin/mypy" --no-incremental good.py >/dev/null) ||
        fail "mypy did not take $wheel's stub"
    if (cd "$home" && "${bare[@]}" "$venv/bin/mypy" --no-incremental bad.py >/dev/null); then
        fail "mypy did not check a call against $wheel's stub"
    fi
    echo "$(basename "$wheel"): installs without a compiler; command, imports and stub work"
}

declare -A python_of
for python in $(package_pythons); do
    python_of[$("$python" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')]=$python
done
echo "=== each wheel without a compiler"
# Side by side: each in an environment of its own, mostly waiting on pip.
declare -A proofs=()
for wheel in "${wheels[@]}"; do
    prove_wheel "$wheel" >"$work/prove-$(basename "$wheel").log" 2>&1 &
    proofs[$wheel]=$!
done
proved=0
for wheel in "${wheels[@]}"; do
    wait "${proofs[$wheel]}" || proved=1
    cat "$work/prove-$(basename "$wheel").log"
done
[ $proved = 0 ] || fail "a wheel failed its checks without a compiler"

# The suite of the unpacked sdist against an installed wheel, its test
# extra added after the compiler-free install (the tests build variants).
suite() {
    local tag=$1 constraints=$2 venv=$work/venv-$1
    local -a extras
    mapfile -t extras < <("$venv/bin/python" - "$unpacked/pyproject.toml" <<'EOF'
import sys
try:
    import tomllib
except ImportError:  # before 3.11
    from pip._vendor import tomli as tomllib
with open(sys.argv[1], "rb") as f:
    print("\n".join(tomllib.load(f)["project"]["optional-dependencies"]["test"]))
EOF
    )
    quiet_pip "$venv/bin/python" -m pip install -c "$constraints" boto3 botocore "${extras[@]}"
    "$venv/bin/python" -m pip list 2>/dev/null | grep -E '^(boto3|botocore) ' | tr -s ' ' | tr '\n' ' '
    echo
    # The modules under test are the wheel's, in the environment.
    (cd "$unpacked" && "$venv/bin/python" -c '
import os, sys, skyrig, skyrig_cli
for module in (skyrig, skyrig_cli):
    if not module.__file__.startswith(sys.prefix + os.sep):
        sys.exit("%s comes from %s, not from the installed wheel" % (module.__name__, module.__file__))')
    (cd "$unpacked" && "$venv/bin/python" -m pytest -q -p no:cacheprovider -n "$workers" --dist worksteal)
}

oldest=$(basename "${wheels[0]}" | cut -d- -f3)
newest=$oldest
for wheel in "${wheels[@]}"; do
    tag=$(basename "$wheel" | cut -d- -f3)
    [ "${tag#cp3}" -lt "${oldest#cp3}" ] && oldest=$tag
    [ "${tag#cp3}" -gt "${newest#cp3}" ] && newest=$tag
done
# The floors exactly, from the sdist's own requirements.
sed -n 's/^Requires-Dist: \(boto3\|botocore\)>=\([0-9.]*\)$/\1==\2/p' "$unpacked/PKG-INFO" >"$work/floors.txt"
[ "$(wc -l <"$work/floors.txt")" = 2 ] || fail "no floors for boto3 and botocore in PKG-INFO"
: >"$work/latest.txt"

echo "=== test suite against the installed wheels: $oldest with the floors, $newest with the latest"
# The whole logs are kept in build/ for a failure's details.
logs=$root/build/package-checks
# The two suites share the cores, as the checks beside them do.
workers=$(( ($(nproc) + 3) / 4 ))
mkdir -p "$logs"
suite "$oldest" "$work/floors.txt" >"$logs/suite-$oldest.log" 2>&1 &
floors_pid=$!
suite "$newest" "$work/latest.txt" >"$logs/suite-$newest.log" 2>&1 &
latest_pid=$!
status=0
# The versions in use, then pytest's summary (every failure is named there).
summary() { head -n 1 "$1"; sed -n '/short test summary info/,$p' "$1" | grep . || tail -n 20 "$1"; }
wait $floors_pid || status=1
echo "--- $oldest, with the floors"
summary "$logs/suite-$oldest.log"
wait $latest_pid || status=1
echo "--- $newest, with the latest releases"
summary "$logs/suite-$newest.log"
[ $status = 0 ] || fail "the test suite failed against an installed wheel (logs in $logs)"

echo "=== Clang and libc++, -Werror"
if ! command -v clang++ >/dev/null 2>&1 || ! echo '#include <version>' |
        clang++ -stdlib=libc++ -x c++ -fsyntax-only - >/dev/null 2>&1; then
    "$root/tools/apt-install.sh" clang libc++-dev libc++abi-dev
fi
clang_build=$root/build/clang-libc++
venv=$work/venv-$newest
# A fresh folder: a cache of another interpreter's or compiler's would win.
rm -rf "$clang_build"
PATH="$venv/bin:$PATH" cmake -S "$root" -B "$clang_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-stdlib=libc++ \
    -DCMAKE_MODULE_LINKER_FLAGS=-stdlib=libc++ -DPython_EXECUTABLE="$venv/bin/python" \
    -DSKYRIG_WERROR=ON >/dev/null
PATH="$venv/bin:$PATH" cmake --build "$clang_build" >"$work/clang.log" 2>&1 ||
    { cat "$work/clang.log" >&2; fail "the Clang and libc++ build failed"; }
# Built against libc++, the modules load and run their command.
(cd "$work" && PYTHONPATH="$clang_build" "$venv/bin/python" -c '
import skyrig, skyrig_cli, sys
sys.argv = ["skyrig", "--version"]
skyrig_cli.main()')
echo "package-checks.sh: sdist and ${#wheels[@]} wheels checked"
