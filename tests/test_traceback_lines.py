"""The line of each traceback entry the module adds: that of the statement
that failed, in the C++ source of the function's body.

Each case names the failing statements, outermost entry first.  What holds of
every line is checked for all (the entry's function, a line of code in that
function's sources, one line per statement); a few statements are pinned to
their source text, found under src/ at the time of the test.
"""

import pytest

import skyrig
from expected_lines import GROUP, SSH_RULE, TCP_RULE, traceback_entries
from fake_boto3 import World, client_error
from support import ROOT, ROOTKEY, FailingStdout, LoggingOs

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


def at(operation, make_error=None):
    """The fake SDK raises at ``operation``: a new exception at each setup, so
    that no traceback of an earlier run of the case is carried on."""

    def setup(world, monkeypatch):
        world.failures[operation] = make_error() if make_error else RuntimeError(operation)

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


# The failing statements are named by labels: "<function>: <statement>"; each
# line of a statement written over several lines is a statement of its own
# here, as the line of the argument being evaluated is the entry's.  A
# few of them are pinned to a piece of their C++ source; the others are
# checked by what must hold of any line (see the tests below), so that an
# edit of a statement does not need an edit here.
PINNED = {
    "main: call create_instance": "new_instance = call(global(py_name.create_instance)",
    "read_credentials_file: with open": "with(file, [&](Handle opened)",
    "create_instance: boto3.Session": "session = call(session_class",
    "create_instance: create_key_pair": "try_call(create_key_pair",
    "create_instance: refuse shared folder": "refuse_shared_folder(path);",
    "create_instance: print announcement": "print(announcement)",
    "Credentials.__init__: bind": "bind_arguments(args, keywords);",
}

CALL_READER = "main: call read_credentials_file"
CALL_CREATE = "main: call create_instance"
READER_WITH = "read_credentials_file: with open"
MAKE_RECORD = "read_credentials_file: make the record"
WITH_KEY_FILE = "create_instance: with the key file"

# entry point, how it fails, the failing statements outermost first
CASES = [
    # create_instance, stage by stage
    ("create_instance", at("boto3.Session"), ["create_instance: boto3.Session"]),
    ("create_instance", at("session.resource"), ["create_instance: session.resource"]),
    ("create_instance", deleted("REGION_NAME"), ["create_instance: session.resource"]),
    ("create_instance", at("ec2.create_key_pair"), ["create_instance: create_key_pair"]),
    (
        "create_instance",
        at("ec2.create_key_pair", lambda: client_error("UnauthorizedOperation")),
        ["create_instance: reraise unless duplicate key pair", "create_instance: create_key_pair"],
    ),
    (
        "create_instance",
        at("key_pair.key_material"),
        [WITH_KEY_FILE, "create_instance: write key material"],
    ),
    ("create_instance", deleted("os"), ["create_instance: refuse shared folder"]),
    ("create_instance", os_fails("open"), ["create_instance: os.open"]),
    ("create_instance", os_fails("fstat"), ["create_instance: os.fstat"]),
    ("create_instance", os_fails("fchmod"), ["create_instance: os.fchmod"]),
    ("create_instance", os_fails("fsync"), [WITH_KEY_FILE, "create_instance: os.fsync"]),
    ("create_instance", os_fails("replace"), ["create_instance: os.replace"]),
    (
        "create_instance",
        deleted_at("ec2.create_key_pair", "KEY_NAME"),
        ["create_instance: print saving key pair"],
    ),
    (
        "create_instance",
        deleted_at("key_pair.key_material", "KEY_NAME"),
        ["create_instance: create_instances KeyName"],
    ),
    ("create_instance", line_fails(GROUP), ["create_instance: print creating group"]),
    (
        "create_instance",
        deleted_at("ec2.create_security_group", "SECURITY_GROUP_NAME", refused=True),
        ["create_instance: print group exists"],
    ),
    ("create_instance", at("ec2.create_security_group"), ["create_instance: create_security_group"]),
    ("create_instance", after_refusals("ec2.security_groups"), ["create_instance: security_groups"]),
    (
        "create_instance",
        after_refusals("ec2.security_groups.filter"),
        ["create_instance: security_groups.filter"],
    ),
    (
        "create_instance",
        after_refusals("ec2.security_groups.__iter__"),
        ["create_instance: first security group"],
    ),
    ("create_instance", line_fails(SSH_RULE), ["create_instance: print announcement"]),
    ("create_instance", line_fails(TCP_RULE), ["create_instance: print announcement"]),
    ("create_instance", at("security_group.group_name"), ["create_instance: rule's group_name"]),
    ("create_instance", at("security_group.authorize_ingress"), ["create_instance: authorize_ingress"]),
    ("create_instance", deleted("INSTANCE_TAG"), ["create_instance: print checking instance"]),
    ("create_instance", at("ec2.instances"), ["create_instance: ec2.instances"]),
    ("create_instance", at("ec2.instances.filter"), ["create_instance: instances.filter"]),
    # The filter and the tags are built by helpers that take the line of the
    # statement they serve.
    ("create_instance", deleted_at("ec2.instances", "INSTANCE_TAG"), ["create_instance: instances.filter"]),
    ("create_instance", deleted_at("ec2.create_instances", "INSTANCE_TAG"), ["create_instance: create_tags"]),
    ("create_instance", at("ec2.instances.__iter__"), ["create_instance: list the instances"]),
    ("create_instance", deleted("IMAGE_ID"), ["create_instance: create_instances ImageId"]),
    ("create_instance", at("security_group.id"), ["create_instance: create_instances group id"]),
    ("create_instance", at("ec2.create_instances"), ["create_instance: create_instances"]),
    ("create_instance", at("instance.create_tags"), ["create_instance: create_tags"]),
    ("create_instance", at("instance.state"), ["create_instance: instance state"]),
    ("create_instance", at("instance.wait_until_running"), ["create_instance: wait_until_running"]),
    ("create_instance", at("instance.load"), ["create_instance: load"]),
    # main, and the reader and the record under it
    ("main", at("boto3.Session"), [CALL_CREATE, "create_instance: boto3.Session"]),
    ("main", at("instance.classic_address"), ["main: public ip"]),
    ("main", deleted("create_instance"), [CALL_CREATE]),
    ("main", deleted("CREDENTIALS_FILE_PATH"), [CALL_READER, "read_credentials_file: path"]),
    ("main", credentials_file(""), [CALL_READER, READER_WITH, "read_credentials_file: key id"]),
    ("main", credentials_file("a=ID\n"), [CALL_READER, READER_WITH, "read_credentials_file: secret"]),
    ("read_credentials_file", deleted("csv"), [READER_WITH, "read_credentials_file: csv.reader"]),
    ("read_credentials_file", missing_file, ["read_credentials_file: open"]),
    (
        "read_credentials_file",
        refused_attribute("aws_access_key_id"),
        [READER_WITH, MAKE_RECORD, "Credentials.__init__: set key id"],
    ),
    (
        "read_credentials_file",
        refused_attribute("aws_secret_access_key"),
        [READER_WITH, MAKE_RECORD, "Credentials.__init__: set secret"],
    ),
    ("Credentials", None, ["Credentials.__init__: bind"]),
]


def failing_lines(entry, setup, world, monkeypatch):
    """(name, line) of the module's entries when ``entry`` fails as ``setup``
    makes it."""
    if setup is not None:
        setup(world, monkeypatch)
    call = getattr(skyrig, entry)
    args = (skyrig.Credentials("AKID", "SECRET"),) if entry == "create_instance" else ()
    with pytest.raises(Exception) as caught:
        call(*args)
    monkeypatch.undo()
    return module_lines(caught.value)


def code_lines(function):
    """The numbers of the lines that hold code in the sources of ``function``'s
    body (a statement may be any of them)."""
    numbers = set()
    for path in SOURCES:
        relative = path.relative_to(ROOT / "src")
        if any(relative.match(pattern) for pattern, name in BODIES.items() if name == function):
            for number, line in enumerate(path.read_text().splitlines(), 1):
                text = line.strip()
                if text and not text.startswith("//") and text not in ("{", "}", "});"):
                    numbers.add(number)
    return numbers


@pytest.mark.parametrize(
    "entry, setup, statements",
    CASES,
    ids=["%s <- %s" % (case[2][-1], case[0]) for case in CASES],
)
def test_each_entry_carries_a_line_of_its_failing_statement(
    world, rootkey, monkeypatch, entry, setup, statements
):
    found = failing_lines(entry, setup, world, monkeypatch)
    functions = ["skyrig." + statement.split(":")[0] for statement in statements]
    assert [name for name, _ in found] == functions
    for (name, line), statement in zip(found, statements):
        assert line in code_lines(name), (statement, line)
        if statement in PINNED:
            assert (name, line) == source_entry(PINNED[statement]), statement


def test_one_statement_one_line(tmp_path, monkeypatch):
    """Every case that fails at a statement gives it the same line, and the
    statements of a body kept in one file have lines of their own."""
    monkeypatch.chdir(tmp_path)
    lines = {}
    saved = dict(vars(skyrig))
    for entry, setup, statements in CASES:
        # Some cases write their own credentials file.
        (tmp_path / "rootkey.csv").write_text(ROOTKEY)
        world = World()
        with pytest.MonkeyPatch.context() as patch:
            patch.setattr(skyrig, "boto3", world.boto3)
            found = failing_lines(entry, setup, world, patch)
        # Some cases delete a module name outside the monkeypatch.
        vars(skyrig).update(saved)
        for (name, line), statement in zip(found, statements):
            lines.setdefault(statement, set()).add(line)
    assert {s: found for s, found in lines.items() if len(found) != 1} == {}
    single_file = {name for name in BODIES.values() if name != "skyrig.create_instance"}
    for function in single_file:
        short = function[len("skyrig."):] + ":"
        own = [next(iter(found)) for s, found in lines.items() if s.startswith(short)]
        assert len(own) == len(set(own)), sorted((min(f), s) for s, f in lines.items() if s.startswith(short))
