"""The build refuses what it cannot make: the configure step stops with a
message that says why, before anything is compiled."""

import pytest

pytestmark = pytest.mark.any_interpreter

from subprocess_helpers import configure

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
