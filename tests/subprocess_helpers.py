"""Fresh interpreters for import-time and process-wide behaviour.

``run_python(code)`` runs ``code`` in a new ``sys.executable`` with the
module's build directory first on ``PYTHONPATH``.  The code finds a few
helpers already defined:

- ``report(**values)`` writes ``values`` as JSON to a side file, so that the
  child's standard output stays free for what the module prints;
- ``entries(exc)`` lists ``(name, filename, globals)`` for every traceback
  entry of ``exc``, outermost first;
- ``module_dir`` and ``module_file``: where the tested build lives.

The result carries the report, the child's stdout and stderr and its exit
status.  A child that exits with an error fails the calling test with its
stderr, unless ``check=False``.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
import textwrap
from dataclasses import dataclass

import skyrig

MODULE_FILE = skyrig.__file__
MODULE_DIR = os.path.dirname(MODULE_FILE)

_PRELUDE = '''\
import io as _io
import json as _json
import os as _os

# io.open stays the real open even when a test replaces builtins.open.
_real_open = _io.open
module_dir = {module_dir!r}
module_file = {module_file!r}


def report(**values):
    with _real_open(_os.environ["SKYRIG_TEST_REPORT"], "w") as _file:
        _json.dump(values, _file)


def entries(exc):
    found = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        found.append((code.co_name, code.co_filename, tb.tb_frame.f_globals))
        tb = tb.tb_next
    return found


'''


@dataclass
class Child:
    report: dict | None
    stdout: str
    stderr: str
    returncode: int


def run_python(code, *, path=MODULE_DIR, cwd=None, options=(), check=True, timeout=120):
    """Runs dedented ``code`` in a fresh interpreter; see the module docstring."""
    cwd = os.fspath(cwd) if cwd is not None else None
    handle, report_file = tempfile.mkstemp(prefix="skyrig-report-", suffix=".json")
    os.close(handle)
    env = dict(os.environ)
    env.pop("PYTHONWARNINGS", None)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (path, env.get("PYTHONPATH")) if p)
    env["SKYRIG_TEST_REPORT"] = report_file
    source = _PRELUDE.format(module_dir=MODULE_DIR, module_file=MODULE_FILE)
    source += textwrap.dedent(code)
    try:
        done = subprocess.run(
            [sys.executable, *options, "-c", source],
            cwd=cwd,
            env=env,
            capture_output=True,
            text=True,
            timeout=timeout,
        )
        with open(report_file) as file:
            text = file.read()
        report = json.loads(text) if text else None
    finally:
        if os.path.exists(report_file):
            os.remove(report_file)
    if check and done.returncode != 0:
        raise AssertionError(
            "child interpreter failed with status %d:\n%s" % (done.returncode, done.stderr)
        )
    return Child(report, done.stdout, done.stderr, done.returncode)


def configure(directory, *cmake_options, environment=None):
    """Configures a build of the module in ``directory`` with extra CMake
    options (and extra ``environment`` variables), as the variant builds do;
    returns (the finished configure step, cmake, the environment to build
    with).  Skips the test when cmake or ninja is missing."""
    import shutil

    import pytest

    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    search = os.pathsep.join([os.path.dirname(sys.executable), os.environ.get("PATH", "")])
    cmake = shutil.which("cmake", path=search)
    ninja = shutil.which("ninja", path=search)
    if cmake is None or ninja is None:
        pytest.skip("cmake and ninja are needed to build the module")
    env = dict(os.environ, PATH=search, **(environment or {}))
    env.pop("LD_PRELOAD", None)  # the compilers run without the sanitizer runtimes
    done = subprocess.run(
        [cmake, "-S", root, "-B", os.fspath(directory), "-G", "Ninja",
         "-DCMAKE_MAKE_PROGRAM=" + ninja, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
         "-DPython_EXECUTABLE=" + sys.executable, *cmake_options],
        env=env, capture_output=True, text=True,
    )
    return done, cmake, env


def build_variant(directory, *cmake_options):
    """Builds the module into ``directory`` with extra CMake options (a few
    seconds) and returns ``directory``; skips the test when cmake or ninja is
    missing.  Under tools/sanitize.sh the variant is sanitized too."""
    import pytest

    directory = os.fspath(directory)
    options = list(cmake_options)
    if os.environ.get("SKYRIG_SANITIZED") == "1":
        options.append("-DSKYRIG_SANITIZE=ON")
    done, cmake, env = configure(directory, *options)
    if done.returncode == 0:
        done = subprocess.run([cmake, "--build", directory], env=env, capture_output=True,
                              text=True)
    if done.returncode != 0:
        pytest.fail("building the variant failed:\n" + done.stdout + done.stderr)
    return directory
