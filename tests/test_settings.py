"""The six settings and how the functions look module-level names up."""

import builtins
import os
import types

import pytest

import skyrig
from expected_lines import CREATED_STAGES, FINAL_PREFIX, GROUP, KEY_PAIR, KEY_PAIR_CREATED, LAUNCHED, READER
from fake_boto3 import World
from support import LoggingOs, printed


@pytest.fixture
def credentials():
    return skyrig.Credentials("AKIDEXAMPLE", "SECRETEXAMPLE")


class Hooks(dict):
    """A failures table for the fake that also runs a callback when an
    operation is reached, to act in the middle of a run."""

    def __init__(self, **callbacks):
        super().__init__()
        self.callbacks = callbacks

    def get(self, operation, default=None):
        callback = self.callbacks.pop(str(operation).replace(".", "_"), None)
        if callback is not None:
            callback()
        return super().get(operation, default)


# setting, new value, operation that receives it, how to read it from the call
SETTING_USES = [
    ("REGION_NAME", "us-west-2", "session.resource", lambda kw: kw["region_name"]),
    ("KEY_NAME", "other_key", "ec2.create_key_pair", lambda kw: kw["KeyName"]),
    ("SECURITY_GROUP_NAME", "other_sg", "ec2.create_security_group", lambda kw: kw["GroupName"]),
    ("IMAGE_ID", "ami-0123456789abcdef0", "ec2.create_instances", lambda kw: kw["ImageId"]),
    ("INSTANCE_TAG", "other_tag", "ec2.instances.filter", lambda kw: kw["Filters"][0]["Values"]),
]


@pytest.mark.parametrize("setting, value, operation, read", SETTING_USES)
def test_rebinding_a_setting_affects_only_later_calls(
    world, workdir, credentials, setting, value, operation, read
):
    default = getattr(skyrig, setting)
    skyrig.create_instance(credentials)
    setattr(skyrig, setting, value)
    skyrig.create_instance(credentials)
    seen = [read(kwargs) for _, kwargs in world.calls(operation)]
    wrap = (lambda v: [v]) if setting == "INSTANCE_TAG" else (lambda v: v)
    assert seen == [wrap(default), wrap(value)]


def test_each_use_of_a_setting_looks_it_up_again(world, workdir, credentials, capsys):
    # Rebound while the key pair is being created: the saving line and the
    # file name read the new value.
    world.failures = Hooks(ec2_create_key_pair=lambda: setattr(skyrig, "KEY_NAME", "second"))
    skyrig.create_instance(credentials)
    assert world.calls("ec2.create_key_pair")[0][1] == {"KeyName": "norv_tuto_key"}
    assert printed(capsys)[2] == '* Saving key pair to file "second".pem...'
    assert (workdir / "second.pem").exists()
    assert not (workdir / "norv_tuto_key.pem").exists()
    assert world.calls("ec2.create_instances")[0][1]["KeyName"] == "second"


DELETED = object()
CONCAT_INT = 'can only concatenate str (not "int") to str'

# entry point, name, DELETED or the value it is bound to, the error, the lines
# printed before it, and the last request of the run (None: nothing asked
# for; the key pair a failed save leaves is deleted again).
BROKEN_NAMES = [
    ("create_instance", "boto3", DELETED, NameError, [], None),
    ("create_instance", "REGION_NAME", DELETED, NameError, [], "boto3.Session"),
    ("create_instance", "KEY_NAME", DELETED, NameError, [KEY_PAIR], "session.resource"),
    ("create_instance", "os", DELETED, NameError, KEY_PAIR_CREATED[:3], "key_pair.delete"),
    ("create_instance", "SECURITY_GROUP_NAME", DELETED, NameError, KEY_PAIR_CREATED + [GROUP], "os.lstat"),
    ("create_instance", "INSTANCE_TAG", DELETED, NameError, CREATED_STAGES, "security_group.authorize_ingress"),
    ("create_instance", "IMAGE_ID", DELETED, NameError, CREATED_STAGES + LAUNCHED[:3], "ec2.instances.__iter__"),
    # A setting of another type fails only where it is used.
    ("create_instance", "INSTANCE_TAG", 5, TypeError, CREATED_STAGES, "security_group.authorize_ingress"),
    ("main", "read_credentials_file", DELETED, NameError, [], None),
    ("main", "create_instance", DELETED, NameError, READER, None),
    ("read_credentials_file", "CREDENTIALS_FILE_PATH", DELETED, NameError, READER[:1], None),
    ("read_credentials_file", "csv", DELETED, NameError, READER[:1], None),
    ("read_credentials_file", "Credentials", DELETED, NameError, READER[:1], None),
]


def _requests_of_a_clean_run(credentials):
    world = World()
    saved = skyrig.boto3, skyrig.os
    skyrig.boto3, skyrig.os = world.boto3, LoggingOs(world)
    try:
        skyrig.create_instance(credentials)
    finally:
        skyrig.boto3, skyrig.os = saved
    # The run under test starts from the same empty folder.
    os.remove(skyrig.KEY_NAME + ".pem")
    return world.operations()


@pytest.mark.parametrize(
    "entry, name, value, error, lines, last_request",
    BROKEN_NAMES,
    ids=["%s-%s-%s" % (c[0], c[1], "deleted" if c[2] is DELETED else type(c[2]).__name__)
         for c in BROKEN_NAMES],
)
def test_missing_or_mistyped_name_fails_at_its_first_use(
    world, rootkey, credentials, capsys, monkeypatch, entry, name, value, error, lines, last_request
):
    clean = _requests_of_a_clean_run(credentials)
    capsys.readouterr()
    monkeypatch.setattr(skyrig, "os", LoggingOs(world))
    if value is DELETED:
        delattr(skyrig, name)
    else:
        setattr(skyrig, name, value)
    args = (credentials,) if entry == "create_instance" else ()
    with pytest.raises(error) as caught:
        getattr(skyrig, entry)(*args)
    assert type(caught.value) is error
    expected = "name '%s' is not defined" % name if error is NameError else CONCAT_INT
    assert str(caught.value) == expected
    assert printed(capsys) == lines
    requests = world.operations()
    if last_request is None:
        assert requests == []
    else:
        # Everything up to the failure is what a clean run asks for, in order.
        assert requests[-1] == last_request
        assert requests[:-1] == clean[: len(requests) - 1]


def _builtins_attribute(monkeypatch):
    monkeypatch.setattr(builtins, "KEY_NAME", "from_builtins", raising=False)


def _builtins_module_getattr(monkeypatch):
    def module_getattr(name):
        if name == "KEY_NAME":
            return "from_getattr"
        raise AttributeError(name)

    monkeypatch.setattr(builtins, "__getattr__", module_getattr, raising=False)


def _builtins_getattr_raising(monkeypatch):
    def module_getattr(name):
        if name == "KEY_NAME":
            raise ZeroDivisionError("not this one")
        raise AttributeError(name)

    monkeypatch.setattr(builtins, "__getattr__", module_getattr, raising=False)


def _own_builtins_attribute(monkeypatch):
    # The module's __builtins__ attribute is no part of the look-up.
    monkeypatch.setattr(skyrig, "__builtins__", types.SimpleNamespace(KEY_NAME="own"))


def _own_builtins_dict(monkeypatch):
    monkeypatch.setattr(skyrig, "__builtins__", {"KEY_NAME": "own"})


@pytest.mark.parametrize(
    "provide, key_name",
    [
        (_builtins_attribute, "from_builtins"),
        (_builtins_module_getattr, "from_getattr"),
        (_builtins_getattr_raising, None),
        (_own_builtins_attribute, None),
        (_own_builtins_dict, None),
    ],
)
def test_missing_name_falls_back_to_the_builtins_module(
    world, workdir, credentials, monkeypatch, provide, key_name
):
    del skyrig.KEY_NAME
    provide(monkeypatch)
    if key_name is None:
        with pytest.raises(NameError) as caught:
            skyrig.create_instance(credentials)
        assert str(caught.value) == "name 'KEY_NAME' is not defined"
    else:
        skyrig.create_instance(credentials)
        assert world.calls("ec2.create_key_pair")[0][1] == {"KeyName": key_name}
        assert (workdir / (key_name + ".pem")).exists()


def test_module_name_shadows_builtins(world, workdir, credentials, monkeypatch):
    monkeypatch.setattr(builtins, "KEY_NAME", "from_builtins", raising=False)
    skyrig.create_instance(credentials)
    assert world.calls("ec2.create_key_pair")[0][1] == {"KeyName": "norv_tuto_key"}


def _refuse(*args, **kwargs):
    raise AssertionError("called with %r %r" % (args, kwargs))


@pytest.mark.parametrize(
    "where, name",
    [("module", "open"), ("module", "print"), ("builtins", "open")],
)
def test_open_and_print_are_not_looked_up_by_name(
    world, rootkey, capsys, monkeypatch, where, name
):
    real = getattr(builtins, name)
    used = []

    def replacement(*args, **kwargs):
        used.append(args)
        return real(*args, **kwargs)

    target = skyrig if where == "module" else builtins
    monkeypatch.setattr(target, name, _refuse if where == "module" else replacement, raising=False)
    skyrig.main()
    monkeypatch.undo()
    lines = printed(capsys)
    assert lines[:2] == READER
    assert lines[-1] == FINAL_PREFIX + "192.0.2.10"
    # Both files went through the open taken at import.
    assert (rootkey.parent / "norv_tuto_key.pem").read_text() == world.key_material
    assert [a for a in used if a and str(a[0]).endswith((".csv", ".pem"))] == []


def test_replaced_boto3_opens_the_session(world, workdir, credentials):
    skyrig.create_instance(credentials)
    assert world.log[0] == (
        "boto3.Session",
        (),
        {"aws_access_key_id": "AKIDEXAMPLE", "aws_secret_access_key": "SECRETEXAMPLE"},
    )
