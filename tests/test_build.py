"""The build refuses what it cannot make: the configure step stops with a
message that says why, before anything is compiled."""

import pytest

from subprocess_helpers import configure

REFUSALS = {
    # CMake takes a compiler ID set in advance as already detected, which
    # stands in for a machine whose compiler is neither GCC nor Clang.
    "compiler-not-gcc-or-clang": (
        ["-DCMAKE_CXX_COMPILER_ID_RUN=1", "-DCMAKE_CXX_COMPILER_ID=MSVC"],
        "skyrig needs GCC or Clang",
    ),
    "cache-slots-zero": (
        ["-DSKYRIG_TRACEBACK_CODE_SLOTS=0"],
        "SKYRIG_TRACEBACK_CODE_SLOTS must be a positive number, not '0'",
    ),
    "cache-slots-word": (
        ["-DSKYRIG_TRACEBACK_CODE_SLOTS=many"],
        "SKYRIG_TRACEBACK_CODE_SLOTS must be a positive number, not 'many'",
    ),
}


@pytest.mark.parametrize("options, message", REFUSALS.values(), ids=REFUSALS.keys())
def test_configure_refuses(tmp_path, options, message):
    done, _, _ = configure(tmp_path, *options)
    assert done.returncode != 0
    # CMake wraps long messages; compare with the line breaks undone.
    assert message in " ".join(done.stderr.split())
    assert not list(tmp_path.glob("*.so"))
