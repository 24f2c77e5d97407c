"""create_instance() with the real boto3 against moto's EC2 emulation: what
the account holds after a run, and what a later run reuses."""

from __future__ import annotations

import stat

import boto3
import pytest
from botocore.exceptions import ClientError
from cryptography.hazmat.primitives import serialization

import skyrig
from expected_lines import (
    CREATED_STAGES,
    FOUND,
    GROUP_SKIPPED,
    KEY_PAIR_CREATED,
    LAUNCHED,
    SKIPPED_STAGES,
    SSH_RULE_ADDED,
    SSH_RULE_SKIPPED,
    TCP_RULE_ADDED,
)
from fake_boto3 import DUPLICATE
from support import ROOTKEY_PAIR, printed

REGION = "eu-central-1"
TAG = "norv_tuto_instance"
# boto3 drops an instance's cached attributes after create_tags, so the state
# read is a fresh describe, and moto reports an instance as running from its
# first describe on: a launch here ends with LAUNCHED, no waiting line.


@pytest.fixture
def account(ec2_mock, workdir):
    return boto3.client("ec2", region_name=REGION)


@pytest.fixture
def keys():
    return skyrig.Credentials(*ROOTKEY_PAIR)


def run(keys, capsys):
    instance = skyrig.create_instance(keys)
    return instance, printed(capsys)


def tagged(client, *states):
    filters = [{"Name": "tag:Name", "Values": [TAG]}]
    if states:
        filters.append({"Name": "instance-state-name", "Values": list(states)})
    reservations = client.describe_instances(Filters=filters)["Reservations"]
    return [instance for reservation in reservations for instance in reservation["Instances"]]


def ports(client, group_name="norv_tuto_sg"):
    (group,) = client.describe_security_groups(GroupNames=[group_name])["SecurityGroups"]
    return sorted(
        (rule["IpProtocol"], rule["FromPort"], rule["ToPort"], tuple(r["CidrIp"] for r in rule["IpRanges"]))
        for rule in group["IpPermissions"]
    )


BOTH_RULES = [("tcp", 22, 22, ("0.0.0.0/0",)), ("tcp", 8080, 8080, ("0.0.0.0/0",))]


def test_the_emulator_refuses_duplicates_with_the_codes_the_stages_accept(account):
    def code(request, **kwargs):
        with pytest.raises(ClientError) as info:
            request(**kwargs)
        return info.value.response["Error"]["Code"]

    account.create_key_pair(KeyName="k")
    account.create_security_group(GroupName="g", Description="d")
    rule = dict(GroupName="g", IpProtocol="tcp", FromPort=22, ToPort=22, CidrIp="0.0.0.0/0")
    account.authorize_security_group_ingress(**rule)

    assert {
        "ec2.create_key_pair": code(account.create_key_pair, KeyName="k"),
        "ec2.create_security_group": code(account.create_security_group, GroupName="g", Description="d"),
        "security_group.authorize_ingress": code(account.authorize_security_group_ingress, **rule),
    } == DUPLICATE


def test_fresh_account_from_another_directory(account, keys, capsys, workdir, monkeypatch):
    elsewhere = workdir / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)

    instance, lines = run(keys, capsys)

    assert lines == CREATED_STAGES + LAUNCHED
    # The private key file is where the run was started, owner-only, and
    # holds the private half of the account's key pair.
    key_file = elsewhere / "norv_tuto_key.pem"
    assert not (workdir / "norv_tuto_key.pem").exists()
    assert stat.S_IMODE(key_file.stat().st_mode) == 0o600
    private = serialization.load_pem_private_key(key_file.read_bytes(), password=None)
    public = private.public_key().public_bytes(serialization.Encoding.OpenSSH, serialization.PublicFormat.OpenSSH)
    (pair,) = account.describe_key_pairs(KeyNames=["norv_tuto_key"], IncludePublicKey=True)["KeyPairs"]
    assert pair["PublicKey"].split()[:2] == public.decode().split()[:2]

    assert ports(account) == BOTH_RULES
    (described,) = tagged(account)
    assert described["InstanceId"] == instance.id
    assert described["State"]["Name"] == "running"
    assert described["InstanceType"] == "t2.micro"
    assert described["ImageId"] == "ami-03e4617d80176c33c"
    assert described["KeyName"] == "norv_tuto_key"
    assert [g["GroupName"] for g in described["SecurityGroups"]] == ["norv_tuto_sg"]
    assert instance.state["Name"] == "running"
    assert instance.classic_address.public_ip == described["PublicIpAddress"]


def test_second_run_skips_everything_and_reuses_the_instance(account, keys, capsys, workdir):
    first, _ = run(keys, capsys)
    key_file = workdir / "norv_tuto_key.pem"
    saved = key_file.read_text()

    second, lines = run(keys, capsys)

    assert lines == SKIPPED_STAGES + FOUND
    assert second.id == first.id
    assert [i["InstanceId"] for i in tagged(account)] == [first.id]
    assert key_file.read_text() == saved
    assert stat.S_IMODE(key_file.stat().st_mode) == 0o600


@pytest.mark.parametrize(
    "existing, expected",
    [
        ([], GROUP_SKIPPED + SSH_RULE_ADDED + TCP_RULE_ADDED),
        ([22], GROUP_SKIPPED + SSH_RULE_SKIPPED + TCP_RULE_ADDED),
    ],
    ids=["no rules", "ssh rule only"],
)
def test_group_left_by_an_earlier_run_gets_its_missing_rules(account, keys, capsys, existing, expected):
    account.create_security_group(GroupName="norv_tuto_sg", Description="For tutorial, NORV class")
    for port in existing:
        account.authorize_security_group_ingress(
            GroupName="norv_tuto_sg", IpProtocol="tcp", FromPort=port, ToPort=port, CidrIp="0.0.0.0/0"
        )

    _, lines = run(keys, capsys)

    assert lines[len(KEY_PAIR_CREATED) : len(KEY_PAIR_CREATED) + len(expected)] == expected
    assert ports(account) == BOTH_RULES


def test_stopped_tagged_instance_leads_to_a_new_launch(account, keys, capsys):
    (stopped,) = account.run_instances(
        ImageId="ami-03e4617d80176c33c",
        InstanceType="t2.micro",
        MinCount=1,
        MaxCount=1,
    )["Instances"]
    account.create_tags(Resources=[stopped["InstanceId"]], Tags=[{"Key": "Name", "Value": TAG}])
    account.stop_instances(InstanceIds=[stopped["InstanceId"]])

    instance, lines = run(keys, capsys)

    assert lines[-len(LAUNCHED) :] == LAUNCHED
    assert instance.id != stopped["InstanceId"]
    assert [i["InstanceId"] for i in tagged(account, "running")] == [instance.id]
    assert len(tagged(account)) == 2


def test_rebound_region_holds_everything(account, keys, capsys, monkeypatch):
    monkeypatch.setattr(skyrig, "REGION_NAME", "us-west-2")

    instance, _ = run(keys, capsys)

    there = boto3.client("ec2", region_name="us-west-2")
    assert [p["KeyName"] for p in there.describe_key_pairs()["KeyPairs"]] == ["norv_tuto_key"]
    assert ports(there) == BOTH_RULES
    assert [i["InstanceId"] for i in tagged(there)] == [instance.id]
    assert account.describe_key_pairs()["KeyPairs"] == []
    assert tagged(account) == []
    assert "norv_tuto_sg" not in [g["GroupName"] for g in account.describe_security_groups()["SecurityGroups"]]


def test_key_pair_whose_key_cannot_be_saved_is_deleted(account, keys, capsys, workdir):
    (workdir / "norv_tuto_key.pem").mkdir()

    with pytest.raises(IsADirectoryError):
        run(keys, capsys)

    assert account.describe_key_pairs()["KeyPairs"] == []
    assert printed(capsys) == KEY_PAIR_CREATED[:3]

    # Once the path is free, the next run makes a key pair it can use.
    (workdir / "norv_tuto_key.pem").rmdir()
    _, lines = run(keys, capsys)
    assert lines[:4] == KEY_PAIR_CREATED
    assert (workdir / "norv_tuto_key.pem").read_text().startswith("-----BEGIN")
