"""The line of each traceback entry the module adds: that of the statement
that failed, in the C++ source of the function's body.

Each case names the failing statements by a piece of their source text,
outermost entry first; the expected line is wherever that text is found under
src/ at the time of the test, so the cases follow the code as it moves.
"""

import pytest

import skyrig
from expected_lines import GROUP, SSH_RULE, TCP_RULE, traceback_entries
from fake_boto3 import client_error
from support import ROOT, FailingStdout, LoggingOs

SOURCES = sorted((ROOT / "src").rglob("*.cpp"))

# The function whose body a source file holds.
BODIES = {
    "command/main.cpp": "skyrig.main",
    "credentials/reader.cpp": "skyrig.read_credentials_file",
    "credentials/credentials.cpp": "skyrig.Credentials.__init__",
    "provisioning/*.cpp": "skyrig.create_instance",
}


def source_entry(statement):
    """(function, line) of the one line under src/ that holds ``statement``."""
    found = [
        (path.relative_to(ROOT / "src"), number)
        for path in SOURCES
        for number, line in enumerate(path.read_text().splitlines(), 1)
        if statement in line
    ]
    assert len(found) == 1, "%r is on %d source lines: %s" % (statement, len(found), found)
    path, number = found[0]
    (function,) = [name for pattern, name in BODIES.items() if path.match(pattern)]
    return function, number


def module_lines(exc):
    """(name, line) of each of the module's entries in ``exc``'s traceback."""
    return [
        (tb.tb_frame.f_code.co_name, tb.tb_lineno)
        for tb in traceback_entries(exc)
        if tb.tb_frame.f_code.co_filename == "skyrig.cpp"
    ]


# --- how a case fails ------------------------------------------------------------


def at(operation, error=None):
    """The fake SDK raises at ``operation``."""

    def setup(world, monkeypatch):
        world.failures[operation] = error if error is not None else RuntimeError(operation)

    return setup


def after_refusals(operation):
    """Every creation is refused as a duplicate, then ``operation`` fails."""

    def setup(world, monkeypatch):
        world.refuse_creations()
        world.failures[operation] = RuntimeError(operation)

    return setup


def deleted(name):
    def setup(world, monkeypatch):
        monkeypatch.delattr(skyrig, name)

    return setup


class DeleteAt(dict):
    """A failures table for the fake that deletes a module name when the
    run reaches one operation, so that the name's next use fails."""

    def __init__(self, failures, operation, name):
        super().__init__(failures)
        self.operation, self.name = operation, name

    def get(self, operation, default=None):
        if operation == self.operation:
            delattr(skyrig, self.name)
        return super().get(operation, default)


def deleted_at(operation, name, refused=False):
    def setup(world, monkeypatch):
        if refused:
            world.refuse_creations()
        world.failures = DeleteAt(world.failures, operation, name)

    return setup


def os_fails(name):
    """The key file's call ``name`` through skyrig.os raises."""

    def setup(world, monkeypatch):
        stand_in = LoggingOs(world)
        stand_in.failures[name] = OSError(name)
        monkeypatch.setattr(skyrig, "os", stand_in)

    return setup


def line_fails(line):
    def setup(world, monkeypatch):
        monkeypatch.setattr("sys.stdout", FailingStdout(refused=line))

    return setup


def credentials_file(content):
    def setup(world, monkeypatch):
        with open("rootkey.csv", "w") as file:
            file.write(content)

    return setup


def missing_file(world, monkeypatch):
    monkeypatch.setattr(skyrig, "CREDENTIALS_FILE_PATH", "missing.csv")


def refused_attribute(name):
    """Credentials whose ``name`` attribute cannot be set."""

    def setup(world, monkeypatch):
        class Record(skyrig.Credentials):
            def __setattr__(self, attribute, value):
                if attribute == name:
                    raise AttributeError(attribute)
                super().__setattr__(attribute, value)

        monkeypatch.setattr(skyrig, "Credentials", Record)

    return setup


# Statements of main and of the steps it calls.
CALL_READER = "user_credentials = call(global(names.read_credentials_file))"
CALL_CREATE = "new_instance = call(global(names.create_instance)"
READER_WITH = "with(file, [&](Handle opened)"
MAKE_RECORD = "new_credentials = call(credentials_class"

# entry point, how it fails, the failing statements outermost first
CASES = [
    # create_instance, stage by stage
    ("create_instance", at("boto3.Session"), ["session = call(session_class"]),
    ("create_instance", at("session.resource"), ["ec2 = call(resource"]),
    ("create_instance", deleted("REGION_NAME"), ["ec2 = call(resource"]),
    ("create_instance", at("ec2.create_key_pair"), ["try_call(create_key_pair"]),
    (
        "create_instance",
        at("ec2.create_key_pair", client_error("UnauthorizedOperation")),
        ["reraise_unless_code(error, text.duplicate_key_pair", "try_call(create_key_pair"],
    ),
    (
        "create_instance",
        at("key_pair.key_material"),
        ["with(opened, [&](Handle value)", "call(write, {attr(key_pair, names.key_material)})"],
    ),
    ("create_instance", deleted("os"), ["refuse_shared_folder(path);"]),
    ("create_instance", os_fails("open"), ["new_key_descriptor = call(attr(global(names.os), names.open)"]),
    ("create_instance", os_fails("fstat"), ["Ref status = call(attr(global(names.os), names.fstat)"]),
    ("create_instance", os_fails("fchmod"), ["call(attr(global(names.os), names.fchmod)"]),
    (
        "create_instance",
        os_fails("fsync"),
        ["with(opened, [&](Handle value)", "call(attr(global(names.os), names.fsync)"],
    ),
    ("create_instance", os_fails("replace"), ["call(attr(global(names.os), names.replace)"]),
    (
        "create_instance",
        deleted_at("ec2.create_key_pair", "KEY_NAME"),
        ["print(concat(concat(text.saving_key_pair_head, global(names.KEY_NAME))"],
    ),
    ("create_instance", deleted_at("key_pair.key_material", "KEY_NAME"), ["{names.KeyName, global(names.KEY_NAME)}});"]),
    ("create_instance", line_fails(GROUP), ["print(text.creating_group)"]),
    (
        "create_instance",
        deleted_at("ec2.create_security_group", "SECURITY_GROUP_NAME", refused=True),
        ["print(concat(concat(text.group_exists_head, global(names.SECURITY_GROUP_NAME))"],
    ),
    ("create_instance", at("ec2.create_security_group"), ["try_call(create_security_group, {},"]),
    (
        "create_instance",
        after_refusals("ec2.security_groups"),
        ["Ref filter = attr(attr(ec2, names.security_groups)"],
    ),
    (
        "create_instance",
        after_refusals("ec2.security_groups.filter"),
        ["security_group_list = call(filter"],
    ),
    (
        "create_instance",
        after_refusals("ec2.security_groups.__iter__"),
        ["security_group = item(list(security_group_list)"],
    ),
    ("create_instance", line_fails(SSH_RULE), ["print(announcement)"]),
    ("create_instance", line_fails(TCP_RULE), ["print(announcement)"]),
    (
        "create_instance",
        at("security_group.group_name"),
        ["{names.GroupName, attr(security_group, names.group_name)}"],
    ),
    ("create_instance", at("security_group.authorize_ingress"), ["call(authorize_ingress, {},"]),
    (
        "create_instance",
        deleted("INSTANCE_TAG"),
        ["print(concat(concat(text.checking_instance_head, global(names.INSTANCE_TAG))"],
    ),
    ("create_instance", at("ec2.instances"), ["Ref filter = attr(attr(ec2, names.instances)"]),
    ("create_instance", at("ec2.instances.filter"), ["instances = call(filter, {}, {{names.Filters"]),
    # The filter and the tags are built by helpers that take the line of the
    # statement they serve.
    (
        "create_instance",
        deleted_at("ec2.instances", "INSTANCE_TAG"),
        ["instances = call(filter, {}, {{names.Filters"],
    ),
    ("create_instance", deleted_at("ec2.create_instances", "INSTANCE_TAG"), ["call(create_tags, {}, {{names.Tags"]),
    ("create_instance", at("ec2.instances.__iter__"), ["Ref found = list(instances)"]),
    ("create_instance", deleted("IMAGE_ID"), ["{{names.ImageId, global(names.IMAGE_ID)}"]),
    ("create_instance", at("security_group.id"), ["list_of({attr(security_group, names.id)})"]),
    ("create_instance", at("ec2.create_instances"), ["instances = call(create_instances"]),
    ("create_instance", at("instance.create_tags"), ["call(create_tags, {}, {{names.Tags"]),
    ("create_instance", at("instance.state"), ["equals(item(attr(instance, names.state)"]),
    ("create_instance", at("instance.wait_until_running"), ["call_method(instance, names.wait_until_running)"]),
    ("create_instance", at("instance.load"), ["call_method(instance, names.load)"]),
    # main, and the reader and the record under it
    ("main", at("boto3.Session"), [CALL_CREATE, "session = call(session_class"]),
    ("main", at("instance.classic_address"), ["attr(attr(new_instance, names.classic_address)"]),
    ("main", deleted("create_instance"), [CALL_CREATE]),
    ("main", deleted("CREDENTIALS_FILE_PATH"), [CALL_READER, "Ref path = global(names.CREDENTIALS_FILE_PATH)"]),
    ("main", credentials_file(""), [CALL_READER, READER_WITH, "Ref access_key_id = item(item(read_csv"]),
    (
        "main",
        credentials_file("a=ID\n"),
        [CALL_READER, READER_WITH, "Ref secret_access_key = item(item(read_csv"],
    ),
    ("read_credentials_file", deleted("csv"), [READER_WITH, "Ref reader = attr(global(names.csv)"]),
    ("read_credentials_file", missing_file, ["Ref file = call("]),
    (
        "read_credentials_file",
        refused_attribute("aws_access_key_id"),
        [READER_WITH, MAKE_RECORD, "set_attribute(values_[0], names.aws_access_key_id"],
    ),
    (
        "read_credentials_file",
        refused_attribute("aws_secret_access_key"),
        [READER_WITH, MAKE_RECORD, "set_attribute(values_[0], names.aws_secret_access_key"],
    ),
    ("Credentials", None, ["bind_arguments(args, keywords);"]),
]


@pytest.mark.parametrize(
    "entry, setup, statements",
    CASES,
    ids=["%s: %s" % (case[0], case[2][-1]) for case in CASES],
)
def test_each_entry_carries_the_line_of_its_failing_statement(
    world, rootkey, monkeypatch, entry, setup, statements
):
    if setup is not None:
        setup(world, monkeypatch)
    call = getattr(skyrig, entry)
    args = (skyrig.Credentials("AKID", "SECRET"),) if entry == "create_instance" else ()
    with pytest.raises(Exception) as caught:
        call(*args)
    monkeypatch.undo()
    assert module_lines(caught.value) == [source_entry(statement) for statement in statements]
