"""The build refuses what it cannot make: the configure step stops with a
message that says why, before anything is compiled."""

import os
import shutil
import subprocess
import sys

import pytest

pytestmark = pytest.mark.any_interpreter

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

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
    search = os.pathsep.join([os.path.dirname(sys.executable), os.environ.get("PATH", "")])
    cmake = shutil.which("cmake", path=search)
    ninja = shutil.which("ninja", path=search)
    if cmake is None or ninja is None:
        pytest.skip("cmake and ninja are needed to configure the build")
    env = dict(os.environ, PATH=search)
    env.pop("LD_PRELOAD", None)
    done = subprocess.run(
        [cmake, "-S", ROOT, "-B", str(tmp_path), "-G", "Ninja", "-DCMAKE_MAKE_PROGRAM=" + ninja,
         "-DPython_EXECUTABLE=" + sys.executable, *options],
        env=env, capture_output=True, text=True,
    )
    assert done.returncode != 0
    # CMake wraps long messages; compare with the line breaks undone.
    assert message in " ".join(done.stderr.split())
    assert not list(tmp_path.glob("*.so"))
