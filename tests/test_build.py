"""The build refuses what it cannot make: the configure step stops with a
message that says why, before anything is compiled."""

import os

import pytest

from subprocess_helpers import configure

pytestmark = pytest.mark.any_interpreter

# What a build from source without a toolchain says after CMake's message.
TOOLCHAIN_HELP = (
    "A build needs a C++17 compiler (GCC or Clang) and the Python headers of the interpreter "
    "it is for: on Debian or Ubuntu `apt-get install g++ python3-dev`, on Fedora "
    "`dnf install gcc-c++ python3-devel`. Without any of them, install a binary wheel instead: "
    "there is one for CPython 3.9 to 3.13 on Linux x86_64"
)

REFUSALS = {
    # CMake takes a compiler ID set in advance as already detected, which
    # stands in for a machine whose compiler is neither GCC nor Clang.
    "compiler-not-gcc-or-clang": (
        ["-DCMAKE_CXX_COMPILER_ID_RUN=1", "-DCMAKE_CXX_COMPILER_ID=MSVC"], {},
        "skyrig needs GCC or Clang",
    ),
    # A machine without a compiler: CXX names one that cannot compile.
    "no-compiler": (
        [], {"CXX": "/bin/false"},
        "no working C++ compiler was found. " + TOOLCHAIN_HELP,
    ),
    "no-python-headers": (
        ["-DPython_INCLUDE_DIR=/nonexistent/include"], {},
        "no Python 3.9 or newer with its headers (Python.h) was found. " + TOOLCHAIN_HELP,
    ),
    "cache-slots-zero": (
        ["-DSKYRIG_TRACEBACK_CODE_SLOTS=0"], {},
        "SKYRIG_TRACEBACK_CODE_SLOTS must be a positive number, not '0'",
    ),
    "cache-slots-word": (
        ["-DSKYRIG_TRACEBACK_CODE_SLOTS=many"], {},
        "SKYRIG_TRACEBACK_CODE_SLOTS must be a positive number, not 'many'",
    ),
}


@pytest.mark.parametrize("options, environment, message", REFUSALS.values(), ids=REFUSALS.keys())
def test_configure_refuses(tmp_path, options, environment, message):
    done, _, _ = configure(tmp_path, *options, environment=environment)
    assert done.returncode != 0
    # CMake wraps long messages; compare with the line breaks undone.
    assert message in " ".join(done.stderr.split())
    assert not list(tmp_path.glob("*.so"))


# The newest symbol version of each library that the oldest systems of the
# binary wheels (manylinux2014: glibc 2.17, GCC 4.8) provide.
WHEEL_FLOORS = {"GLIBC": (2, 17), "GLIBCXX": (3, 4, 19), "CXXABI": (1, 3, 7)}


@pytest.mark.parametrize("module", ["skyrig", "skyrig_cli"])
@pytest.mark.skipif(os.environ.get("SKYRIG_SANITIZED") == "1",
                    reason="the sanitized build is no wheel: its instrumented code keeps library "
                           "calls that the optimised build of a wheel leaves out")
def test_module_needs_no_newer_system_than_the_wheels(module):
    # The wheel build refuses such a module too, but only when it is run;
    # the modules under test are compiled the same way, so this says it at
    # once, naming the symbols.
    import importlib
    import re
    import shutil
    import subprocess

    objdump = shutil.which("objdump")
    if objdump is None:
        pytest.skip("no objdump on PATH")
    path = importlib.import_module(module).__file__
    table = subprocess.run([objdump, "-T", path], capture_output=True, text=True,
                           check=True).stdout
    too_new = []
    for line in table.splitlines():
        found = re.search(r"\(?\b(GLIBC|GLIBCXX|CXXABI)_([0-9.]+)\)?\s+(\S+)$", line)
        if found:
            library, version, symbol = found.groups()
            if tuple(int(part) for part in version.split(".")) > WHEEL_FLOORS[library]:
                too_new.append(f"{symbol} ({library}_{version})")
    assert too_new == []
