"""The `skyrig` command line as a user drives it: the installed console script
in a process of its own, in a scratch directory, against moto's server on
127.0.0.1.  Faults the emulator cannot produce are injected in the child
through botocore's event system (tests/inject/sitecustomize.py)."""

import importlib.util
import json
import os
import pty
import shlex
import signal
import re
import select
import socket
import stat
import subprocess
import sys
from pathlib import Path

import boto3
import pytest

from expected_lines import CREATED_RUN, FINAL_LINE, SKIPPED_RUN
from support import DEFAULT_SETTINGS, ROOT, reset_moto

SCRIPT = Path(sys.executable).with_name("skyrig")
INJECT = ROOT / "tests" / "inject"
ACCESS_KEY_ID = "AKIDCLITESTKEY000000"
SECRET = "cli/test/secret/never/printed/0000000000"
ROOTKEY = f"AWSAccessKeyId={ACCESS_KEY_ID}\nAWSSecretKey={SECRET}\n"
REGION = "eu-central-1"


# Without an installed console script (a development build, as the sanitizer
# and leak-check runs use), the command runs as that script would run it.
AS_SCRIPT = "import sys, skyrig_cli; sys.argv[0] = 'skyrig'; sys.exit(skyrig_cli.main())"


def _command():
    try:
        if "skyrig_cli" in SCRIPT.read_text(errors="replace"):
            return [str(SCRIPT)]
    except OSError:
        pass
    if importlib.util.find_spec("skyrig_cli") is not None:
        return [sys.executable, "-c", AS_SCRIPT]
    return None


COMMAND = _command()
pytestmark = [
    pytest.mark.end_to_end,
    pytest.mark.skipif(COMMAND is None,
                       reason=f"no console script for the command line at {SCRIPT}, nor skyrig_cli"),
]


@pytest.fixture
def server(moto_server):
    """moto's server with an empty account, emptied again afterwards."""
    reset_moto(moto_server)
    yield moto_server
    reset_moto(moto_server)


@pytest.fixture
def home(tmp_path):
    """The user's directory, holding a valid rootkey.csv."""
    (tmp_path / "rootkey.csv").write_text(ROOTKEY)
    return tmp_path


def _env(endpoint, **extra):
    env = dict(os.environ, AWS_ENDPOINT_URL_EC2=endpoint, NO_PROXY="127.0.0.1",
               no_proxy="127.0.0.1", PYTHONUNBUFFERED="1")
    if any(name.startswith("SKYRIG_TEST_") for name in extra):
        env["PYTHONPATH"] = os.pathsep.join(
            p for p in (str(INJECT), env.get("PYTHONPATH")) if p)
    env.update(extra)
    return env


def skyrig(cwd, endpoint, *args, stdin=subprocess.DEVNULL, **env):
    return subprocess.run([*COMMAND, *args], cwd=cwd, env=_env(endpoint, **env), stdin=stdin,
                          capture_output=True, text=True, timeout=120)


def ec2(endpoint, region=REGION):
    return boto3.client("ec2", region_name=region, endpoint_url=endpoint,
                        aws_access_key_id=ACCESS_KEY_ID, aws_secret_access_key=SECRET)


def _alive(client, **filters):
    wanted = [{"Name": name.replace("_", "-").replace("tag-", "tag:"), "Values": [value]}
              for name, value in filters.items()]
    wanted.append({"Name": "instance-state-name",
                   "Values": ["pending", "running", "shutting-down", "stopping", "stopped"]})
    pages = client.get_paginator("describe_instances").paginate(Filters=wanted)
    return [i for page in pages for r in page["Reservations"] for i in r["Instances"]]


def resources(endpoint, region=REGION, key="norv_tuto_key", group="norv_tuto_sg",
              tag="norv_tuto_instance"):
    """What the account holds of the three resources, by name."""
    client = ec2(endpoint, region)
    pairs = client.describe_key_pairs(Filters=[{"Name": "key-name", "Values": [key]}])
    groups = client.describe_security_groups(Filters=[{"Name": "group-name", "Values": [group]}])
    return {
        "key_pair": [p["KeyName"] for p in pairs["KeyPairs"]],
        "group": [g["GroupId"] for g in groups["SecurityGroups"]],
        "instances": [i["InstanceId"] for i in _alive(client, tag_Name=tag)],
    }


def waiting_line(ids):
    """What destroy says on standard error as it starts to wait for `ids`."""
    verb = "is" if len(ids) == 1 else "are"
    return f"skyrig: waiting until {', '.join(ids)} {verb} terminated; this can take a few minutes\n"


def launch_into(client, group_id):
    """An instance launched into the group by someone else: its id."""
    launched = client.run_instances(ImageId="ami-12c6146b", MinCount=1, MaxCount=1,
                                    SecurityGroupIds=[group_id])
    return launched["Instances"][0]["InstanceId"]


def status_json(cwd, endpoint, *args):
    result = skyrig(cwd, endpoint, "status", "--json", *args)
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    return json.loads(result.stdout)


def _no_secret(result):
    for stream in (result.stdout, result.stderr):
        assert SECRET not in stream


# --- help, version and usage errors ----------------------------------------

PROBE = """
import json, sys
sys.argv = ["skyrig", *json.loads(sys.argv[1])]
import skyrig_cli
try:
    skyrig_cli.main()
    code = None
except SystemExit as stop:
    code = stop.code
sys.stderr.write(json.dumps({"code": code, "loaded": sorted(
    name for name in ("boto3", "botocore", "skyrig") if name in sys.modules)}) + "\\n")
"""


@pytest.mark.parametrize(
    "args, status, stream, expected",
    [
        (["--help"], 0, "stdout", "usage: skyrig"),
        (["-h"], 0, "stdout", "usage: skyrig"),
        (["up", "--help"], 0, "stdout", "usage: skyrig up"),
        (["status", "--help"], 0, "stdout", "--json"),
        (["destroy", "--help"], 0, "stdout", "--yes"),
        (["--region", "us-east-1", "destroy", "-h"], 0, "stdout", "usage: skyrig destroy"),
        (["--version"], 0, "stdout", "skyrig "),
        (["launch"], 2, "stderr", "invalid choice: 'launch'"),
        (["--bogus"], 2, "stderr", "unrecognized arguments: --bogus"),
        (["status", "--yes"], 2, "stderr", "unrecognized arguments: --yes"),
        (["destroy", "--json"], 2, "stderr", "unrecognized arguments: --json"),
        (["up", "--region"], 2, "stderr", "argument --region: expected one argument"),
        (["ssh", "--help"], 0, "stdout", "trust on first use"),
        (["ssh-config", "-h"], 0, "stdout", "--host ALIAS"),
        (["ssh", "--wait", "soon"], 2, "stderr", "argument --wait: invalid float value: 'soon'"),
        (["ssh-config", "--print"], 2, "stderr", "unrecognized arguments: --print"),
        (["ssh-config", "ls"], 2, "stderr", "unrecognized arguments: ls"),
        (["stauts"], 2, "stderr", "invalid choice: 'stauts'"),
        (["destroy", "--y"], 2, "stderr", "unrecognized arguments: --y"),
        (["status", "--image-id", "ami-1"], 2, "stderr", "unrecognized arguments: --image-id"),
        (["--image-id", "ami-1", "destroy"], 2, "stderr",
         "argument --image-id: skyrig destroy does not use it"),
    ],
)
def test_help_version_and_usage_errors_start_nothing(args, status, stream, expected, home, server):
    result = skyrig(home, server, *args)
    assert result.returncode == status
    assert expected in getattr(result, stream)
    if status == 2:
        assert result.stdout == "" and result.stderr.startswith("usage: skyrig")
    assert sorted(p.name for p in home.iterdir()) == ["rootkey.csv"]
    assert resources(server) == {"key_pair": [], "group": [], "instances": []}

    # The same parse in an interpreter that reports what it loaded.
    probe = subprocess.run([sys.executable, "-c", PROBE, json.dumps(args)], cwd=home,
                           env=_env(server), capture_output=True, text=True, timeout=60)
    report = json.loads(probe.stderr.splitlines()[-1])
    assert report == {"code": status, "loaded": []}


def test_help_shows_every_setting_with_its_default_and_every_command(home, server):
    shown = skyrig(home, server, "--help").stdout
    assert skyrig(home, server, "-h").stdout == shown
    # argparse wraps help text at the terminal's width: compare words.
    words = " ".join(shown.split())
    for name, default in DEFAULT_SETTINGS.items():
        assert f"(default: {default})" in words, name
    for command in ("up", "status", "destroy"):
        assert re.search(rf"^    {command} ", shown, re.MULTILINE), command


def test_version_is_the_package_version(home, server):
    # From the project file, since a development build has no installed
    # package whose metadata could be asked.
    project = (ROOT / "pyproject.toml").read_text()
    version = re.search(r'^version = "([^"]+)"$', project, re.MULTILINE).group(1)
    result = skyrig(home, server, "--version")
    assert result.stdout == f"skyrig {version}\n"


def test_help_names_each_commands_own_options_and_the_exit_statuses(home, server):
    top = skyrig(home, server, "--help").stdout
    assert "1 failed or confirmation refused" in " ".join(top.split())
    for command in ("status", "destroy"):
        assert "--image-id" not in skyrig(home, server, command, "--help").stdout
    assert "--image-id" in skyrig(home, server, "up", "--help").stdout


def test_an_unknown_command_gets_the_closest_name(home, server):
    result = skyrig(home, server, "stauts")
    assert result.stderr.splitlines()[-1].endswith("; did you mean 'status'?")


# Option values refused before any request, by each command: the error names
# the rule.
UP, STATUS, DESTROY = [], ["status"], ["destroy", "--yes"]
NAME_REFUSALS = [
    (UP, ["--key-name", ""], "argument --key-name: must not be empty"),
    (STATUS, ["--key-name", "a" * 252], "argument --key-name: is too long"),
    (DESTROY, ["--key-name", "clé"], "argument --key-name: must be printable ASCII"),
    (UP, ["--key-name", "tab\there"], "argument --key-name: must be printable ASCII"),
    (STATUS, ["--key-name", " key"], "argument --key-name: must not begin or end with a space"),
    (DESTROY, ["--key-name", "key "], "argument --key-name: must not begin or end with a space"),
    (UP, ["--key-name", "keys/mine"], "argument --key-name: must not hold /"),
    (STATUS, ["--key-name", "key*"], "argument --key-name: must not hold *, ? or \\"),
    (DESTROY, ["--tag", ""], "argument --tag: must not be empty"),
    (UP, ["--tag", "web\\1"], "argument --tag: must not hold *, ? or \\"),
    (STATUS, ["--tag", "web?"], "argument --tag: must not hold *, ? or \\"),
    (DESTROY, ["--security-group", "sg*"],
     "argument --security-group: must not hold *, ? or \\"),
    (UP, ["--security-group", ""], "argument --security-group: must not be empty"),
    (DESTROY, ["--region", "eu-centrl-1"],
     "argument --region: 'eu-centrl-1' is no region the SDK knows; the closest known names: "
     "eu-central-1"),
    (UP, ["--region", "moon-base-7"], "argument --region: 'moon-base-7' is no region the SDK knows"),
]


@pytest.mark.parametrize("command, option, error", NAME_REFUSALS)
def test_names_are_checked_before_anything_is_sent(command, option, error, home, server):
    result = skyrig(home, server, *command, *option, SKYRIG_TEST_ONLY_DESCRIBE="1")
    assert (result.returncode, result.stdout) == (2, "")
    assert error in result.stderr.splitlines()[-1]
    assert sorted(p.name for p in home.iterdir()) == ["rootkey.csv"]

    # Only the region's check loads anything: botocore's endpoint data.
    probe = subprocess.run([sys.executable, "-c", PROBE, json.dumps([*command, *option])],
                           cwd=home, env=_env(server), capture_output=True, text=True, timeout=60)
    report = json.loads(probe.stderr.splitlines()[-1])
    assert report["code"] == 2
    assert report["loaded"] == (["botocore"] if option[0] == "--region" else [])


def test_a_key_name_of_255_bytes_with_its_suffix_and_the_modules_folder_names_pass(home, server):
    longest = "k" * 251
    result = skyrig(home, server, "--key-name", longest, "--region", "us-east-1", "status")
    assert result.returncode == 0, result.stderr
    # The module's own setting is not the command's: a folder stays allowed.
    (home / "keys").mkdir()
    run = subprocess.run(
        [sys.executable, "-c", "import skyrig; skyrig.KEY_NAME = 'keys/mine'; skyrig.main()"],
        cwd=home, env=_env(server), capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert (home / "keys" / "mine.pem").exists()


# --- up --------------------------------------------------------------------

# A run, started as the command (with or without "up") and as the interpreter
# line the command stands for.
RUNS = {
    "skyrig": [*COMMAND] if COMMAND else None,
    "skyrig up": [*COMMAND, "up"] if COMMAND else None,
    "python -c": [sys.executable, "-c", "import skyrig; skyrig.main()"],
}


def run(way, cwd, endpoint):
    return subprocess.run(RUNS[way], cwd=cwd, env=_env(endpoint), stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("way", RUNS)
def test_a_run_creates_then_reuses_and_exits_zero(way, home, server):
    first = run(way, home, server)
    assert (first.returncode, first.stderr) == (0, "")
    *steps, final = first.stdout.splitlines()
    assert steps == CREATED_RUN
    address = FINAL_LINE.fullmatch(final).group(1)
    key_file = home / "norv_tuto_key.pem"
    assert key_file.read_text().startswith("-----BEGIN")
    assert stat.S_IMODE(key_file.stat().st_mode) == 0o600

    again = run(way, home, server)
    assert (again.returncode, again.stderr) == (0, "")
    assert again.stdout.splitlines() == SKIPPED_RUN + [final]
    assert FINAL_LINE.fullmatch(final).group(1) == address
    _no_secret(first)


@pytest.mark.parametrize("way", RUNS)
def test_a_run_without_credentials_exits_one_and_says_why(way, tmp_path, server):
    result = run(way, tmp_path, server)
    assert result.returncode == 1
    assert result.stdout == "* Getting credentials from file...\n"
    lines = result.stderr.splitlines()
    if way == "python -c":
        assert lines[0] == "Traceback (most recent call last):"
        assert lines[-1] == "FileNotFoundError: [Errno 2] No such file or directory: 'rootkey.csv'"
        entries = re.findall(r'File "skyrig\.cpp", line \d+, in (skyrig\.\w+)', result.stderr)
        assert entries == ["skyrig.main", "skyrig.read_credentials_file"]
    else:
        # The command line says what went wrong and what to do, in two lines.
        assert lines[0] == f"skyrig: error: no credentials file at {tmp_path}/rootkey.csv"
        assert len(lines) == 2 and "AWSAccessKeyId=" in lines[1]
    assert list(tmp_path.iterdir()) == []


OPTIONS = ["--region", "us-west-2", "--image-id", "ami-0123456789abcdef0", "--key-name", "k1",
           "--security-group", "g1", "--tag", "t1", "--credentials-file", "keys/other.csv"]


@pytest.mark.parametrize("before", [True, False], ids=["before command", "after command"])
def test_every_option_rebinds_its_setting(before, tmp_path, server):
    (tmp_path / "keys").mkdir()
    (tmp_path / "keys" / "other.csv").write_text(ROOTKEY)
    args = [*OPTIONS, "up"] if before else ["up", *OPTIONS]
    result = skyrig(tmp_path, server, *args)
    assert (result.returncode, result.stderr) == (0, "")
    out = result.stdout.splitlines()
    assert '* Saving key pair to file "k1".pem...' in out
    assert '\tSecurity Group with group name "g1" already exists!' not in out
    assert '* Checking if instance with tag "t1" already exists...' in out
    assert (tmp_path / "k1.pem").exists()

    held = resources(server, "us-west-2", key="k1", group="g1", tag="t1")
    assert len(held["key_pair"]) == len(held["group"]) == len(held["instances"]) == 1
    [instance] = _alive(ec2(server, "us-west-2"), tag_Name="t1")
    assert instance["ImageId"] == "ami-0123456789abcdef0"
    assert instance["KeyName"] == "k1"
    assert resources(server) == {"key_pair": [], "group": [], "instances": []}

    shown = status_json(tmp_path, server, *(o for o in OPTIONS if not o.startswith(("--image-id", "ami-"))))
    assert shown["region"] == "us-west-2"
    assert shown["key_pair"]["name"] == "k1" and shown["key_pair"]["key_file"] == "k1.pem"
    assert shown["security_group"]["name"] == "g1"
    assert [i["id"] for i in shown["instances"]] == [instance["InstanceId"]]


# --- output that cannot be written -----------------------------------------

def _into(sink, buffered, cwd, endpoint, *args, **env):
    """The command with its standard output closed, a pipe nobody reads, or
    /dev/full; standard error captured."""
    environment = _env(endpoint, **env)
    if buffered:
        del environment["PYTHONUNBUFFERED"]
    command = [*COMMAND, *args]
    run = dict(cwd=cwd, env=environment, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE,
               text=True, timeout=120)
    if sink == "closed":
        return subprocess.run(["/bin/sh", "-c", 'exec "$@" >&-', "sh", *command], **run)
    if sink == "no reader":
        reader, writer = os.pipe()
        os.close(reader)
        try:
            return subprocess.run(command, stdout=writer, **run)
        finally:
            os.close(writer)
    with open("/dev/full", "w") as full:
        return subprocess.run(command, stdout=full, **run)


@pytest.mark.parametrize("buffered", [False, True], ids=["unbuffered", "block-buffered"])
@pytest.mark.parametrize("sink", ["closed", "no reader", "/dev/full"])
def test_output_that_cannot_be_written_never_stops_a_command(sink, buffered, home, server):
    up = _into(sink, buffered, home, server)
    assert (up.returncode, up.stderr) == (0, "")
    held = resources(server)
    assert len(held["key_pair"]) == len(held["group"]) == len(held["instances"]) == 1
    assert (home / "norv_tuto_key.pem").exists()
    [instance] = _alive(ec2(server), tag_Name="norv_tuto_instance")
    assert instance["State"]["Name"] == "running"

    status = _into(sink, buffered, home, server, "status", "--json")
    assert (status.returncode, status.stderr) == (0, "")

    destroy = _into(sink, buffered, home, server, "destroy", "--yes")
    assert destroy.returncode == 0
    assert destroy.stderr == waiting_line(held["instances"])
    assert resources(server) == {"key_pair": [], "group": [], "instances": []}


def test_a_run_of_the_module_from_python_keeps_its_own_behaviour(home, server):
    reader, writer = os.pipe()
    os.close(reader)
    try:
        run = subprocess.run([sys.executable, "-c", "import skyrig; skyrig.main()"], cwd=home,
                             env=_env(server), stdout=writer, stderr=subprocess.PIPE, text=True,
                             timeout=120)
    finally:
        os.close(writer)
    assert run.returncode == 1
    assert run.stderr.splitlines()[-1].startswith("BrokenPipeError")


@pytest.mark.parametrize("debug", [[], ["--debug"]], ids=["short", "debug"])
def test_with_standard_error_closed_errors_are_dropped_not_sent_to_stdout(debug, tmp_path,
                                                                          server):
    def status():
        return subprocess.run(
            ["/bin/sh", "-c", 'exec "$@" 2>&-', "sh", *COMMAND, *debug, "status", "--json"],
            cwd=tmp_path, env=_env(server), capture_output=True, text=True, timeout=120)

    failed = status()
    assert (failed.returncode, failed.stdout) == (1, "")
    (tmp_path / "rootkey.csv").write_text(ROOTKEY)
    done = status()
    assert done.returncode == 0
    assert json.loads(done.stdout)["region"] == REGION


# --- status ----------------------------------------------------------------

def test_status_before_and_after_a_run_sends_only_describe_requests(home, server):
    before = status_json(home, server)
    assert before == {
        "region": REGION,
        "key_pair": {"name": "norv_tuto_key", "exists": False, "key_file": "norv_tuto_key.pem",
                     "key_file_exists": False, "key_file_mode": None, "key_file_fits": None,
                     "leftover_key_files": []},
        "security_group": {"name": "norv_tuto_sg", "exists": False, "id": None,
                           "ssh_rule": False, "tcp_rule": False},
        "instances": [],
        "untagged_instances": [],
    }
    run = skyrig(home, server)
    address = FINAL_LINE.fullmatch(run.stdout.splitlines()[-1]).group(1)
    assert "Key file norv_tuto_key.pem: present, mode 0600, fits the key pair" in skyrig(
        home, server, "status").stdout.splitlines()
    (home / "norv_tuto_key.pem").chmod(0o644)

    # Anything but a describe request would be refused in this child.
    text = skyrig(home, server, "status", SKYRIG_TEST_ONLY_DESCRIBE="1")
    assert (text.returncode, text.stderr) == (0, ""), text.stderr
    after = status_json(home, server)
    [group_id] = resources(server)["group"]
    [instance_id] = resources(server)["instances"]
    assert after["key_pair"] == {"name": "norv_tuto_key", "exists": True,
                                 "key_file": "norv_tuto_key.pem", "key_file_exists": True,
                                 "key_file_mode": "0644", "key_file_fits": True,
                                 "leftover_key_files": []}
    assert after["security_group"] == {"name": "norv_tuto_sg", "exists": True, "id": group_id,
                                       "ssh_rule": True, "tcp_rule": True}
    assert after["instances"] == [{"id": instance_id, "state": "running", "public_ip": address,
                                   "host_keys_pinned": False}]
    lines = text.stdout.splitlines()
    assert f"Region: {REGION}" in lines
    assert 'Key pair "norv_tuto_key": exists' in lines
    assert ("Key file norv_tuto_key.pem: present, mode 0644 (ssh wants 0600: chmod 600 it), "
            "fits the key pair") in lines
    assert f"  {instance_id}  running  {address}  host keys not pinned" in lines
    _no_secret(text)


def test_status_sees_a_group_without_its_rules(home, server):
    ec2(server).create_security_group(GroupName="norv_tuto_sg", Description="bare")
    shown = status_json(home, server)["security_group"]
    assert (shown["exists"], shown["ssh_rule"], shown["tcp_rule"]) == (True, False, False)


# --- destroy ---------------------------------------------------------------

def test_destroy_after_a_run_removes_the_three_and_a_second_changes_nothing(home, server):
    skyrig(home, server)
    other_tag = ec2(server).run_instances(ImageId="ami-12c6146b", MinCount=1, MaxCount=1)
    other_id = other_tag["Instances"][0]["InstanceId"]
    ec2(server).create_tags(Resources=[other_id], Tags=[{"Key": "Name", "Value": "someone_else"}])
    ec2(server).create_key_pair(KeyName="norv_tuto_key_2")
    ec2(server).create_security_group(GroupName="norv_tuto_sg_2", Description="another")

    tagged = resources(server)["instances"]
    first = skyrig(home, server, "destroy", "--yes")
    assert (first.returncode, first.stderr) == (0, waiting_line(tagged))
    out = first.stdout.splitlines()
    assert out[0] == f"skyrig destroy, in region {REGION}, removes:"
    assert out[out.index('* Terminating instances tagged "norv_tuto_instance"...') + 1] == "=> OK"
    assert out[out.index('* Deleting security group "norv_tuto_sg"...') + 1] == "=> OK"
    assert out[out.index('* Deleting key pair "norv_tuto_key"...') + 1] == "=> OK"
    assert resources(server) == {"key_pair": [], "group": [], "instances": []}
    # Another tag's instance, other names' key pair and group, and the local
    # key file stay.
    assert [i["InstanceId"] for i in _alive(ec2(server))] == [other_id]
    assert len(resources(server, key="norv_tuto_key_2")["key_pair"]) == 1
    assert len(resources(server, group="norv_tuto_sg_2")["group"]) == 1
    assert (home / "norv_tuto_key.pem").exists()
    assert any("norv_tuto_key.pem is now of no use" in line for line in out)

    assert status_json(home, server)["key_pair"]["exists"] is False


NOTHING = ('Nothing to remove in region eu-central-1: no instance tagged Name="norv_tuto_instance", '
           'no security group "norv_tuto_sg", no key pair "norv_tuto_key"\n')


@pytest.mark.parametrize("how", ["--yes", "no terminal", "terminal"])
def test_destroy_with_nothing_to_remove_says_so_in_one_line_and_asks_nothing(how, home, server):
    if how == "terminal":
        result = _answer(home, server, None)
    else:
        result = skyrig(home, server, "destroy", *(["--yes"] if how == "--yes" else []),
                        SKYRIG_TEST_ONLY_DESCRIBE="1")
    assert (result.returncode, result.stdout, result.stderr) == (0, NOTHING, "")


def _answer(home, server, typed):
    """destroy with a terminal on standard input, on which `typed` was typed."""
    controller, terminal = pty.openpty()
    try:
        if typed is not None:
            os.write(controller, typed.encode() + b"\n")
        return skyrig(home, server, "destroy", stdin=terminal)
    finally:
        os.close(terminal)
        os.close(controller)


@pytest.mark.parametrize(
    "typed, status, removed",
    [("yes", 0, True), ("y", 1, False), ("no", 1, False), ("YES", 1, False), ("", 1, False),
     ("yes please", 1, False)],
)
def test_destroy_on_a_terminal_needs_yes_typed(typed, status, removed, home, server):
    skyrig(home, server)
    held = resources(server)
    result = _answer(home, server, typed)
    assert result.returncode == status, result.stderr
    assert 'Type "yes" to remove them; any other answer changes nothing: ' in result.stdout
    assert "removes:" in result.stdout
    if removed:
        assert resources(server) == {"key_pair": [], "group": [], "instances": []}
    else:
        assert result.stderr == "skyrig: nothing was changed\n"
        assert "* Terminating" not in result.stdout
        assert resources(server) == held


@pytest.mark.parametrize("given", [
    [],
    ["--region", "us-west-2", "--tag", "it's $(touch bad)", "--key-name", "k 1",
     "--security-group", "g;1", "--credentials-file", "keys/my keys.csv", "--debug"],
], ids=["defaults", "every setting option"])
def test_destroy_without_a_terminal_refuses_and_repeats_the_options_quoted(given, home, server):
    (home / "keys").mkdir()
    (home / "keys" / "my keys.csv").write_text(ROOTKEY)
    settings = dict(zip(given[::2], given[1::2]))
    region = settings.get("--region", REGION)
    names = dict(region=region, key=settings.get("--key-name", "norv_tuto_key"),
                 group=settings.get("--security-group", "norv_tuto_sg"),
                 tag=settings.get("--tag", "norv_tuto_instance"))
    assert skyrig(home, server, *given).returncode == 0
    held = resources(server, **names)
    result = skyrig(home, server, *given, "destroy", SKYRIG_TEST_ONLY_DESCRIBE="1")
    assert result.returncode == 2
    assert result.stdout.startswith(f"skyrig destroy, in region {region}, removes:")
    error, hint = result.stderr.splitlines()
    assert error.startswith("skyrig: error: ") and "nothing was changed" in error
    prefix = "skyrig: to remove without asking, run: "
    assert hint.startswith(prefix)
    pasted = shlex.split(hint[len(prefix):])
    assert pasted[0] == "skyrig" and pasted[-2:] == ["destroy", "--yes"]
    assert "--debug" not in pasted
    assert dict(zip(pasted[1:-2:2], pasted[2:-2:2])) == {
        k: v for k, v in settings.items() if k != "--debug"}
    assert resources(server, **names) == held

    # Pasted into a shell, it removes what the refusal was about.
    done = subprocess.run(["/bin/sh", "-c", hint[len(prefix):].replace("skyrig", shlex.join(COMMAND), 1)],
                          cwd=home, env=_env(server), capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert resources(server, **names) == {"key_pair": [], "group": [], "instances": []}
    assert not (home / "bad").exists()


def test_destroy_names_the_instances_that_keep_the_group_before_it_asks(home, server):
    skyrig(home, server)
    [group_id] = resources(server)["group"]
    client = ec2(server)
    launched = client.run_instances(ImageId="ami-12c6146b", MinCount=2, MaxCount=2,
                                    SecurityGroupIds=[group_id])
    untagged, other = (i["InstanceId"] for i in launched["Instances"])
    client.create_tags(Resources=[other], Tags=[{"Key": "Name", "Value": "someone-else"}])
    client.stop_instances(InstanceIds=[other])
    held = resources(server)

    result = _answer(home, server, "no")
    assert result.returncode == 1
    plan, prompt = result.stdout.rsplit("\n", 1)
    assert prompt.startswith('Type "yes"')
    lines = plan.splitlines()
    assert lines.index('These instances also use security group "norv_tuto_sg", and destroy '
                       'never terminates them:') == 4
    assert f"  {untagged}  running  no Name tag" in lines
    assert f"  {other}  stopped  tagged Name=\"someone-else\"" in lines
    assert lines[-1].startswith("So the group and the key pair will be left in place.")
    assert f"--instance-ids {untagged} {other}" in lines[-1] or \
        f"--instance-ids {other} {untagged}" in lines[-1]
    assert resources(server) == held


# The command tunes its short process (the collector, the exit); what the SDK
# or Python registered to run at exit still runs, output written there still
# reaches the pipe, and the exit status is the command's.
@pytest.mark.parametrize("command, status, line, errors", [
    (["up"], 0, "=> Instance is running with public ip adress: ", ""),
    (["status"], 0, "Region: eu-central-1\n", ""),
    (["destroy", "--yes"], 0, "* Deleting key pair \"norv_tuto_key\"...\n=> OK\n",
     "skyrig: waiting until "),
    (["--credentials-file", "missing.csv", "status"], 1, "", "skyrig: error: "),
])
def test_exit_keeps_atexit_handlers_output_and_status(command, status, line, errors, home, server,
                                                     tmp_path):
    if command[0] == "destroy":
        assert skyrig(home, server).returncode == 0
    report_file = home / "at-exit.json"
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    result = skyrig(home, server, *command, SKYRIG_TEST_AT_EXIT=str(report_file),
                    PYTHONUNBUFFERED="", TMPDIR=str(scratch))
    assert result.returncode == status, result.stderr
    assert line in result.stdout
    assert result.stdout.endswith("at exit: handler ran")
    assert result.stderr.startswith(errors) if errors else result.stderr == ""
    report = json.loads(report_file.read_text())
    assert report["frozen"] is True
    # The run's wait_until_running(), called as ever with no arguments, polls
    # every 2 s within the SDK's own bound of 40 polls 15 s apart, by its
    # model; destroy waits by its own looks, through no SDK waiter.
    expected_waits = {"up": [["InstanceRunning", 2, 300, None]]}
    assert report["waits"] == expected_waits.get(command[0], [])
    assert [p.name for p in scratch.iterdir()] == []


def test_run_waits_derive_from_the_waiter_model_the_sdk_would_load(home, server, tmp_path):
    # A data path of the user's own, whose InstanceRunning waiter allows 20 s.
    import botocore.loaders

    loader = botocore.loaders.create_loader()
    version = loader.determine_latest_version("ec2", "service-2")
    model = loader.load_service_model("ec2", "waiters-2", version)
    model["waiters"]["InstanceRunning"].update(delay=5, maxAttempts=4)
    own = tmp_path / "models"
    (own / "ec2" / version).mkdir(parents=True)
    (own / "ec2" / version / "waiters-2.json").write_text(json.dumps(model))
    report_file = home / "at-exit.json"
    result = skyrig(home, server, SKYRIG_TEST_AT_EXIT=str(report_file), AWS_DATA_PATH=str(own))
    assert result.returncode == 0, result.stderr
    assert json.loads(report_file.read_text())["waits"] == [["InstanceRunning", 2, 10, None]]


def untagged_instance(home, server):
    """A run that launches, then has its tagging call refused: the instance
    stays without its Name tag, where the run's own look-up never finds it.
    The run names it."""
    run = skyrig(home, server, SKYRIG_TEST_REFUSE="CreateTags:UnauthorizedOperation")
    assert run.returncode == 1
    assert run.stderr.splitlines()[0] == (
        "skyrig: error: these keys may not call CreateTags (UnauthorizedOperation)")
    [untagged] = _alive(ec2(server), key_name="norv_tuto_key")
    assert run.stderr.splitlines()[2].startswith(
        f"skyrig: instance {untagged['InstanceId']} was launched but not tagged "
        "Name=\"norv_tuto_instance\": it is billed")
    return untagged["InstanceId"], "no Name tag"


def instance_of_another_tag(home, server):
    """A whole run, and then an instance of another tag launched into its group."""
    skyrig(home, server)
    [group_id] = resources(server)["group"]
    client = ec2(server)
    other = launch_into(client, group_id)
    client.create_tags(Resources=[other], Tags=[{"Key": "Name", "Value": "someone-else"}])
    return other, 'tagged Name="someone-else"'


def test_an_untagged_instance_is_shown_with_how_to_remove_it(home, server):
    untagged_id, _ = untagged_instance(home, server)
    shown = status_json(home, server)
    assert shown["instances"] == []
    assert [i["id"] for i in shown["untagged_instances"]] == [untagged_id]
    text = skyrig(home, server, "status").stdout
    assert untagged_id in text and "billed" in text and "terminate-instances" in text


@pytest.mark.parametrize("leftover", [untagged_instance, instance_of_another_tag],
                         ids=["untagged", "another tag"])
def test_destroy_stops_at_an_instance_in_the_group_it_does_not_terminate(leftover, home, server):
    instance_id, which = leftover(home, server)
    tagged = resources(server)["instances"]
    destroy = skyrig(home, server, "destroy", "--yes")
    assert destroy.returncode == 1
    # Named in the plan already, and again where destroy stops.
    assert f"  {instance_id}  running  {which}" in destroy.stdout.splitlines()
    *waiting, error, hint = destroy.stderr.splitlines(keepends=True)
    assert "".join(waiting) == (waiting_line(tagged) if tagged else "")
    assert error.startswith(f"skyrig: error: instance {instance_id} (running, {which})")
    assert instance_id in hint and "--instance-ids" in hint
    # It stopped before the group: the group and the key pair stay, and so
    # does that instance, while the tagged one (if any) went.
    assert "* Deleting key pair" not in destroy.stdout
    held = resources(server)
    assert len(held["group"]) == len(held["key_pair"]) == 1
    assert [i["InstanceId"] for i in _alive(ec2(server))] == [instance_id]


def test_destroy_waits_for_an_instance_shutting_down_in_the_group(home, server):
    skyrig(home, server)
    [group_id] = resources(server)["group"]
    client = ec2(server)
    leaving = launch_into(client, group_id)
    client.terminate_instances(InstanceIds=[leaving])
    tagged = resources(server)["instances"]
    result = skyrig(home, server, "destroy", "--yes",
                    SKYRIG_TEST_SHUTTING_DOWN=f"{leaving}:{group_id}")
    assert (result.returncode, result.stderr) == (0, waiting_line(tagged) + waiting_line([leaving]))
    out = result.stdout.splitlines()
    waiting = out.index(f"\tWaiting for {leaving}, shutting down")
    assert out[waiting - 1] == '* Deleting security group "norv_tuto_sg"...'
    assert out[waiting + 1] == "=> OK"
    assert resources(server) == {"key_pair": [], "group": [], "instances": []}


@pytest.mark.parametrize("code", ["DependencyViolation", "InvalidGroup.InUse"])
def test_destroy_stops_when_the_service_refuses_a_group_in_use(code, home, server):
    skyrig(home, server)
    result = skyrig(home, server, "destroy", "--yes",
                    SKYRIG_TEST_REFUSE=f"DeleteSecurityGroup:{code}")
    assert result.returncode == 1
    waiting, error, hint = result.stderr.splitlines()
    assert waiting.startswith("skyrig: waiting until ")
    assert "which is still in use" in error and f"({code})" in error
    assert "skyrig status" in hint
    assert "* Deleting key pair" not in result.stdout
    held = resources(server)
    assert held["instances"] == [] and len(held["group"]) == len(held["key_pair"]) == 1


# --- errors a person can act on --------------------------------------------

FORM = "AWSAccessKeyId=<access key id> and AWSSecretKey=<secret access key>"
# The access key file the AWS console offers for download today.
CONSOLE_CSV = f"Access key ID,Secret access key\n{ACCESS_KEY_ID},{SECRET}\n"
CONSOLE_CSV_ERROR = ("the credentials file {home}/rootkey.csv is the CSV file of access keys "
                     "that the AWS console offers")


@pytest.mark.parametrize(
    "rootkey, refuse, error, hint",
    [
        (None, "", "no credentials file at {home}/rootkey.csv", FORM),
        ("", "", "the credentials file {home}/rootkey.csv is not of the expected form", FORM),
        (f"{ACCESS_KEY_ID} {SECRET}\n", "",
         "the credentials file {home}/rootkey.csv is not of the expected form", FORM),
        (f"AWSAccessKeyId={ACCESS_KEY_ID}\n", "",
         "the credentials file {home}/rootkey.csv is not of the expected form", FORM),
        # The decoding error holds the file's bytes, secret included.
        (b"\xff" + ROOTKEY.encode(), "",
         "the credentials file {home}/rootkey.csv is not of the expected form", FORM),
        (ROOTKEY, "CreateKeyPair:AuthFailure",
         "the service refused the access keys (AuthFailure on CreateKeyPair)", "rootkey.csv"),
        (ROOTKEY, "CreateKeyPair:SignatureDoesNotMatch",
         "the service refused the access keys (SignatureDoesNotMatch on CreateKeyPair)",
         "rootkey.csv"),
        (ROOTKEY, "RunInstances:AccessDenied",
         "these keys may not call RunInstances (AccessDenied)", "ec2:RunInstances"),
        (ROOTKEY, "CreateSecurityGroup:UnauthorizedOperation",
         "these keys may not call CreateSecurityGroup (UnauthorizedOperation)",
         "ec2:CreateSecurityGroup"),
        (ROOTKEY, "RunInstances:InvalidAMIID.NotFound",
         f"the machine image ami-03e4617d80176c33c is not known in region {REGION}",
         "--image-id"),
        (ROOTKEY, "CreateSecurityGroup:VPCIdNotSpecified",
         f"region {REGION} has no default VPC", "create-default-vpc"),
        (CONSOLE_CSV, "", CONSOLE_CSV_ERROR, "AWSAccessKeyId=<the Access key ID> and AWSSecretKey="),
        ("\ufeff" + CONSOLE_CSV, "", CONSOLE_CSV_ERROR, "AWSAccessKeyId=<the Access key ID>"),
        (ROOTKEY, "RunInstances:InsufficientInstanceCapacity",
         f"region {REGION} has no free capacity for a t2.micro instance right now", "try again later"),
        (ROOTKEY, "RunInstances:InstanceLimitExceeded",
         f"the account's quota of running instances in region {REGION} is used up",
         "Service Quotas"),
        (ROOTKEY, "RunInstances:VcpuLimitExceeded",
         f"the account's quota of running instances in region {REGION} is used up",
         "Service Quotas"),
        (ROOTKEY, "RunInstances:Unsupported",
         f"region {REGION} does not offer a t2.micro instance with image ami-03e4617d80176c33c",
         "--region with a region that offers t2.micro"),
        (ROOTKEY, "RunInstances:InvalidParameterCombination",
         f"region {REGION} does not offer a t2.micro instance", "--image-id"),
    ],
    ids=["missing file", "empty file", "no equals sign", "one line", "not utf-8", "keys refused",
         "wrong secret", "missing permission", "access denied", "unknown image",
         "no default VPC", "console csv", "console csv with bom", "no capacity",
         "instance quota", "vcpu quota", "type unsupported", "type and image"],
)
def test_known_failures_print_two_plain_lines(rootkey, refuse, error, hint, tmp_path, server):
    if isinstance(rootkey, bytes):
        (tmp_path / "rootkey.csv").write_bytes(rootkey)
    elif rootkey is not None:
        (tmp_path / "rootkey.csv").write_text(rootkey)
    env = {"SKYRIG_TEST_REFUSE": refuse} if refuse else {}
    result = skyrig(tmp_path, server, **env)
    assert result.returncode == 1
    first, second = result.stderr.splitlines()
    assert first.startswith("skyrig: error: " + error.format(home=tmp_path))
    assert second.startswith("skyrig: ") and hint in second
    assert "Traceback" not in result.stderr
    _no_secret(result)

    debug = skyrig(tmp_path, server, "--debug", **env)
    assert debug.returncode == 1
    assert debug.stderr.startswith("Traceback (most recent call last):")
    assert "skyrig: error" not in debug.stderr
    _no_secret(debug)


@pytest.mark.parametrize("command", [["status"], ["destroy", "--yes"]])
def test_status_and_destroy_report_the_same_causes(command, home, server):
    refused = skyrig(home, server, *command, SKYRIG_TEST_REFUSE="DescribeKeyPairs:AuthFailure",
                     SKYRIG_TEST_ONLY_DESCRIBE="1")
    assert refused.returncode == 1
    assert refused.stderr.splitlines()[0] == (
        "skyrig: error: the service refused the access keys (AuthFailure on DescribeKeyPairs)")
    (home / "rootkey.csv").unlink()
    missing = skyrig(home, server, *command)
    assert missing.returncode == 1
    assert missing.stdout == ""
    assert missing.stderr.splitlines()[0] == f"skyrig: error: no credentials file at {home}/rootkey.csv"


@pytest.fixture
def closed_endpoint():
    """An address on 127.0.0.1 that refuses connections: bound, never listening."""
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        yield "http://127.0.0.1:%d" % holder.getsockname()[1]


@pytest.mark.parametrize("command", [[], ["status"], ["destroy", "--yes"]])
def test_unreachable_endpoint(command, home, closed_endpoint):
    result = skyrig(home, closed_endpoint, *command, AWS_MAX_ATTEMPTS="1")
    assert result.returncode == 1
    first, second = result.stderr.splitlines()
    assert first == f"skyrig: error: cannot reach the EC2 endpoint {closed_endpoint}/"
    assert REGION in second
    _no_secret(result)


def _records(path):
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


@pytest.mark.parametrize("command", [["status"], ["destroy", "--yes"], []],
                         ids=["status", "destroy", "up"])
def test_the_commands_own_requests_time_out_and_retry_in_standard_mode(command, home, server,
                                                                       tmp_path):
    if command != ["status"]:
        skyrig(home, server)
    record = tmp_path / "record.jsonl"
    result = skyrig(home, server, *command, SKYRIG_TEST_RECORD=str(record))
    assert result.returncode == 0, result.stderr
    calls = [entry for entry in _records(record) if "call" in entry]
    assert calls
    settings = {(c["connect_timeout"], c["read_timeout"], c["retries"].get("mode")) for c in calls}
    if command:
        assert settings == {(10, 60, "standard")}
    else:
        # A run keeps the module's own client and the SDK's defaults; the
        # command's own look at the key pair after it takes the command's.
        *run, check = calls
        assert check["call"] == "DescribeKeyPairs"
        run_settings = {(c["connect_timeout"], c["read_timeout"], c["retries"].get("mode"))
                        for c in run}
        assert (10, 60, "standard") not in run_settings
        assert (check["connect_timeout"], check["read_timeout"],
                check["retries"].get("mode")) == (10, 60, "standard")


@pytest.mark.parametrize("command, operation, attempts, max_attempts", [
    (["status"], "DescribeKeyPairs", 3, None),
    (["destroy", "--yes"], "DescribeInstances", 2, "2"),
    ([], "RunInstances", 1, "1"),
], ids=["status", "destroy", "up"])
def test_an_endpoint_that_never_answers_is_named_after_the_retries(
        command, operation, attempts, max_attempts, home, server, tmp_path):
    record = tmp_path / "record.jsonl"
    env = {"AWS_MAX_ATTEMPTS": max_attempts} if max_attempts else {}
    result = skyrig(home, server, *command, SKYRIG_TEST_TIMEOUT=operation,
                    SKYRIG_TEST_RECORD=str(record), **env)
    assert result.returncode == 1
    first, second = result.stderr.splitlines()
    assert first == f"skyrig: error: no answer from the EC2 endpoint {server}/"
    assert second == f"skyrig: check the network connection and the region name {REGION}"
    sent = [entry for entry in _records(record) if "sent" in entry]
    calls = [entry["call"] for entry in _records(record) if "call" in entry]
    assert calls[-1] == operation
    # botocore's own count of the attempts of that last call.
    assert len(sent) - (len(calls) - 1) == attempts


@pytest.mark.parametrize("command, operation", [([], "RunInstances"),
                                                (["destroy", "--yes"], "TerminateInstances"),
                                                (["status"], "DescribeSecurityGroups")])
def test_ctrl_c_prints_interrupted_and_exits_130(command, operation, home, server):
    if command:
        skyrig(home, server)
    result = skyrig(home, server, *command, SKYRIG_TEST_INTERRUPT=operation)
    assert result.returncode == 130
    if command == ["status"]:
        assert result.stderr == "skyrig: interrupted\n"
    else:
        assert result.stderr == ("skyrig: interrupted\n"
                                 "skyrig: `skyrig status` shows what exists now\n")


# --- destroy acts on what it showed ----------------------------------------

def _besides_waits(stderr):
    """The lines of standard error but the notes that a wait for termination
    starts."""
    return [line for line in stderr.splitlines() if not line.startswith("skyrig: waiting until ")]


def _destroy_at_the_prompt(home, server, meanwhile):
    """destroy on a terminal: once it asks, `meanwhile()` changes the account
    as someone else would, and then "yes" is typed."""
    controller, terminal = pty.openpty()
    child = subprocess.Popen([*COMMAND, "destroy"], cwd=home, env=_env(server), stdin=terminal,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        shown = b""
        while b'Type "yes"' not in shown:
            ready, _, _ = select.select([child.stdout], [], [], 120)
            chunk = os.read(child.stdout.fileno(), 4096) if ready else b""
            assert chunk, (shown, child.poll())
            shown += chunk
        meanwhile()
        os.write(controller, b"yes\n")
        out, err = child.communicate(timeout=120)
        # The answer echoes on the terminal, not in the output after the prompt.
        text = (shown + out).decode().replace(
            'Type "yes" to remove them; any other answer changes nothing: ', "")
        return child.returncode, text.splitlines(), err.decode()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        os.close(terminal)
        os.close(controller)


def test_destroy_leaves_an_instance_renamed_at_the_prompt(home, server):
    skyrig(home, server)
    [instance_id] = resources(server)["instances"]
    client = ec2(server)

    def rename():
        client.create_tags(Resources=[instance_id], Tags=[{"Key": "Name", "Value": "keep-me"}])

    status, out, err = _destroy_at_the_prompt(home, server, rename)
    assert status == 1
    assert f"  instances tagged Name=\"norv_tuto_instance\": {instance_id}" in out
    step = out.index('* Terminating instances tagged "norv_tuto_instance"...')
    assert out[step + 1:step + 3] == [
        "=> Not found", f'\tLeft in place: {instance_id}, no longer tagged Name="norv_tuto_instance"']
    error, hint = err.splitlines()
    assert error.startswith(f'skyrig: error: instance {instance_id} (running, tagged Name="keep-me")')
    assert "destroy only terminates instances tagged" in hint
    [kept] = _alive(client)
    assert kept["InstanceId"] == instance_id and kept["State"]["Name"] == "running"
    held = resources(server)
    assert len(held["group"]) == len(held["key_pair"]) == 1


def test_destroy_leaves_an_instance_tagged_after_the_plan(home, server):
    skyrig(home, server)
    [planned] = resources(server)["instances"]
    [group_id] = resources(server)["group"]
    client = ec2(server)
    appeared = []

    def launch():
        appeared.append(launch_into(client, group_id))
        client.create_tags(Resources=appeared, Tags=[{"Key": "Name", "Value": "norv_tuto_instance"}])

    status, out, err = _destroy_at_the_prompt(home, server, launch)
    assert status == 1
    [new] = appeared
    step = out.index('* Terminating instances tagged "norv_tuto_instance"...')
    assert out[step + 1:step + 3] == ["=> OK", f"\tLeft in place: {new}, appeared after the plan"]
    assert f"\tTerminated: {planned}" in out
    error, hint = _besides_waits(err)
    assert error.startswith(
        f'skyrig: error: instance {new} (running, tagged Name="norv_tuto_instance") still uses')
    assert hint == f"skyrig: {new} appeared after the plan; run destroy again"
    assert [i["InstanceId"] for i in _alive(client)] == [new]

    again = skyrig(home, server, "destroy", "--yes")
    assert (again.returncode, _besides_waits(again.stderr)) == (0, [])
    assert resources(server) == {"key_pair": [], "group": [], "instances": []}


def test_status_and_destroy_take_the_group_of_the_default_vpc(home, server):
    client = ec2(server)
    [default_vpc] = [v["VpcId"] for v in client.describe_vpcs(
        Filters=[{"Name": "isDefault", "Values": ["true"]}])["Vpcs"]]
    other_vpc = client.create_vpc(CidrBlock="10.9.0.0/16")["Vpc"]["VpcId"]
    namesake = client.create_security_group(GroupName="norv_tuto_sg", Description="namesake",
                                            VpcId=other_vpc)["GroupId"]
    assert skyrig(home, server).returncode == 0
    [own] = [g for g in resources(server)["group"] if g != namesake]

    assert status_json(home, server)["security_group"]["id"] == own
    first = skyrig(home, server, "destroy", "--yes")
    assert (first.returncode, _besides_waits(first.stderr)) == (0, [])
    assert f'  security group "norv_tuto_sg" ({own}, in the default VPC {default_vpc})' in (
        first.stdout.splitlines())
    assert resources(server)["group"] == [namesake]
    second = skyrig(home, server, "destroy", "--yes")
    assert (second.returncode, second.stderr) == (0, "")
    assert resources(server)["group"] == [namesake]
    assert status_json(home, server)["security_group"]["exists"] is False


@pytest.mark.parametrize("command", [["status"], ["destroy", "--yes"]])
def test_no_default_vpc_is_the_plain_error_of_a_run(command, home, server):
    result = skyrig(home, server, *command, SKYRIG_TEST_ONLY_DESCRIBE="1",
                    SKYRIG_TEST_ANSWER=json.dumps([
                        {"operation": "DescribeVpcs", "path": ["Vpcs"], "value": []}]))
    assert result.returncode == 1
    error, hint = result.stderr.splitlines()
    assert error.startswith(f"skyrig: error: region {REGION} has no default VPC")
    assert "create-default-vpc" in hint


def _sleeps(path):
    return [float(line) for line in path.read_text().splitlines()] if path.exists() else []


def test_destroy_waits_by_its_own_look_at_the_state(home, server, tmp_path_factory):
    skyrig(home, server)
    sleeps = tmp_path_factory.mktemp("sleeps") / "sleeps"
    # Still pending in the three answers right after the termination, which
    # would make botocore's waiter give up at once.
    pending = json.dumps([{"operation": "DescribeInstances", "after": "TerminateInstances",
                           "times": 3, "path": ["Reservations", "*", "Instances", "*", "State"],
                           "value": {"Code": 0, "Name": "pending"}}])
    result = skyrig(home, server, "destroy", "--yes", SKYRIG_TEST_ANSWER=pending,
                    SKYRIG_TEST_SLEEPS=str(sleeps))
    assert (result.returncode, _besides_waits(result.stderr)) == (0, []), result.stderr
    assert _sleeps(sleeps) == [2.0, 2.0, 2.0]
    assert resources(server) == {"key_pair": [], "group": [], "instances": []}


def test_destroy_gives_up_waiting_with_a_plain_error(home, server, tmp_path_factory):
    skyrig(home, server)
    sleeps = tmp_path_factory.mktemp("sleeps") / "sleeps"
    forever = json.dumps([{"operation": "DescribeInstances", "after": "TerminateInstances",
                           "path": ["Reservations", "*", "Instances", "*", "State"],
                           "value": {"Code": 32, "Name": "shutting-down"}}])
    result = skyrig(home, server, "destroy", "--yes", SKYRIG_TEST_ANSWER=forever,
                    SKYRIG_TEST_SLEEPS=str(sleeps))
    assert result.returncode == 1
    error, hint = _besides_waits(result.stderr)
    assert error.startswith("skyrig: error: ") and "not terminated" in error
    assert "destroy again" in hint
    waited = _sleeps(sleeps)
    assert set(waited) == {2.0} and 60 <= len(waited) <= 1000
    assert '* Deleting security group' not in result.stdout
    # Once the service says so, a second destroy completes.
    again = skyrig(home, server, "destroy", "--yes")
    assert (again.returncode, _besides_waits(again.stderr)) == (0, [])
    assert resources(server) == {"key_pair": [], "group": [], "instances": []}


# --- the keys: checked before any request, the secret never shown -----------

BAD_FORMS = {
    "quote swallows the secret": f'AWSAccessKeyId="{ACCESS_KEY_ID}\nAWSSecretKey={SECRET}"\n'
                                 "third=line\n",
    "quote in the key id": f'AWSAccessKeyId={ACCESS_KEY_ID}"\nAWSSecretKey={SECRET}\n',
    "space in the secret": f"AWSAccessKeyId={ACCESS_KEY_ID}\nAWSSecretKey={SECRET} x\n",
    "trailing space": f"AWSAccessKeyId={ACCESS_KEY_ID}\nAWSSecretKey={SECRET} \n",
    "tab in the key id": f"AWSAccessKeyId={ACCESS_KEY_ID}\tx\nAWSSecretKey={SECRET}\n",
    "control character": f"AWSAccessKeyId={ACCESS_KEY_ID}\nAWSSecretKey={SECRET}\x1b\n",
    "quote in the secret": f"AWSAccessKeyId={ACCESS_KEY_ID}\nAWSSecretKey='{SECRET}'\n",
    # Empty keys would make boto3 fall back on whatever credentials the
    # environment holds, another account's perhaps.
    "empty values": "AWSAccessKeyId=\nAWSSecretKey=\n",
}


@pytest.mark.parametrize("content", BAD_FORMS.values(), ids=BAD_FORMS.keys())
@pytest.mark.parametrize("command", [[], ["status"], ["status", "--json"], ["destroy", "--yes"],
                                     ["--debug"]])
def test_keys_of_another_form_are_refused_before_any_request(content, command, tmp_path,
                                                             closed_endpoint):
    (tmp_path / "rootkey.csv").write_text(content)
    # Any request would end in "cannot reach": the endpoint refuses them all.
    result = skyrig(tmp_path, closed_endpoint, *command, AWS_MAX_ATTEMPTS="1")
    assert result.returncode == 1
    assert "cannot reach" not in result.stderr and "EndpointConnectionError" not in result.stderr
    if "--debug" in command:
        assert result.stderr.startswith("ValueError: ") and "skyrig: error" not in result.stderr
    else:
        assert result.stderr.splitlines()[0] == (
            f"skyrig: error: the credentials file {tmp_path}/rootkey.csv is not of the expected form")
    for value in (ACCESS_KEY_ID, SECRET):
        assert value not in result.stderr and value not in result.stdout


SHOWN = "****"


def _failures(tmp_path, server, closed):
    """Every failure the command knows, each one made to carry the secret
    into what it prints on standard error: (command, endpoint, env)."""
    (tmp_path / "keys" / SECRET).mkdir(parents=True)
    (tmp_path / "keys" / SECRET / "rootkey.csv").write_text(ROOTKEY)
    return {
        "other refusal": (["status"], server,
                          {"SKYRIG_TEST_REFUSE": f"DescribeKeyPairs:InternalError:{SECRET}"}),
        "keys refused": (["status"], server,
                         {"SKYRIG_TEST_REFUSE": f"DescribeKeyPairs:AuthFailure:{SECRET}"}),
        "no permission": ([], server,
                          {"SKYRIG_TEST_REFUSE": f"CreateKeyPair:UnauthorizedOperation:{SECRET}"}),
        "unknown image": ([], server,
                          {"SKYRIG_TEST_REFUSE": f"RunInstances:InvalidAMIID.NotFound:{SECRET}"}),
        "no default VPC": ([], server,
                           {"SKYRIG_TEST_REFUSE": f"CreateSecurityGroup:VPCIdNotSpecified:{SECRET}"}),
        "group in use": (["destroy", "--yes"], server,
                         {"SKYRIG_TEST_REFUSE": f"DeleteSecurityGroup:DependencyViolation:{SECRET}"}),
        "keys refused, file named": (["--credentials-file", f"keys/{SECRET}/rootkey.csv", "status"],
                                     server, {"SKYRIG_TEST_REFUSE": "DescribeKeyPairs:AuthFailure"}),
        "unreachable": (["status"], f"{closed}/{SECRET}/", {"AWS_MAX_ATTEMPTS": "1"}),
        "region unknown to the SDK": (["--region", SECRET, "status"], server, {}),
        "a warning": (["status"], server, {"SKYRIG_TEST_WARN": f"DescribeKeyPairs:{SECRET}"}),
    }


FAILURE_NAMES = ["other refusal", "keys refused", "no permission", "unknown image",
                 "no default VPC", "group in use", "keys refused, file named", "unreachable",
                 "region unknown to the SDK", "a warning"]


@pytest.mark.parametrize("debug", [False, True], ids=["plain", "--debug"])
@pytest.mark.parametrize("name", FAILURE_NAMES)
def test_the_secret_is_hidden_in_every_message(name, debug, home, server, closed_endpoint):
    command, endpoint, env = _failures(home, server, closed_endpoint)[name]
    if "destroy" in command:
        skyrig(home, server)
    result = skyrig(home, endpoint, *(["--debug"] if debug else []), *command, **env)
    if name == "region unknown to the SDK":
        # A usage error, before the credentials file is read: what it shows
        # is the value as typed, and nothing of the file.
        assert result.returncode == 2, result.stderr
        assert "is no region the SDK knows" in result.stderr
        return
    assert result.returncode == (0 if name == "a warning" else 1), result.stderr
    assert SECRET not in result.stderr
    # Where the message would have shown it, the mask stands instead: the
    # plain lines name no service message, the traceback no file or refusal
    # that destroy handles.
    shown = name not in (("group in use", "keys refused, file named") if debug else
                         ("keys refused", "no permission", "unknown image", "no default VPC",
                          "group in use"))
    assert (SHOWN in result.stderr) == shown, result.stderr


def test_the_secret_is_hidden_where_an_answer_carries_it(home, server):
    skyrig(home, server)
    [group_id] = resources(server)["group"]
    client = ec2(server)
    other = launch_into(client, group_id)
    client.create_tags(Resources=[other], Tags=[{"Key": "Name", "Value": SECRET}])
    result = skyrig(home, server, "destroy", "--yes")
    assert result.returncode == 1
    assert SECRET not in result.stderr
    waiting, error, _ = result.stderr.splitlines()
    assert waiting.startswith("skyrig: waiting until ")
    assert f'tagged Name="{SHOWN}"' in error



def test_ctrl_c_while_the_arguments_are_parsed(home, server):
    result = skyrig(home, server, "--tag", "t 1", "destroy", SKYRIG_TEST_INTERRUPT="parse")
    assert (result.returncode, result.stdout, result.stderr) == (130, "", "skyrig: interrupted\n")


def test_ctrl_c_at_the_prompt_starts_a_line_of_its_own(home, server):
    skyrig(home, server)
    held = resources(server)
    controller, terminal = pty.openpty()
    try:
        child = subprocess.Popen([*COMMAND, "--region", REGION, "destroy"], cwd=home,
                                 env=_env(server, SKYRIG_TEST_INTERRUPT="none"), stdin=terminal,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        shown = b""
        while not shown.endswith(b"any other answer changes nothing: "):
            chunk = child.stdout.read1(4096)
            assert chunk, shown
            shown += chunk
        child.send_signal(signal.SIGINT)
        rest, errors = child.communicate(timeout=60)
    finally:
        os.close(terminal)
        os.close(controller)
    assert child.returncode == 130
    assert rest == b"\n"
    assert errors.decode() == ("skyrig: interrupted\n"
                               f"skyrig: `skyrig --region {REGION} status` shows what exists now\n")
    assert resources(server) == held


def test_ctrl_c_between_the_launch_and_its_tagging_names_the_instance(home, server):
    result = skyrig(home, server, SKYRIG_TEST_INTERRUPT="CreateTags")
    assert result.returncode == 130
    [launched] = _alive(ec2(server), key_name="norv_tuto_key")
    interrupted, untagged, status = result.stderr.splitlines()
    assert interrupted == "skyrig: interrupted"
    assert untagged.startswith(f"skyrig: instance {launched['InstanceId']} was launched but not "
                               "tagged Name=\"norv_tuto_instance\": it is billed")
    assert "`skyrig status`" in untagged and "console" in untagged
    assert status == "skyrig: `skyrig status` shows what exists now"


# --- the key file ------------------------------------------------------------

@pytest.mark.parametrize("fault, cause", [
    ("directory", "a directory has that name"),
    ("open:ENOENT", "no such folder"),
    ("open:EACCES", "no permission to write in this folder"),
    ("open:EROFS", "the filesystem is read-only"),
    ("fsync:ENOSPC", "the disk is full"),
])
def test_a_key_file_that_cannot_be_saved_is_named_with_its_cause(fault, cause, home, server):
    if fault == "directory":
        (home / "norv_tuto_key.pem").mkdir()
        env = {}
    else:
        env = {"SKYRIG_TEST_OS_FAIL": fault}
    result = skyrig(home, server, **env)
    assert result.returncode == 1
    first, second = result.stderr.splitlines()
    assert first == (f"skyrig: error: cannot save the private key to norv_tuto_key.pem: {cause}; "
                     'the new key pair "norv_tuto_key" was deleted again, so nothing is left '
                     "half made")
    assert second.startswith("skyrig: ") and "run skyrig again" in second
    assert ".skyrig-" not in result.stderr
    assert resources(server)["key_pair"] == []
    assert [p.name for p in home.iterdir() if p.name.startswith(".skyrig-")] == []
