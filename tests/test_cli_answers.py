"""Service answers of every wrong shape, as a hostile proxy or a broken
service could send them: each field the command reads, missing, None, of
another type, an integer too large for any C type, a string where a list
belongs, an empty list.  Each one ends in a plain error or in a correct
reading, never in a crash, a SystemError or an error indicator left set (the
debug interpreter aborts on that one: tools/refleak.sh runs these cases
too).  The answers are changed in the child process after botocore parsed
them (tests/inject/sitecustomize.py), so the command runs unchanged."""

import json

import pytest

from support import reset_moto
from test_cli import COMMAND, ROOTKEY, ec2, skyrig

pytestmark = pytest.mark.skipif(COMMAND is None, reason="no command line to run")

HUGE = 2**70
DELETE = object()
ERROR = "error"


def change(operation, path, value, **more):
    entry = {"operation": operation, "path": path, **more}
    if value is DELETE:
        entry["delete"] = True
    else:
        entry["value"] = value
    return entry


def answers(*changes):
    return {"SKYRIG_TEST_ANSWER": json.dumps(list(changes))}


@pytest.fixture(scope="module")
def made(moto_server, tmp_path_factory):
    """An account after one run, and the directory it ran in.  Status only
    reads it, so the cases below share it."""
    reset_moto(moto_server)
    home = tmp_path_factory.mktemp("made")
    (home / "rootkey.csv").write_text(ROOTKEY)
    run = skyrig(home, moto_server)
    assert run.returncode == 0, run.stderr
    yield home, moto_server
    reset_moto(moto_server)


def field(report, dotted):
    for name in dotted.split("."):
        report = report[name] if not isinstance(report, list) else report[int(name)]
    return report


def assert_plain_error(result, mentioned):
    assert result.returncode == 1, (result.returncode, result.stderr)
    # A wait for termination says so as it starts; the error comes after it.
    lines = [line for line in result.stderr.splitlines()
             if not line.startswith("skyrig: waiting until ")]
    assert len(lines) == 2, result.stderr
    assert lines[0].startswith("skyrig: error: ") and lines[1].startswith("skyrig: ")
    assert mentioned in lines[0]
    assert "SystemError" not in result.stderr


KP, VPC, SG, DI = ("DescribeKeyPairs", "DescribeVpcs", "DescribeSecurityGroups",
                   "DescribeInstances")
GROUPS = ["SecurityGroups", "*"]
RULES = [*GROUPS, "IpPermissions", "*"]
INSTANCES = ["Reservations", "*", "Instances", "*"]
NO_RULES = {"security_group.exists": True, "security_group.ssh_rule": False,
            "security_group.tcp_rule": False}
BOTH_RULES = {"security_group.ssh_rule": True, "security_group.tcp_rule": True}
NO_GROUP = {"security_group.exists": False, "security_group.id": None}
NO_VPC = (ERROR, "no default VPC")

# (changes, outcome): the outcome is ERROR with a text of the first line, or
# the readings of the status object.
CASES = {
    "key pairs missing": ([change(KP, ["KeyPairs"], DELETE)], {"key_pair.exists": False}),
    "key pairs None": ([change(KP, ["KeyPairs"], None)], {"key_pair.exists": False}),
    "key pairs a string": ([change(KP, ["KeyPairs"], "norv_tuto_key")], (ERROR, KP)),
    "key pairs empty": ([change(KP, ["KeyPairs"], [])], {"key_pair.exists": False}),
    "key pair None": ([change(KP, ["KeyPairs", "*"], None)], (ERROR, KP)),
    "key name huge": ([change(KP, ["KeyPairs", "*", "KeyName"], HUGE)], {"key_pair.exists": False}),
    "key name missing": ([change(KP, ["KeyPairs", "*", "KeyName"], DELETE)],
                         {"key_pair.exists": False}),
    "vpcs missing": ([change(VPC, ["Vpcs"], DELETE)], NO_VPC),
    "vpcs a string": ([change(VPC, ["Vpcs"], "vpc-1")], (ERROR, VPC)),
    "vpcs empty": ([change(VPC, ["Vpcs"], [])], NO_VPC),
    "vpc id huge": ([change(VPC, ["Vpcs", "*", "VpcId"], HUGE)], (ERROR, VPC)),
    "vpc not default": ([change(VPC, ["Vpcs", "*", "IsDefault"], "true")], NO_VPC),
    "groups missing": ([change(SG, ["SecurityGroups"], DELETE)], NO_GROUP),
    "groups a string": ([change(SG, ["SecurityGroups"], "sg")], (ERROR, SG)),
    "group id None": ([change(SG, [*GROUPS, "GroupId"], None)], (ERROR, SG)),
    "group id huge": ([change(SG, [*GROUPS, "GroupId"], HUGE)], (ERROR, SG)),
    "group in another VPC": ([change(SG, [*GROUPS, "VpcId"], "vpc-00000000")], NO_GROUP),
    "group name a list": ([change(SG, [*GROUPS, "GroupName"], ["norv_tuto_sg"])], NO_GROUP),
    "rules missing": ([change(SG, [*GROUPS, "IpPermissions"], DELETE)], NO_RULES),
    "rules a string": ([change(SG, [*GROUPS, "IpPermissions"], "tcp")], NO_RULES),
    "rule None": ([change(SG, RULES, None)], NO_RULES),
    "from port huge": ([change(SG, [*RULES, "FromPort"], HUGE)], NO_RULES),
    "from port huge negative": ([change(SG, [*RULES, "FromPort"], -HUGE)], NO_RULES),
    "to port huge": ([change(SG, [*RULES, "ToPort"], HUGE)], NO_RULES),
    "from port a string": ([change(SG, [*RULES, "FromPort"], "22")], NO_RULES),
    "from port True": ([change(SG, [*RULES, "FromPort"], True)], NO_RULES),
    "to port None": ([change(SG, [*RULES, "ToPort"], None)], NO_RULES),
    "to port over 65535": ([change(SG, [*RULES, "ToPort"], 70000)], NO_RULES),
    "tcp from port -1": ([change(SG, [*RULES, "FromPort"], -1)], NO_RULES),
    "protocol a number": ([change(SG, [*RULES, "IpProtocol"], 6)], NO_RULES),
    "all traffic, ports huge": ([change(SG, [*RULES, "IpProtocol"], "-1"),
                                 change(SG, [*RULES, "FromPort"], HUGE)], NO_RULES),
    "all traffic, ports -1": ([change(SG, [*RULES, "IpProtocol"], "-1"),
                               change(SG, [*RULES, "FromPort"], -1),
                               change(SG, [*RULES, "ToPort"], -1)], BOTH_RULES),
    "all traffic, no ports": ([change(SG, [*RULES, "IpProtocol"], "-1"),
                               change(SG, [*RULES, "FromPort"], DELETE),
                               change(SG, [*RULES, "ToPort"], DELETE)], BOTH_RULES),
    "ranges a string": ([change(SG, [*RULES, "IpRanges"], "0.0.0.0/0")], NO_RULES),
    "range None": ([change(SG, [*RULES, "IpRanges", "*"], None)], NO_RULES),
    "cidr huge": ([change(SG, [*RULES, "IpRanges", "*", "CidrIp"], HUGE)], NO_RULES),
    "reservations missing": ([change(DI, ["Reservations"], DELETE)], {"instances": []}),
    "reservations a string": ([change(DI, ["Reservations"], "r-1")], (ERROR, DI)),
    "instances a string": ([change(DI, ["Reservations", "*", "Instances"], "i-1")], (ERROR, DI)),
    "instance None": ([change(DI, INSTANCES, None)], (ERROR, DI)),
    "instance id huge": ([change(DI, [*INSTANCES, "InstanceId"], HUGE)], (ERROR, DI)),
    "instance id missing": ([change(DI, [*INSTANCES, "InstanceId"], DELETE)], (ERROR, DI)),
    "state None": ([change(DI, [*INSTANCES, "State"], None)], (ERROR, DI)),
    "state a string": ([change(DI, [*INSTANCES, "State"], "running")], (ERROR, DI)),
    "state name a number": ([change(DI, [*INSTANCES, "State", "Name"], 16)], (ERROR, DI)),
    # Without its tags, the run's instance is one launched with the key pair
    # into the group without a Name tag.
    "tags missing": ([change(DI, [*INSTANCES, "Tags"], DELETE)],
                     {"instances": [], "untagged_instances.0.state": "running"}),
    "tags a string": ([change(DI, [*INSTANCES, "Tags"], "Name")], (ERROR, DI)),
    "tag None": ([change(DI, [*INSTANCES, "Tags", "*"], None)], (ERROR, DI)),
    "tag value huge": ([change(DI, [*INSTANCES, "Tags", "*", "Value"], HUGE)], (ERROR, DI)),
    "instance groups a string": ([change(DI, [*INSTANCES, "Tags"], DELETE),
                                  change(DI, [*INSTANCES, "SecurityGroups"], "sg")], (ERROR, DI)),
    "instance group id huge": ([change(DI, [*INSTANCES, "Tags"], DELETE),
                                change(DI, [*INSTANCES, "SecurityGroups", "*", "GroupId"], HUGE)],
                               (ERROR, DI)),
    "public ip missing": ([change(DI, [*INSTANCES, "PublicIpAddress"], DELETE)],
                          {"instances.0.public_ip": None}),
    "public ip huge": ([change(DI, [*INSTANCES, "PublicIpAddress"], HUGE)], (ERROR, DI)),
}


@pytest.mark.parametrize("changes, outcome", CASES.values(), ids=CASES.keys())
def test_status_reads_a_malformed_answer_plainly(changes, outcome, made):
    home, endpoint = made
    result = skyrig(home, endpoint, "status", "--json", **answers(*changes))
    if isinstance(outcome, tuple):
        assert_plain_error(result, outcome[1])
        text = skyrig(home, endpoint, "status", **answers(*changes))
        assert_plain_error(text, outcome[1])
        return
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    report = json.loads(result.stdout)
    for dotted, expected in outcome.items():
        assert field(report, dotted) == expected, dotted
    # The text says the same without failing.
    text = skyrig(home, endpoint, "status", **answers(*changes))
    assert (text.returncode, text.stderr) == (0, ""), text.stderr


@pytest.fixture
def fresh(moto_server, tmp_path):
    reset_moto(moto_server)
    (tmp_path / "rootkey.csv").write_text(ROOTKEY)
    run = skyrig(tmp_path, moto_server)
    assert run.returncode == 0, run.stderr
    yield tmp_path, moto_server
    reset_moto(moto_server)


WAIT = {"after": "TerminateInstances"}


@pytest.mark.parametrize("changes", [
    [change(DI, [*INSTANCES, "State", "Name"], HUGE, **WAIT)],
    [change(DI, [*INSTANCES, "State"], None, **WAIT)],
    [change(DI, [*INSTANCES, "InstanceId"], ["i-1"], **WAIT)],
    [change(SG, [*GROUPS, "GroupId"], HUGE)],
], ids=["state name huge while waiting", "state None while waiting", "id a list while waiting",
        "group id huge"])
def test_destroy_stops_plainly_at_a_malformed_answer(changes, fresh):
    home, endpoint = fresh
    result = skyrig(home, endpoint, "destroy", "--yes", **answers(*changes))
    assert_plain_error(result, changes[0]["operation"])
    # What was not reached stays: the key pair is deleted last.
    pairs = ec2(endpoint).describe_key_pairs()["KeyPairs"]
    assert [p["KeyName"] for p in pairs] == ["norv_tuto_key"]
