"""The six settings and how the functions look module-level names up."""

import builtins
import types

import pytest

import skyrig
from expected_lines import CREATED_STAGES, FINAL_PREFIX, LAUNCHED, READER


@pytest.fixture
def credentials():
    return skyrig.Credentials("AKIDEXAMPLE", "SECRETEXAMPLE")


def printed(capsys):
    return capsys.readouterr().out.splitlines()


class Hooks(dict):
    """A failures table for the fake that also runs a callback when an
    operation is reached, to act in the middle of a run."""

    def __init__(self, **callbacks):
        super().__init__()
        self.callbacks = callbacks

    def get(self, operation, default=None):
        callback = self.callbacks.pop(operation.replace(".", "_"), None)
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


# entry point, deleted name, lines printed before the NameError
DELETED_NAMES = [
    ("create_instance", "boto3", []),
    ("create_instance", "REGION_NAME", []),
    ("create_instance", "KEY_NAME", CREATED_STAGES[:1]),
    ("create_instance", "os", CREATED_STAGES[:3]),
    ("create_instance", "SECURITY_GROUP_NAME", CREATED_STAGES[:5]),
    ("create_instance", "INSTANCE_TAG", CREATED_STAGES),
    ("create_instance", "IMAGE_ID", CREATED_STAGES + LAUNCHED[:3]),
    ("main", "read_credentials_file", []),
    ("main", "create_instance", READER),
    ("read_credentials_file", "CREDENTIALS_FILE_PATH", READER[:1]),
    ("read_credentials_file", "csv", READER[:1]),
    ("read_credentials_file", "Credentials", READER[:1]),
]


@pytest.mark.parametrize("entry, name, lines", DELETED_NAMES)
def test_deleted_name_raises_name_error_at_its_first_use(
    world, rootkey, credentials, capsys, entry, name, lines
):
    delattr(skyrig, name)
    args = (credentials,) if entry == "create_instance" else ()
    with pytest.raises(NameError) as caught:
        getattr(skyrig, entry)(*args)
    assert str(caught.value) == "name '%s' is not defined" % name
    assert printed(capsys) == lines


def test_deleted_key_name_stops_before_the_request(world, workdir, credentials):
    del skyrig.KEY_NAME
    with pytest.raises(NameError):
        skyrig.create_instance(credentials)
    assert world.operations() == ["boto3.Session", "session.resource"]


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


def test_setting_of_another_type_fails_only_where_it_is_used(world, workdir, credentials, capsys):
    skyrig.INSTANCE_TAG = 5
    with pytest.raises(TypeError) as caught:
        skyrig.create_instance(credentials)
    assert str(caught.value) == 'can only concatenate str (not "int") to str'
    assert printed(capsys) == CREATED_STAGES
    assert world.calls("security_group.authorize_ingress") != []
    assert "ec2.instances" not in world.operations()
