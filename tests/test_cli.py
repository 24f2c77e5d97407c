"""The `skyrig` command line as a user drives it: the installed console script
in a process of its own, in a scratch directory, against moto's server on
127.0.0.1.  Faults the emulator cannot produce are injected in the child
through botocore's event system (tests/inject/sitecustomize.py)."""

import importlib.util
import json
import os
import pty
import re
import socket
import stat
import subprocess
import sys
from pathlib import Path

import boto3
import pytest

from expected_lines import CREATED_RUN, FINAL_LINE, READER, SKIPPED_RUN
from support import ROOT, reset_moto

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
pytestmark = pytest.mark.skipif(
    COMMAND is None, reason=f"no console script for the command line at {SCRIPT}, nor skyrig_cli"
)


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
        (["-h"], 0, "stdout", "terminate the tagged instances"),
        (["up", "--help"], 0, "stdout", "usage: skyrig up"),
        (["status", "--help"], 0, "stdout", "--json"),
        (["destroy", "--help"], 0, "stdout", "--yes"),
        (["--region", "us-east-1", "destroy", "-h"], 0, "stdout", "usage: skyrig destroy"),
        (["--version"], 0, "stdout", "skyrig 0.1.0"),
        (["launch"], 2, "stderr", "invalid choice: 'launch'"),
        (["--bogus"], 2, "stderr", "unrecognized arguments: --bogus"),
        (["status", "--yes"], 2, "stderr", "unrecognized arguments: --yes"),
        (["destroy", "--json"], 2, "stderr", "unrecognized arguments: --json"),
        (["up", "--region"], 2, "stderr", "argument --region: expected one argument"),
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


def test_version_is_the_package_version(home, server):
    # From the project file, since a development build has no installed
    # package whose metadata could be asked.
    project = (ROOT / "pyproject.toml").read_text()
    version = re.search(r'^version = "([^"]+)"$', project, re.MULTILINE).group(1)
    result = skyrig(home, server, "--version")
    assert result.stdout == f"skyrig {version}\n"


# --- up --------------------------------------------------------------------

@pytest.mark.parametrize("words", [[], ["up"]], ids=["skyrig", "skyrig up"])
def test_up_prints_what_the_module_prints(words, home, server):
    first = skyrig(home, server, *words)
    assert (first.returncode, first.stderr) == (0, "")
    *steps, final = first.stdout.splitlines()
    assert steps == CREATED_RUN
    assert FINAL_LINE.fullmatch(final)
    key_file = home / "norv_tuto_key.pem"
    assert stat.S_IMODE(key_file.stat().st_mode) == 0o600

    again = skyrig(home, server, *words)
    assert (again.returncode, again.stderr) == (0, "")
    assert again.stdout.splitlines() == SKIPPED_RUN + [final]
    _no_secret(first)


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

    shown = status_json(tmp_path, server, *OPTIONS)
    assert shown["region"] == "us-west-2"
    assert shown["key_pair"]["name"] == "k1" and shown["key_pair"]["key_file"] == "k1.pem"
    assert shown["security_group"]["name"] == "g1"
    assert [i["id"] for i in shown["instances"]] == [instance["InstanceId"]]


# --- status ----------------------------------------------------------------

def test_status_before_and_after_a_run_sends_only_describe_requests(home, server):
    before = status_json(home, server)
    assert before == {
        "region": REGION,
        "key_pair": {"name": "norv_tuto_key", "exists": False, "key_file": "norv_tuto_key.pem",
                     "key_file_exists": False, "key_file_mode": None},
        "security_group": {"name": "norv_tuto_sg", "exists": False, "id": None,
                           "ssh_rule": False, "tcp_rule": False},
        "instances": [],
        "untagged_instances": [],
    }
    run = skyrig(home, server)
    address = FINAL_LINE.fullmatch(run.stdout.splitlines()[-1]).group(1)
    assert "Key file norv_tuto_key.pem: present, mode 0600" in skyrig(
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
                                 "key_file_mode": "0644"}
    assert after["security_group"] == {"name": "norv_tuto_sg", "exists": True, "id": group_id,
                                       "ssh_rule": True, "tcp_rule": True}
    assert after["instances"] == [{"id": instance_id, "state": "running", "public_ip": address}]
    lines = text.stdout.splitlines()
    assert f"Region: {REGION}" in lines
    assert 'Key pair "norv_tuto_key": exists' in lines
    assert any(line.startswith("Key file norv_tuto_key.pem: present, mode 0644") for line in lines)
    assert f"  {instance_id}  running  {address}" in lines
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

    first = skyrig(home, server, "destroy", "--yes")
    assert (first.returncode, first.stderr) == (0, "")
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

    second = skyrig(home, server, "destroy", "--yes")
    assert (second.returncode, second.stderr) == (0, "")
    assert second.stdout.splitlines().count("=> Not found") == 3
    assert "=> OK" not in second.stdout
    assert status_json(home, server)["key_pair"]["exists"] is False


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
    assert 'Type "yes" to remove them:' in result.stdout
    assert "removes:" in result.stdout
    if removed:
        assert resources(server) == {"key_pair": [], "group": [], "instances": []}
    else:
        assert result.stderr == "skyrig: nothing was changed\n"
        assert "* Terminating" not in result.stdout
        assert resources(server) == held


def test_destroy_without_a_terminal_refuses_unless_yes(home, server):
    skyrig(home, server)
    held = resources(server)
    result = skyrig(home, server, "destroy", SKYRIG_TEST_ONLY_DESCRIBE="1")
    assert result.returncode == 2
    assert result.stdout == ""
    assert result.stderr.startswith("skyrig: error: ")
    assert "skyrig destroy --yes" in result.stderr
    assert resources(server) == held


# The command tunes its short process (the collector, the exit); what the SDK
# or Python registered to run at exit still runs, output written there still
# reaches the pipe, and the exit status is the command's.
@pytest.mark.parametrize("command, status, line", [
    (["up"], 0, "=> Instance is running with public ip adress: "),
    (["status"], 0, "Region: eu-central-1\n"),
    (["destroy", "--yes"], 0, "* Deleting key pair \"norv_tuto_key\"...\n=> OK\n"),
    (["--credentials-file", "missing.csv", "status"], 1, ""),
])
def test_exit_keeps_atexit_handlers_output_and_status(command, status, line, home, server,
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
    assert result.stderr.startswith("skyrig: error: ") if status else result.stderr == ""
    report = json.loads(report_file.read_text())
    assert report["frozen"] is True
    # Every wait polls every 2 s within the SDK's own bound of 40 polls 15 s
    # apart: the termination wait by its configuration, the run's
    # wait_until_running(), called as ever with no arguments, by its model.
    expected_waits = {
        "up": [["InstanceRunning", 2, 300, None]],
        "destroy": [["InstanceTerminated", 15, 40, {"Delay": 2, "MaxAttempts": 300}]],
    }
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


def test_an_untagged_instance_is_shown_named_and_never_terminated(home, server):
    # The run launches, then its tagging call is refused: the instance stays
    # without its Name tag, where the run's own look-up never finds it.
    run = skyrig(home, server, SKYRIG_TEST_REFUSE="CreateTags:UnauthorizedOperation")
    assert run.returncode == 1
    assert run.stderr.splitlines()[0] == (
        "skyrig: error: these keys may not call CreateTags (UnauthorizedOperation)")
    [untagged] = _alive(ec2(server), key_name="norv_tuto_key")
    untagged_id = untagged["InstanceId"]

    shown = status_json(home, server)
    assert shown["instances"] == []
    assert [i["id"] for i in shown["untagged_instances"]] == [untagged_id]
    text = skyrig(home, server, "status").stdout
    assert untagged_id in text and "billed" in text and "terminate-instances" in text

    destroy = skyrig(home, server, "destroy", "--yes")
    assert destroy.returncode == 1
    error, hint = destroy.stderr.splitlines()
    assert error.startswith(f"skyrig: error: instance {untagged_id} (running, no Name tag)")
    assert untagged_id in hint and "--instance-ids" in hint
    # It stopped before the group: the group and the key pair stay, and so
    # does the instance.
    assert '* Deleting key pair' not in destroy.stdout
    held = resources(server)
    assert len(held["group"]) == len(held["key_pair"]) == 1
    assert [i["InstanceId"] for i in _alive(ec2(server))] == [untagged_id]


def test_destroy_stops_at_an_instance_of_another_tag_in_the_group(home, server):
    skyrig(home, server)
    [group_id] = resources(server)["group"]
    client = ec2(server)
    launched = client.run_instances(ImageId="ami-12c6146b", MinCount=1, MaxCount=1,
                                    SecurityGroupIds=[group_id])
    other = launched["Instances"][0]["InstanceId"]
    client.create_tags(Resources=[other], Tags=[{"Key": "Name", "Value": "someone-else"}])
    result = skyrig(home, server, "destroy", "--yes")
    assert result.returncode == 1
    error, hint = result.stderr.splitlines()
    assert error.startswith(f"skyrig: error: instance {other} (running, tagged Name=someone-else)")
    assert other in hint and "--instance-ids" in hint
    # The tagged instance went; the other one, the group and the key pair stay.
    assert [i["InstanceId"] for i in _alive(ec2(server))] == [other]
    held = resources(server)
    assert len(held["group"]) == len(held["key_pair"]) == 1


def test_destroy_waits_for_an_instance_shutting_down_in_the_group(home, server):
    skyrig(home, server)
    [group_id] = resources(server)["group"]
    client = ec2(server)
    launched = client.run_instances(ImageId="ami-12c6146b", MinCount=1, MaxCount=1,
                                    SecurityGroupIds=[group_id])
    leaving = launched["Instances"][0]["InstanceId"]
    client.terminate_instances(InstanceIds=[leaving])
    result = skyrig(home, server, "destroy", "--yes",
                    SKYRIG_TEST_SHUTTING_DOWN=f"{leaving}:{group_id}")
    assert (result.returncode, result.stderr) == (0, "")
    out = result.stdout.splitlines()
    waiting = out.index(f"\tWaiting for {leaving}, shutting down")
    assert out[waiting - 1] == '* Deleting security group "norv_tuto_sg"...'
    assert out[waiting + 1] == "=> OK"
    assert resources(server) == {"key_pair": [], "group": [], "instances": []}


def test_destroy_stops_when_the_service_refuses_a_group_in_use(home, server):
    skyrig(home, server)
    result = skyrig(home, server, "destroy", "--yes",
                    SKYRIG_TEST_REFUSE="DeleteSecurityGroup:DependencyViolation")
    assert result.returncode == 1
    assert "DependencyViolation" in result.stderr.splitlines()[0]
    assert "* Deleting key pair" not in result.stdout
    held = resources(server)
    assert held["instances"] == [] and len(held["group"]) == len(held["key_pair"]) == 1


# --- errors a person can act on --------------------------------------------

FORM = "AWSAccessKeyId=<access key id> and AWSSecretKey=<secret access key>"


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
    ],
    ids=["missing file", "empty file", "no equals sign", "one line", "not utf-8", "keys refused",
         "wrong secret", "missing permission", "access denied", "unknown image",
         "no default VPC"],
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


@pytest.mark.parametrize("command, operation", [([], "RunInstances"),
                                                (["destroy", "--yes"], "TerminateInstances"),
                                                (["status"], "DescribeSecurityGroups")])
def test_ctrl_c_prints_interrupted_and_exits_130(command, operation, home, server):
    if command:
        skyrig(home, server)
    result = skyrig(home, server, *command, SKYRIG_TEST_INTERRUPT=operation)
    assert result.returncode == 130
    assert result.stderr == "skyrig: interrupted\n"
