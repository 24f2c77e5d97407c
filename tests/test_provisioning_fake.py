"""create_instance() against the recording fake of boto3: the exact calls,
their keywords and order, the progress lines between them, and what each
stage does with a refusal or a failure.

Printed lines go into the same log as the SDK calls (see ``Console``), so a
trace shows what was printed before and after each request.
"""

from __future__ import annotations

import os
import stat
import sys

import pytest
from botocore.exceptions import ClientError

import fake_boto3
import skyrig
from expected_lines import (
    CHECKING,
    CREATED_STAGES,
    GROUP,
    GROUP_EXISTS,
    KEY_PAIR,
    KEY_PAIR_EXISTS,
    LAUNCHING,
    SAVING_KEY_PAIR,
    SKIPPED_STAGES,
    SSH_RULE,
    SSH_RULE_EXISTS,
    TCP_RULE,
    TCP_RULE_EXISTS,
    WAITING,
    entry_names,
)
from fake_boto3 import Instance, client_error
from support import DEFAULT_SETTINGS as DEFAULTS
from support import DESCRIPTOR, NEW_FILE, NEW_FILE_FLAGS, LoggingOs
REBOUND = {
    "IMAGE_ID": "ami-0123456789abcdef0",
    "REGION_NAME": "us-west-2",
    "KEY_NAME": "other_key",
    "SECURITY_GROUP_NAME": "other_sg",
    "INSTANCE_TAG": "other_instance",
}
KEY_MATERIAL = "-----BEGIN RSA PRIVATE KEY-----\nfake\n-----END RSA PRIVATE KEY-----"


# --- recording helpers ----------------------------------------------------


class Console:
    """sys.stdout that logs each complete line into the world's log as a
    ("print", (line,), {}) entry; ``fail[text]`` raises at that text's
    first write."""

    def __init__(self, world):
        self._world = world
        self._partial = ""
        self.fail = {}

    def write(self, text):
        if text in self.fail:
            raise self.fail.pop(text)
        self._partial += text
        *lines, self._partial = self._partial.split("\n")
        for line in lines:
            self._world.log.append(("print", (line,), {}))
        return len(text)

    def flush(self):
        pass


class Keys:
    """A credentials object whose attribute reads are logged."""

    def __init__(self, world, **values):
        self._world = world
        self._values = values

    def __getattr__(self, name):
        self._world.record("credentials." + name)
        try:
            return self._values[name]
        except KeyError:
            raise AttributeError(name) from None


class TracedGroup(fake_boto3.Group):
    """A group that also logs the read of authorize_ingress."""

    @property
    def authorize_ingress(self):
        self._world.record("read security_group.authorize_ingress")
        return super().authorize_ingress


class CodelessError(Exception):
    """Matched through a rebound skyrig.ClientError; has no response."""


class OneShot:
    """Yields its items on the first iteration only, as a collection would
    whose instances left the pending and running states in between."""

    def __init__(self, items):
        self._items = items

    def __iter__(self):
        items, self._items = self._items, []
        return iter(items)


@pytest.fixture
def fake(world, workdir, monkeypatch):
    """The fake account with printed lines logged and skyrig.os recorded."""
    monkeypatch.setattr(fake_boto3, "Group", TracedGroup)
    world.groups = [TracedGroup(world, "sg-1", "norv_tuto_sg")]
    world.key_material = KEY_MATERIAL
    world.console = Console(world)
    world.os = LoggingOs(world)
    monkeypatch.setattr(skyrig, "os", world.os)
    return world


@pytest.fixture
def keys(fake):
    return Keys(fake, aws_access_key_id="AKID", aws_secret_access_key="SECRET")


@pytest.fixture
def open_umask():
    old = os.umask(0)
    yield
    os.umask(old)


def trace(world):
    """The log with each call's keywords as an ordered list of items."""
    return [(op, args, list(kwargs.items())) for op, args, kwargs in world.log]


def printed_to(world):
    """The lines printed, from the world's log (see ``Console``)."""
    return [args[0] for op, args, _ in world.log if op == "print"]


def requests(world):
    return [op for op, _, _ in world.log if op != "print"]


def provision(world, keys):
    """create_instance(keys) with its lines going to the world's log.  (Set
    here, not in a fixture: pytest puts its own sys.stdout back before the
    test runs.)"""
    saved, sys.stdout = sys.stdout, world.console
    try:
        return skyrig.create_instance(keys)
    finally:
        sys.stdout = saved


def raised_by(world, keys, expected=BaseException):
    with pytest.raises(expected) as info:
        provision(world, keys)
    return info.value


def say(line):
    return ("print", (line,), [])


# --- expected traces, stage by stage ---------------------------------------


def opening(s):
    return [
        ("credentials.aws_access_key_id", (), []),
        ("credentials.aws_secret_access_key", (), []),
        ("boto3.Session", (), [("aws_access_key_id", "AKID"), ("aws_secret_access_key", "SECRET")]),
        ("session.resource", ("ec2",), [("region_name", s["REGION_NAME"])]),
    ]


def key_pair_created(s):
    key_file = s["KEY_NAME"] + ".pem"
    folder = key_file.rpartition("/")[0] + "/" if "/" in key_file else "."
    return [
        say(KEY_PAIR),
        ("ec2.create_key_pair", (), [("KeyName", s["KEY_NAME"])]),
        say("=> OK"),
        say(f'* Saving key pair to file "{s["KEY_NAME"]}".pem...'),
        ("os.stat", (folder,), []),
        ("os.open", (NEW_FILE, NEW_FILE_FLAGS, 0o600), []),
        ("os.fchmod", (DESCRIPTOR, 384), []),
        ("key_pair.key_material", (), []),
        ("os.fsync", (DESCRIPTOR,), []),
        ("os.fstat", (DESCRIPTOR,), []),
        ("os.close", (DESCRIPTOR,), []),
        ("os.lstat", (key_file,), []),
        ("os.replace", (NEW_FILE, key_file), []),
        ("os.lstat", (key_file,), []),
        say("=> OK"),
    ]


def key_pair_skipped(s):
    return [
        say(KEY_PAIR),
        ("ec2.create_key_pair", (), [("KeyName", s["KEY_NAME"])]),
        say("=> Skipped"),
        say(f'\tKey pair with name "{s["KEY_NAME"]}" already exists!'),
    ]


def group_requested(s):
    return [
        say(GROUP),
        (
            "ec2.create_security_group",
            (),
            [("GroupName", s["SECURITY_GROUP_NAME"]), ("Description", "For tutorial, NORV class")],
        ),
    ]


def group_found(s):
    return [
        *group_requested(s),
        say("=> Skipped"),
        say(f'\tSecurity Group with group name "{s["SECURITY_GROUP_NAME"]}" already exists!'),
        ("ec2.security_groups", (), []),
        ("ec2.security_groups.filter", (), [("GroupNames", [s["SECURITY_GROUP_NAME"]])]),
        ("ec2.security_groups.__iter__", (), []),
    ]


def rule(port, group_name, outcome):
    lines = {
        "OK": [say("=> OK")],
        "Skipped": [
            say("=> Skipped"),
            say(SSH_RULE_EXISTS if port == 22 else TCP_RULE_EXISTS),
        ],
    }[outcome]
    return [
        say(SSH_RULE if port == 22 else TCP_RULE),
        ("read security_group.authorize_ingress", (), []),
        ("security_group.group_name", (), []),
        (
            "security_group.authorize_ingress",
            (),
            [
                ("CidrIp", "0.0.0.0/0"),
                ("FromPort", port),
                ("ToPort", port),
                ("GroupName", group_name),
                ("IpProtocol", "tcp"),
            ],
        ),
        *lines,
    ]


def look_up(s):
    filters = [
        {"Name": "tag:Name", "Values": [s["INSTANCE_TAG"]]},
        {"Name": "instance-state-name", "Values": ["pending", "running"]},
    ]
    return [
        say(f'* Checking if instance with tag "{s["INSTANCE_TAG"]}" already exists...'),
        ("ec2.instances", (), []),
        ("ec2.instances.filter", (), [("Filters", filters)]),
        ("ec2.instances.__iter__", (), []),
    ]


def launch(s, group_id):
    return [
        say("=> No"),
        say(LAUNCHING),
        ("security_group.id", (), []),
        (
            "ec2.create_instances",
            (),
            [
                ("ImageId", s["IMAGE_ID"]),
                ("InstanceType", "t2.micro"),
                ("MaxCount", 1),
                ("MinCount", 1),
                ("SecurityGroupIds", [group_id]),
                ("KeyName", s["KEY_NAME"]),
            ],
        ),
        say("=> OK"),
        ("instance.create_tags", (), [("Tags", [{"Key": "Name", "Value": s["INSTANCE_TAG"]}])]),
    ]


def settle(waiting):
    return [
        ("instance.state", (), []),
        *([say(WAITING)] if waiting else []),
        ("instance.wait_until_running", (), []),
        ("instance.load", (), []),
    ]


def assert_trace(world, expected):
    got = trace(world)
    assert got == expected
    # Equal dicts can still differ in key order, and 1 == True.
    assert repr(got) == repr(expected)


@pytest.fixture(params=["default settings", "rebound settings"])
def settings(request, monkeypatch):
    if request.param == "default settings":
        return DEFAULTS
    for name, value in REBOUND.items():
        monkeypatch.setattr(skyrig, name, value)
    return REBOUND


# --- whole runs -------------------------------------------------------------


def test_fresh_account_gets_everything_created(fake, keys, settings, workdir):
    instance = provision(fake, keys)

    assert instance.id == "i-new"
    sg = settings["SECURITY_GROUP_NAME"]
    assert_trace(
        fake,
        opening(settings)
        + key_pair_created(settings)
        + group_requested(settings)
        + [say("=> OK")]
        + rule(22, sg, "OK")
        + rule(8080, sg, "OK")
        + look_up(settings)
        + launch(settings, "sg-new")
        + settle(waiting=True),
    )
    assert (workdir / (settings["KEY_NAME"] + ".pem")).read_text() == KEY_MATERIAL
    if settings is DEFAULTS:
        assert printed_to(fake)[:10] == CREATED_STAGES


def test_account_that_has_everything_refuses_with_duplicates(fake, keys, settings, workdir):
    fake.refuse_creations()
    # The rules name the group found (the first of the look-up) by its own
    # group_name, not by the setting.
    fake.groups = [TracedGroup(fake, "sg-first", "first"), TracedGroup(fake, "sg-second", "second")]

    instance = provision(fake, keys)

    assert instance.id == "i-new"
    assert_trace(
        fake,
        opening(settings)
        + key_pair_skipped(settings)
        + group_found(settings)
        + rule(22, "first", "Skipped")
        + rule(8080, "first", "Skipped")
        + look_up(settings)
        + launch(settings, "sg-first")
        + settle(waiting=True),
    )
    assert not (workdir / (settings["KEY_NAME"] + ".pem")).exists()
    if settings is DEFAULTS:
        assert printed_to(fake)[:13] == SKIPPED_STAGES + [CHECKING]


# --- opening -----------------------------------------------------------------


def test_opening_passes_the_key_values_on_as_they_are(fake):
    key_id, secret = object(), object()
    fake.failures["session.resource"] = RuntimeError("no resource")

    exc = raised_by(fake, Keys(fake, aws_access_key_id=key_id, aws_secret_access_key=secret), RuntimeError)

    assert exc is fake.failures["session.resource"]
    assert requests(fake) == [
        "credentials.aws_access_key_id",
        "credentials.aws_secret_access_key",
        "boto3.Session",
        "session.resource",
    ]
    (session_args, session_kwargs), = fake.calls("boto3.Session")
    assert session_args == ()
    assert list(session_kwargs) == ["aws_access_key_id", "aws_secret_access_key"]
    assert session_kwargs["aws_access_key_id"] is key_id
    assert session_kwargs["aws_secret_access_key"] is secret
    assert printed_to(fake) == []


def test_credentials_without_access_key_id(fake):
    exc = raised_by(fake, Keys(fake, aws_secret_access_key="SECRET"), AttributeError)

    assert requests(fake) == ["credentials.aws_access_key_id"]
    assert printed_to(fake) == []
    assert entry_names(exc).count("skyrig.create_instance") == 1


# --- security group look-up ----------------------------------------------------


def test_refused_group_that_cannot_be_found(fake, keys):
    refusal = client_error("InvalidGroup.Duplicate")
    fake.failures["ec2.create_security_group"] = refusal
    fake.groups = []

    exc = raised_by(fake, keys, IndexError)

    assert exc.__context__ is refusal
    assert printed_to(fake)[-1] == GROUP_EXISTS
    assert requests(fake)[-1] == "ec2.security_groups.__iter__"


# --- instance stage -------------------------------------------------------------


@pytest.mark.parametrize("state", ["pending", "running", "Pending"])
@pytest.mark.parametrize("branch", ["found", "launched"])
def test_instance_stage_waits_and_loads_in_both_branches(fake, keys, branch, state):
    if branch == "found":
        first = Instance(fake, "i-first", state)
        fake.found_instances = [first, Instance(fake, "i-second", "running")]
    else:
        fake.launched_state = state

    instance = provision(fake, keys)

    got = trace(fake)
    stage = got[got.index(look_up(DEFAULTS)[0]):]
    middle = [say("=> Yes")] if branch == "found" else launch(DEFAULTS, "sg-new")
    assert stage == look_up(DEFAULTS) + middle + settle(waiting=state == "pending")
    if branch == "found":
        assert instance is first
        assert "ec2.create_instances" not in requests(fake)
        assert "instance.create_tags" not in requests(fake)
    else:
        assert instance.id == "i-new"


def test_found_instance_is_taken_from_the_one_listing(fake, keys):
    # A second listing of this collection would come back empty.
    only = Instance(fake, "i-found", "running")
    fake.found_instances = OneShot([only])

    assert provision(fake, keys) is only
    assert requests(fake).count("ec2.instances.__iter__") == 1
    assert printed_to(fake)[-1] == "=> Yes"


# --- refusals -----------------------------------------------------------------

# Stage -> (where its refusal is injected, announcement, skipped detail line).
STAGES = {
    "key pair": ("ec2.create_key_pair", KEY_PAIR, KEY_PAIR_EXISTS),
    "security group": ("ec2.create_security_group", GROUP, GROUP_EXISTS),
    "ssh rule": (("authorize_ingress", 22), SSH_RULE, SSH_RULE_EXISTS),
    "tcp rule": (("authorize_ingress", 8080), TCP_RULE, TCP_RULE_EXISTS),
}
DUPLICATE_CODE = {
    "key pair": "InvalidKeyPair.Duplicate",
    "security group": "InvalidGroup.Duplicate",
    "ssh rule": "InvalidPermission.Duplicate",
    "tcp rule": "InvalidPermission.Duplicate",
}
# A duplicate code that belongs to another stage.
NEIGHBOUR_CODE = {
    "key pair": "InvalidGroup.Duplicate",
    "security group": "InvalidPermission.Duplicate",
    "ssh rule": "InvalidKeyPair.Duplicate",
    "tcp rule": "InvalidGroup.Duplicate",
}


@pytest.mark.parametrize("code", ["UnauthorizedOperation", "neighbour", "lower case"])
@pytest.mark.parametrize("stage", STAGES)
def test_refusal_with_another_code_propagates(fake, keys, stage, code, workdir):
    code = {"neighbour": NEIGHBOUR_CODE[stage], "lower case": DUPLICATE_CODE[stage].lower()}.get(
        code, code
    )
    where, announcement, _ = STAGES[stage]
    refusal = client_error(code)
    fake.failures[where] = refusal

    exc = raised_by(fake, keys, ClientError)

    assert exc is refusal
    assert "=> Skipped" not in printed_to(fake)
    assert printed_to(fake)[-1] == announcement
    # Nothing after the refused request: no look-up, no later stage.
    assert fake.log[-1][0] == {
        "key pair": "ec2.create_key_pair",
        "security group": "ec2.create_security_group",
    }.get(stage, "security_group.authorize_ingress")
    # One entry when the handler took it up, one when it left.
    assert entry_names(exc).count("skyrig.create_instance") == 2
    if stage == "key pair":
        assert not (workdir / "norv_tuto_key.pem").exists()


CODELESS = [
    pytest.param(stage, lambda stage: CodelessError("no response"), True, id=f"{stage}-no response")
    for stage in STAGES
] + [
    pytest.param(
        "key pair",
        lambda stage: ClientError({"Error": {"Code": 400, "Message": "?"}}, "CreateKeyPair"),
        False,
        id="key pair-code not a str",
    ),
    pytest.param(
        "ssh rule",
        lambda stage: ClientError({"Error": {"Message": "?"}}, "AuthorizeSecurityGroupIngress"),
        False,
        id="ssh rule-no code",
    ),
]


@pytest.mark.parametrize("stage, make_error, rebind", CODELESS)
def test_matched_error_without_a_readable_code_is_skipped(fake, keys, monkeypatch, stage, make_error, rebind):
    if rebind:
        monkeypatch.setattr(skyrig, "ClientError", (ClientError, CodelessError))
    where, announcement, detail = STAGES[stage]
    fake.failures[where] = make_error(stage)

    instance = provision(fake, keys)

    lines = printed_to(fake)
    at = lines.index(announcement)
    assert lines[at : at + 3] == [announcement, "=> Skipped", detail]
    assert instance.id == "i-new"


# --- the private key file ----------------------------------------------------------


@pytest.mark.parametrize("existing", [True, False], ids=["0666 file there", "no file"])
def test_key_file_is_owner_only_before_the_key_is_written(fake, keys, workdir, open_umask, existing):
    key_file = workdir / "norv_tuto_key.pem"
    if existing:
        key_file.write_text("an older and much longer private key\n" * 10)
        os.chmod(key_file, 0o666)

    provision(fake, keys)

    saving = [op for op in requests(fake) if op.startswith("os.") or op == "key_pair.key_material"]
    kept = ["os.link"] if existing else []
    assert saving == ["os.stat", "os.open", "os.fchmod", "key_pair.key_material", "os.fsync", "os.fstat",
                      "os.close", "os.lstat", *kept, "os.replace", "os.lstat"]
    # The key went into a file of its own that was 0600 from its creation,
    # even under umask 0.
    assert set(fake.os.modes) == {0o600}
    assert stat.S_IMODE(key_file.stat().st_mode) == 0o600
    assert key_file.read_text() == KEY_MATERIAL
    assert sorted(p.name for p in workdir.iterdir()) == ["norv_tuto_key.pem", *(["norv_tuto_key.pem.~1~"] if existing else [])]


def _key_file_is_a_directory(world, workdir):
    (workdir / "norv_tuto_key.pem").mkdir()
    return IsADirectoryError


def _key_file_in_missing_directory(world, workdir):
    skyrig.KEY_NAME = "missing/norv_tuto_key"
    return FileNotFoundError


def _key_material_not_a_str(world, workdir):
    world.key_material = KEY_MATERIAL.encode()
    return TypeError


def _os_call_fails(name):
    def setup(world, workdir):
        world.os.failures[name] = PermissionError(name + " refused")
        return world.os.failures[name]

    return setup


def _line_fails(line):
    def setup(world, workdir):
        world.console.fail[line] = OSError("stdout closed")
        return world.console.fail[line]

    return setup


def _key_material_refused_as_duplicate(world, workdir):
    world.failures["key_pair.key_material"] = client_error("InvalidKeyPair.Duplicate")
    return world.failures["key_pair.key_material"]


SAVING_FAILURES = {
    "open: path is a directory": _key_file_is_a_directory,
    "open: directory missing": _key_file_in_missing_directory,
    "write: key material not a str": _key_material_not_a_str,
    "fchmod": _os_call_fails("fchmod"),
    "replace": _os_call_fails("replace"),
    "print of => OK after creation": _line_fails("=> OK"),
    "print of the saving line": _line_fails(SAVING_KEY_PAIR),
    "key material read refused with duplicate code": _key_material_refused_as_duplicate,
}


@pytest.mark.parametrize("case", SAVING_FAILURES)
def test_failed_saving_deletes_the_new_key_pair(fake, keys, workdir, case):
    expected = SAVING_FAILURES[case](fake, workdir)

    exc = raised_by(fake, keys)

    if isinstance(expected, BaseException):
        assert exc is expected
    else:
        assert type(exc) is expected
    assert exc.__context__ is None
    assert fake.calls("key_pair.delete") == [((), {})]
    # A new file that holds the whole key goes only once the key pair is gone.
    ops = requests(fake)
    whole_key = "os.fstat" in ops
    assert ops[ops.index("key_pair.delete"):] == ["key_pair.delete", *(["os.unlink"] if whole_key else [])]
    assert "=> Skipped" not in printed_to(fake)
    assert GROUP not in printed_to(fake)


def test_failed_deletion_after_failed_saving_is_reported_beside_it(fake, keys, workdir, monkeypatch):
    (workdir / "norv_tuto_key.pem").mkdir()
    fake.failures["key_pair.delete"] = deletion = RuntimeError("delete refused")
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)

    exc = raised_by(fake, keys, IsADirectoryError)

    assert exc.__context__ is None
    [report] = reports
    assert report.exc_value is deletion
    # The rename failed: the new file holds the whole key, and stays.
    [kept] = [p.name for p in workdir.iterdir() if p.name.startswith(".skyrig-")]
    assert report.object == 'the key pair "norv_tuto_key", whose private key is in ' + kept
    assert (workdir / kept).read_text() == KEY_MATERIAL
    assert fake.calls("key_pair.delete") == [((), {})]
    assert "os.unlink" not in requests(fake)
    assert "=> Skipped" not in printed_to(fake)
