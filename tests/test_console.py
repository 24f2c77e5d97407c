"""The console command `skyrig`: one whole run in the current directory, in a
process of its own, against moto's server on 127.0.0.1."""

import os
import re
import stat
import subprocess
import sys
from pathlib import Path

import pytest

from expected_lines import CREATED_RUN, FINAL_LINE, SKIPPED_RUN
from support import reset_moto

SCRIPT = Path(sys.executable).with_name("skyrig")

# Both ways of starting a run: the installed console command, and the
# interpreter line it stands for.
COMMANDS = {
    "console script": [str(SCRIPT)],
    "python -c": [sys.executable, "-c", "import skyrig; skyrig.main()"],
}


@pytest.fixture
def fresh_server(moto_server):
    """moto's server with an empty account, emptied again afterwards."""
    reset_moto(moto_server)
    yield moto_server
    reset_moto(moto_server)


def _run(command, cwd, endpoint):
    env = dict(os.environ, AWS_ENDPOINT_URL_EC2=endpoint, NO_PROXY="127.0.0.1", no_proxy="127.0.0.1")
    return subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True, timeout=120)


@pytest.fixture(params=sorted(COMMANDS))
def command(request):
    if request.param == "console script" and not SCRIPT.exists():
        pytest.skip(f"no installed console script at {SCRIPT} (not an installed skyrig)")
    return COMMANDS[request.param]


def test_run_creates_then_reuses_and_exits_zero(command, rootkey, fresh_server):
    first = _run(command, rootkey.parent, fresh_server)
    assert (first.returncode, first.stderr) == (0, "")
    *steps, final = first.stdout.splitlines()
    assert steps == CREATED_RUN
    address = FINAL_LINE.fullmatch(final).group(1)

    key_file = rootkey.parent / "norv_tuto_key.pem"
    assert key_file.read_text().startswith("-----BEGIN")
    assert stat.S_IMODE(key_file.stat().st_mode) == 0o600

    second = _run(command, rootkey.parent, fresh_server)
    assert (second.returncode, second.stderr) == (0, "")
    assert second.stdout.splitlines() == SKIPPED_RUN + [final]
    assert FINAL_LINE.fullmatch(final).group(1) == address


def test_failure_exits_non_zero(command, workdir, fresh_server):
    result = _run(command, workdir, fresh_server)
    assert result.returncode == 1
    assert result.stdout == "* Getting credentials from file...\n"
    lines = result.stderr.splitlines()
    if command == COMMANDS["console script"]:
        # The command line says what went wrong and what to do, in two lines.
        assert lines[0] == f"skyrig: error: no credentials file at {workdir}/rootkey.csv"
        assert len(lines) == 2 and "AWSAccessKeyId=" in lines[1]
    else:
        assert lines[0] == "Traceback (most recent call last):"
        assert lines[-1] == "FileNotFoundError: [Errno 2] No such file or directory: 'rootkey.csv'"
        entries = re.findall(r'File "skyrig\.cpp", line \d+, in (skyrig\.\w+)', result.stderr)
        assert entries == ["skyrig.main", "skyrig.read_credentials_file"]
    assert not (workdir / "norv_tuto_key.pem").exists()
