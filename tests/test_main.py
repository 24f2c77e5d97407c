"""main(): credentials, provisioning and the final line, against the recording
fake and against moto."""

from __future__ import annotations

import boto3
import pytest
from botocore.exceptions import ClientError

import skyrig
from expected_lines import (
    CREATED_RUN,
    FINAL_PREFIX,
    WAITING,
    entry_names,
    module_entry_names,
    traceback_entries,
)
from fake_boto3 import client_error
from support import ROOTKEY_PAIR, printed


def test_whole_run_against_the_fake(world, rootkey, capsys):
    assert skyrig.main() is None

    assert printed(capsys) == CREATED_RUN + [
        WAITING,
        FINAL_PREFIX + "192.0.2.10",
    ]
    assert world.calls("boto3.Session") == [
        ((), dict(zip(["aws_access_key_id", "aws_secret_access_key"], ROOTKEY_PAIR)))
    ]
    # The address is read from the instance once it has been waited for.
    assert world.operations()[-4:] == [
        "instance.wait_until_running",
        "instance.load",
        "instance.classic_address",
        "instance.classic_address.public_ip",
    ]


def test_whole_run_against_moto(ec2_mock, rootkey, capsys):
    assert skyrig.main() is None

    lines = printed(capsys)
    client = boto3.client("ec2", region_name="eu-central-1")
    (reservation,) = client.describe_instances(
        Filters=[{"Name": "tag:Name", "Values": ["norv_tuto_instance"]}]
    )["Reservations"]
    (instance,) = reservation["Instances"]
    # moto reports the new instance as running by the time its state is read.
    assert lines == CREATED_RUN + [FINAL_PREFIX + instance["PublicIpAddress"]]


@pytest.mark.parametrize(
    "fail, error, expected_entries",
    [
        (
            lambda world: world.failures.__setitem__("ec2.create_instances", RuntimeError("launch")),
            RuntimeError,
            ["skyrig.main", "skyrig.create_instance"],
        ),
        (
            lambda world: world.failures.__setitem__("ec2.create_key_pair", client_error("AuthFailure")),
            ClientError,
            ["skyrig.main", "skyrig.create_instance", "skyrig.create_instance"],
        ),
        (
            lambda world: setattr(world, "key_material", b"not text"),
            TypeError,
            ["skyrig.main", "skyrig.create_instance", "skyrig.create_instance"],
        ),
    ],
    ids=["launch fails", "refusal with another code", "key file write fails"],
)
def test_failure_in_a_stage_lists_main_then_create_instance(world, rootkey, capsys, fail, error, expected_entries):
    fail(world)

    with pytest.raises(error) as info:
        skyrig.main()

    assert entry_names(info.value)[1 : 1 + len(expected_entries)] == expected_entries
    assert module_entry_names(info.value) == expected_entries
    assert not printed(capsys)[-1].startswith(FINAL_PREFIX)


def test_sdk_error_against_moto_lists_main_then_create_instance(ec2_mock, rootkey, monkeypatch):
    from botocore.exceptions import ParamValidationError

    monkeypatch.setattr(skyrig, "KEY_NAME", 5)

    with pytest.raises(ParamValidationError) as info:
        skyrig.main()

    assert entry_names(info.value)[1:3] == ["skyrig.main", "skyrig.create_instance"]
    assert module_entry_names(info.value) == ["skyrig.main", "skyrig.create_instance"]
    assert all("boto" in tb.tb_frame.f_code.co_filename for tb in traceback_entries(info.value)[3:])


def test_unreadable_credentials_stop_before_any_sdk_call(world, workdir, capsys):
    with pytest.raises(FileNotFoundError) as info:
        skyrig.main()

    assert world.log == []
    assert capsys.readouterr().out == "* Getting credentials from file...\n"
    assert module_entry_names(info.value)[:2] == ["skyrig.main", "skyrig.read_credentials_file"]


@pytest.mark.parametrize("public_ip", [None, 3232235530, b"192.0.2.10"])
def test_public_ip_that_is_not_a_str(world, rootkey, capsys, public_ip):
    world.public_ip = public_ip

    with pytest.raises(TypeError) as info:
        skyrig.main()

    lines = printed(capsys)
    assert lines == CREATED_RUN + [WAITING]
    assert world.operations()[-1] == "instance.classic_address.public_ip"
    # create_instance had returned: only main's entry.
    assert module_entry_names(info.value) == ["skyrig.main"]


def test_main_calls_the_functions_bound_when_it_runs(monkeypatch, capsys):
    record = object()
    calls = []

    class Address:
        public_ip = "198.51.100.7"

    class Instance:
        classic_address = Address()

    def read_credentials_file(*args, **kwargs):
        calls.append(("read_credentials_file", args, kwargs))
        return record

    def create_instance(*args, **kwargs):
        calls.append(("create_instance", args, kwargs))
        return Instance()

    monkeypatch.setattr(skyrig, "read_credentials_file", read_credentials_file)
    monkeypatch.setattr(skyrig, "create_instance", create_instance)

    assert skyrig.main() is None

    assert calls == [("read_credentials_file", (), {}), ("create_instance", (record,), {})]
    assert calls[1][1][0] is record
    assert capsys.readouterr().out == FINAL_PREFIX + "198.51.100.7\n"
