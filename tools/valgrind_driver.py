"""Sums up the memcheck reports of tools/valgrind.sh: errors by kind, and
among them the module's.  Exits non-zero on an invalid read, write or free
or a use of an uninitialised value with the module on the error's stack, on
a definitely lost block that the module allocated (directly through the C
API, with no Python code in between), on an unreadable report, and when
pytest itself failed.

    python tools/valgrind_driver.py REPORT_DIR MODULE_SO PYTEST_STATUS
"""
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
