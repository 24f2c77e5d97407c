"""The README's first set-up command, `tools/demo.sh`, run as a user would run it.

The whole-job tests build their own virtual environment (.venv-demo), which
takes a while on a fresh machine, so they run only with SKYRIG_DEMO_TEST=1.
The refusals start nothing and always run.
"""

import fcntl
import os
import re
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import sys
from pathlib import Path

import pytest

from expected_lines import CREATED_RUN, FINAL_LINE, SKIPPED_RUN
from support import ROOT

DEMO = "tools/demo.sh"  # exactly as the README writes it, from the checkout
ENDPOINT = re.compile(r"^== EC2 emulator \(moto\) listening on http://127\.0\.0\.1:(\d+)$", re.M)
KEY_FILE = re.compile(r"^== Private key file: (/\S+/norv_tuto_key\.pem)$", re.M)
WORKDIR = re.compile(r"^== Working directory (/\S+) ", re.M)

needs_demo = pytest.mark.skipif(
    os.environ.get("SKYRIG_DEMO_TEST") != "1",
    reason="builds .venv-demo; set SKYRIG_DEMO_TEST=1 to run",
)


@pytest.fixture
def demo_turn():
    """The whole-job tests share the checkout's .venv-demo, which the demo
    makes or reinstalls as it starts: with the suite spread over processes,
    each waits for its turn, holding a lock on this file (always there, made
    by no one at run time)."""
    with open(__file__) as me:
        fcntl.flock(me, fcntl.LOCK_EX)
        yield


def _user_env(**extra):
    """A user's shell: none of the dummy AWS settings the test session uses."""
    env = {name: value for name, value in os.environ.items() if not name.startswith("AWS_")}
    env.update(extra)
    return env


_WITH_SIGINT = """
import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.execv(sys.argv[1], sys.argv[1:])
"""


def _accepts(port):
    with socket.socket() as probe:
        probe.settimeout(2)
        return probe.connect_ex(("127.0.0.1", port)) == 0


@pytest.fixture
def scratch_dirs():
    """Removes the working directories the demo leaves for its user."""
    made = []
    yield made
    for path in made:
        shutil.rmtree(path, ignore_errors=True)


def _section(output, heading):
    """The lines after an "== <heading>" line, up to the next blank line."""
    lines = output.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("== " + heading)) + 1
    end = lines.index("", start)
    return lines[start:end]


@needs_demo
@pytest.mark.usefixtures("demo_turn")
def test_demo_shows_the_whole_life_and_stops_the_emulator(scratch_dirs):
    result = subprocess.run(
        [DEMO], cwd=ROOT, env=_user_env(), capture_output=True, text=True, timeout=900,
    )
    out = result.stdout
    scratch_dirs.extend(WORKDIR.findall(out))
    assert result.returncode == 0, out + result.stderr

    *first, first_final = _section(out, "First run")
    *second, second_final = _section(out, "Second run")
    assert first == CREATED_RUN
    assert second == SKIPPED_RUN
    assert second.count("=> Skipped") == 4 and "=> Yes" in second
    address = FINAL_LINE.fullmatch(first_final).group(1)
    assert FINAL_LINE.fullmatch(second_final).group(1) == address

    key_file = Path(KEY_FILE.search(out).group(1))
    assert stat.S_IMODE(key_file.stat().st_mode) == 0o600
    assert key_file.parent == Path(scratch_dirs[0])
    assert "== Key file mode: 0600 (read and write for its owner only)" in out.splitlines()

    before = _section(out, "skyrig status (what")
    assert 'Key pair "norv_tuto_key": exists' in before
    assert any(line.endswith("  running  " + address + "  host keys not pinned")
               for line in before)
    # The emulator's console carries no host keys: both trust on first use.
    config = _section(out, "skyrig ssh-config --accept-new")
    assert config[:3] == ["Host norv_tuto_instance", "  HostName " + address, "  User ec2-user"]
    assert config[-1] == "  StrictHostKeyChecking accept-new"
    [command] = _section(out, "skyrig ssh --accept-new --print")
    words = shlex.split(command)
    assert words[:3] == ["ssh", "-i", str(key_file)]
    assert "StrictHostKeyChecking=accept-new" in words and words[-1] == "ec2-user@" + address
    destroy = _section(out, "skyrig destroy --yes")
    for step in ('* Terminating instances tagged "norv_tuto_instance"...',
                 '* Deleting security group "norv_tuto_sg"...',
                 '* Deleting key pair "norv_tuto_key"...'):
        assert destroy[destroy.index(step) + 1] == "=> OK"
    after = _section(out, "skyrig status (nothing")
    assert 'Key pair "norv_tuto_key": absent' in after
    assert 'Security group "norv_tuto_sg": absent' in after
    assert "Instances tagged Name=\"norv_tuto_instance\": none" in after

    assert out.splitlines()[-1] == "== Emulator stopped"
    assert not _accepts(int(ENDPOINT.search(out).group(1)))


# Where the interrupt comes: inside a run, as the first run reads its keys;
# and as the destroy step's heading appears, which lands in bash between
# commands, in the interpreter starting the command, or in the command.
@needs_demo
@pytest.mark.usefixtures("demo_turn")
@pytest.mark.parametrize("trigger", ["* Getting credentials from file...",
                                     "== skyrig destroy --yes"])
def test_ctrl_c_stops_the_demo_and_the_emulator(trigger, scratch_dirs):
    # A new session, so that the interrupt reaches the script and its
    # children as a terminal's Ctrl-C reaches its foreground group, with
    # SIGINT's default action restored first: a test run started in the
    # background inherits SIGINT ignored, which bash can then neither trap
    # nor undo for its children.
    demo = subprocess.Popen(
        [sys.executable, "-c", _WITH_SIGINT, DEMO], cwd=ROOT, env=_user_env(),
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT, text=True, start_new_session=True,
    )
    seen = []
    try:
        for line in demo.stdout:
            seen.append(line)
            if line.startswith(trigger):
                os.killpg(demo.pid, signal.SIGINT)
                break
        seen.append(demo.stdout.read())
        status = demo.wait(timeout=120)
    finally:
        if demo.poll() is None:
            os.killpg(demo.pid, signal.SIGKILL)
            demo.wait()
    out = "".join(seen)
    scratch_dirs.extend(WORKDIR.findall(out))
    assert any(line.startswith(trigger) for line in out.splitlines()), out
    assert status == 130, out
    if trigger.startswith("*"):
        # Inside the run, the command itself reports the interrupt.  (At a
        # step's start it may land in the interpreter's own start-up, before
        # the command runs, and the interpreter prints its traceback then.)
        assert "Traceback" not in out
        assert "skyrig: interrupted" in out.splitlines()
        assert "== Second run" not in out
    assert "== skyrig status (nothing is left)" not in out
    assert out.splitlines()[-1] == "== Emulator stopped"
    assert not _accepts(int(ENDPOINT.search(out).group(1)))


@pytest.mark.parametrize(
    "variable, value",
    [
        ("AWS_ACCESS_KEY_ID", "AKIAREALLOOKINGKEY00"),
        ("AWS_SECRET_ACCESS_KEY", "real-looking-secret"),
        ("AWS_SESSION_TOKEN", "token"),
        ("AWS_PROFILE", "production"),
        ("AWS_WEB_IDENTITY_TOKEN_FILE", "/var/run/token"),
    ],
)
def test_demo_refuses_to_start_with_real_credentials(variable, value, tmp_path):
    # HOME points elsewhere so that nothing of the caller's is touched.
    result = subprocess.run(
        [DEMO], cwd=ROOT, env=_user_env(**{variable: value}, HOME=str(tmp_path)),
        capture_output=True, text=True, timeout=60,
    )
    assert result.returncode == 2
    assert result.stdout == ""
    assert f"refusing to start: this environment carries AWS credentials ({variable})" in (
        result.stderr)
    assert value not in result.stderr
    assert f"env -u {variable} tools/demo.sh" in result.stderr
