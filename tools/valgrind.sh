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
# processes run natively (--trace-children=no).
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
venv=${SKYRIG_VENV:-$root/build/venv-$version}

if ! command -v valgrind >/dev/null 2>&1; then
    echo "valgrind.sh: installing valgrind" >&2
    { export DEBIAN_FRONTEND=noninteractive; apt-get update -q && apt-get install -y -q valgrind; } >&2
fi

venv_python=$("$root/tools/test-venv.sh" "$python" "$venv")
export PATH="$(dirname "$venv_python"):$PATH"
SKYRIG_PYTHON="$venv_python" SKYRIG_BUILD="$build" "$root/tools/dev.sh" true
module=$(find "$build" -maxdepth 1 -name 'skyrig.*.so' | head -n 1)

if [ $# -eq 0 ]; then
    set -- tests/test_calls.py tests/test_credentials.py tests/test_reader.py \
           tests/test_settings.py tests/test_provisioning_fake.py tests/test_main.py \
           tests/test_leaks.py tests/test_smoke.py
fi

reports="$build/memcheck"
rm -rf "$reports"
mkdir -p "$reports"
# glibc's AVX2 wmemcmp compares whole 32-byte words and may read past the end
# of a str's buffer (but never past the allocation's page); memcheck 3.19
# takes that for an invalid read inside CPython's unicode_compare.
cat >"$reports/local.supp" <<'SUPP'
{
   glibc-wmemcmp-avx2-reads-whole-words
   Memcheck:Addr32
   fun:__wmemcmp_avx2_movbe
}
{
   glibc-wmemcmp-avx2-reads-whole-words-16
   Memcheck:Addr16
   fun:__wmemcmp_avx2_movbe
}
SUPP
suppressions=("--suppressions=$reports/local.supp")
# CPython's own suppressions, as Debian ships them with python3.
for file in /usr/lib/valgrind/python3.supp; do
    if [ -f "$file" ]; then suppressions+=("--suppressions=$file"); fi
done

cd "$root"
status=0
# Fewer and shorter leak rounds: under memcheck they are here for the paths
# they take, the counting itself is done by tools/refleak.sh and the suite.
SKYRIG_LEAK_ROUNDS=${SKYRIG_LEAK_ROUNDS:-1:3:3} PYTHONMALLOC=malloc \
PYTHONPATH="$build${PYTHONPATH:+:$PYTHONPATH}" \
valgrind --tool=memcheck --trace-children=no --child-silent-after-fork=yes \
    --num-callers=40 --error-limit=no \
    --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite \
    "${suppressions[@]}" --xml=yes --xml-file="$reports/memcheck.%p.xml" \
    --log-file="$reports/memcheck.%p.log" \
    "$venv_python" -m pytest -p no:cacheprovider -q "$@" || status=$?

"$venv_python" - "$reports" "$module" "$status" <<'EOF'
import collections
import glob
import os
import sys
import xml.etree.ElementTree as ET

reports, module, status = sys.argv[1], os.path.realpath(sys.argv[2]), int(sys.argv[3])
# Kinds that fail the run when the module is on the stack.
FATAL = ("InvalidRead", "InvalidWrite", "InvalidFree", "MismatchedFree", "UninitCondition",
         "UninitValue", "SyscallParam", "Overlap", "InvalidMemPool", "Leak_DefinitelyLost")
# Between an allocation and the module's frame, these mean that the block was
# not the module's own: Python code ran in between (an import, a call into
# the SDK), or the block is an interned str, which CPython 3.12 and later make
# immortal and abandon at exit (the module keeps its interned names for the
# life of the process on purpose).
NOT_OURS = ("_PyEval_EvalFrameDefault", "PyImport_ImportModuleLevelObject",
            "PyUnicode_InternFromString", "PyUnicode_InternInPlace", "_PyUnicode_InternImmortal",
            "_PyUnicode_InternMortal")


def module_frame(error):
    """Index of the innermost frame in the module, or None."""
    for index, frame in enumerate(error.iter("frame")):
        obj = frame.findtext("obj") or ""
        if obj and os.path.realpath(obj) == module:
            return index
    return None


def in_module(error):
    index = module_frame(error)
    if index is None:
        return False
    if error.findtext("kind").startswith("Leak_"):
        callees = [frame.findtext("fn") or "" for frame in list(error.iter("frame"))[:index]]
        return not any(fn in NOT_OURS for fn in callees)
    return True


def describe(error):
    lines = [error.findtext("kind") + ": " + (error.findtext("what") or error.findtext("xwhat/text") or "")]
    for frame in list(error.iter("frame"))[:12]:
        where = frame.findtext("fn") or frame.findtext("obj") or "?"
        if frame.findtext("file"):
            where += " (%s:%s)" % (frame.findtext("file"), frame.findtext("line"))
        lines.append("    " + where)
    return "\n".join(lines)

total = collections.Counter()
ours = collections.Counter()
shown = []
processes = 0
for path in sorted(glob.glob(os.path.join(reports, "memcheck.*.xml"))):
    try:
        root = ET.parse(path).getroot()
    except ET.ParseError as error:
        print("valgrind.sh: unreadable report %s: %s" % (path, error))
        ours["unreadable report"] += 1
        continue
    processes += 1
    for error in root.iter("error"):
        kind = error.findtext("kind")
        total[kind] += 1
        if in_module(error):
            ours[kind] += 1
            if kind in FATAL and len(shown) < 20:
                shown.append(describe(error))

print("memcheck: %d process(es), pytest exit status %d" % (processes, status))
print("  all errors by kind:  %s" % (dict(total) or "none"))
print("  the module's:        %s" % (dict(ours) or "none"))
print("  (an error is the module's when the module is on its stack; a leak when")
print("  the module allocated it without Python code in between, interned str aside)")
for text in shown:
    print(text)
fatal = sum(count for kind, count in ours.items() if kind in FATAL or kind == "unreadable report")
sys.exit(1 if fatal or status else 0)
EOF
