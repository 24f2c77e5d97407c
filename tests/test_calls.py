"""The function objects, their calling rules, printing, exception matching in
the ClientError handlers and traceback entries."""

import inspect
import pickle
import sys

import pytest

import skyrig
from call_tables import BAD_CALLS, NO_ARGUMENTS, ONE_ARGUMENT
from expected_lines import (
    GROUP,
    GROUP_EXISTS,
    KEY_PAIR,
    KEY_PAIR_SKIPPED,
    READER,
    SSH_RULE,
    entry_names,
    traceback_entries,
)
from fake_boto3 import client_error
from subprocess_helpers import run_python
from support import READER_DOC, ROOTKEY, SIGNATURES, printed


@pytest.fixture
def credentials():
    return skyrig.Credentials("AKIDEXAMPLE", "SECRETEXAMPLE")


def skyrig_entry_names(exc):
    return [name for name in entry_names(exc) if name.startswith("skyrig.")]


# --- argument checks ---------------------------------------------------------

@pytest.mark.parametrize("name, args, kwargs, message", BAD_CALLS)
def test_bad_call_raises_before_the_body_runs(world, rootkey, capsys, name, args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        getattr(skyrig, name)(*args, **kwargs)
    assert str(caught.value) == message
    assert printed(capsys) == []
    assert world.log == []
    assert skyrig_entry_names(caught.value) == []


# Calls of the right shape, and the error each body meets first in an empty
# directory.
REACHING_THE_BODY = [
    ("main", (), FileNotFoundError),
    ("read_credentials_file", (), FileNotFoundError),
    ("create_instance", (object(),), AttributeError),
]


@pytest.mark.parametrize("name, args, error", REACHING_THE_BODY)
def test_empty_keyword_mapping_counts_as_none(workdir, name, args, error):
    with pytest.raises(error) as caught:
        getattr(skyrig, name)(*args, **{})
    assert skyrig_entry_names(caught.value)[0] == "skyrig." + name


# One bad call of each function, and its message.
BAD_CALL_OF = {
    "main": ((1,), NO_ARGUMENTS % ("main", 1)),
    "read_credentials_file": ((None,), NO_ARGUMENTS % ("read_credentials_file", 1)),
    "create_instance": ((), ONE_ARGUMENT % 0),
}


@pytest.mark.parametrize("name, args, error", REACHING_THE_BODY)
def test_renaming_a_function_changes_neither_messages_nor_entries(
    workdir, monkeypatch, name, args, error
):
    bad_args, message = BAD_CALL_OF[name]
    function = getattr(skyrig, name)
    monkeypatch.setattr(function, "__name__", "renamed")
    monkeypatch.setattr(function, "__qualname__", "Renamed.renamed")
    with pytest.raises(TypeError) as caught:
        function(*bad_args)
    assert str(caught.value) == message
    with pytest.raises(error) as caught:
        function(*args)
    assert "skyrig." + name in skyrig_entry_names(caught.value)
    assert not any("renamed" in n for n in entry_names(caught.value))


def test_functions_bind_to_instances_and_not_to_classes(world, workdir):
    class Holder:
        main = skyrig.main
        provision = skyrig.create_instance
        aws_access_key_id = "AKID-HOLDER"
        aws_secret_access_key = "SECRET-HOLDER"

    holder = Holder()
    assert Holder.main is skyrig.main
    assert skyrig.main.__get__(None, Holder) is skyrig.main
    with pytest.raises(TypeError) as caught:
        holder.main()
    assert str(caught.value) == "main() takes no arguments (1 given)"

    bound = holder.provision
    assert (bound.__self__, bound.__func__) == (holder, skyrig.create_instance)
    bound()
    assert world.log[0][2] == {
        "aws_access_key_id": "AKID-HOLDER",
        "aws_secret_access_key": "SECRET-HOLDER",
    }

    init = vars(skyrig.Credentials)["__init__"]
    assert skyrig.Credentials.__init__ is init
    assert init.__get__(None, skyrig.Credentials) is init
    record = skyrig.Credentials("a", "b")
    assert (record.__init__.__self__, record.__init__.__func__) == (record, init)


# --- the function objects ----------------------------------------------------

FUNCTIONS = [
    (
        lambda: skyrig.read_credentials_file,
        "read_credentials_file",
        "read_credentials_file",
        READER_DOC,
        (),
        ("csvfile", "read_csv", "new_credentials"),
    ),
    (
        lambda: skyrig.create_instance,
        "create_instance",
        "create_instance",
        None,
        ("credentials",),
        ("session", "ec2", "key_pair", "file", "security_group", "security_group_list",
         "instances", "nbr", "instance", "x"),
    ),
    (
        lambda: skyrig.main,
        "main",
        "main",
        None,
        (),
        ("user_credentials", "new_instance"),
    ),
    (
        lambda: skyrig.Credentials.__init__,
        "__init__",
        "Credentials.__init__",
        None,
        ("self", "aws_access_key_id", "aws_secret_access_key"),
        (),
    ),
]
FUNCTION_IDS = ["read_credentials_file", "create_instance", "main", "Credentials.__init__"]


@pytest.mark.parametrize(
    "get, name, qualname, doc, parameters, local_names", FUNCTIONS, ids=FUNCTION_IDS
)
def test_function_attributes(get, name, qualname, doc, parameters, local_names):
    function = get()
    assert function.__name__ == name
    assert function.__qualname__ == qualname
    assert function.__module__ == "skyrig"
    assert function.__doc__ == doc
    assert function.__globals__ is vars(skyrig)
    assert function.__code__.co_varnames == parameters + local_names
    assert function.__code__.co_argcount == len(parameters)
    assert function.__defaults__ is None
    assert function.__kwdefaults__ is None
    assert function.__closure__ is None
    assert function.__self__ is None
    assert function.__annotations__ == {}
    assert type(function) is type(skyrig.main)


@pytest.mark.parametrize(
    "get, signature",
    [
        *[pytest.param(lambda name=name: getattr(skyrig, name), signature, id=name)
          for name, signature in SIGNATURES.items()],
        pytest.param(
            lambda: skyrig.Credentials.__init__,
            "(self, aws_access_key_id, aws_secret_access_key)",
            id="__init__",
        ),
        pytest.param(
            lambda: skyrig.Credentials("AKID", "SECRET").__init__,
            "(aws_access_key_id, aws_secret_access_key)",
            id="bound-__init__",
        ),
    ],
)
def test_signature(get, signature):
    assert str(inspect.signature(get())) == signature


def test_each_function_has_its_own_attribute_dict(monkeypatch):
    monkeypatch.setattr(skyrig.main, "marker", "main's", raising=False)
    assert skyrig.main.marker == "main's"
    assert skyrig.main.__dict__["marker"] == "main's"
    assert not hasattr(skyrig.create_instance, "marker")
    assert not hasattr(skyrig.Credentials.__init__, "marker")


@pytest.mark.parametrize("attribute", ["__name__", "__qualname__"])
def test_names_accept_only_str(monkeypatch, attribute):
    with pytest.raises(TypeError):
        setattr(skyrig.main, attribute, 5)
    with pytest.raises(TypeError):
        delattr(skyrig.main, attribute)
    monkeypatch.setattr(skyrig.main, attribute, "other")
    assert getattr(skyrig.main, attribute) == "other"


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize(
    "get",
    [
        lambda: skyrig.main,
        lambda: skyrig.read_credentials_file,
        lambda: skyrig.create_instance,
        lambda: skyrig.Credentials.__init__,
        lambda: skyrig.Credentials,
    ],
    ids=["main", "read_credentials_file", "create_instance", "__init__", "Credentials"],
)
def test_pickles_as_a_reference(get, protocol):
    assert pickle.loads(pickle.dumps(get(), protocol)) is get()


def test_function_type_cannot_be_instantiated():
    function_type = type(skyrig.main)
    with pytest.raises(TypeError):
        function_type()
    with pytest.raises(TypeError):
        function_type("main", {})


# --- outgoing calls ----------------------------------------------------------


def test_calls_between_module_functions_respect_the_recursion_limit(tmp_path):
    # main -> main -> ... with no Python frame in between; run apart, since
    # unbounded recursion in C would take the process down.
    child = run_python(
        """
        import skyrig
        skyrig.read_credentials_file = skyrig.main
        try:
            skyrig.main()
        except RecursionError as exc:
            report(error=type(exc).__name__,
                   entries=sorted({n for n, f, g in entries(exc) if n.startswith("skyrig.")}))
        """,
        cwd=tmp_path,
        check=False,
    )
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.report == {"error": "RecursionError", "entries": ["skyrig.main"]}


# --- printing, in fresh processes: the held print is process-wide ------------

RECORDER = """
import builtins, skyrig
real_print = builtins.print
got = []

def recorder(*args, **kwargs):
    got.append([list(args), kwargs])
"""

PRINT_CASES = [
    pytest.param(
        RECORDER
        + """
builtins.print = recorder
skyrig.read_credentials_file()
builtins.print = real_print
skyrig.read_credentials_file()
report(got=got, error=None)
""",
        2,
        0,
        None,
        id="replaced-before-first-print",
    ),
    pytest.param(
        RECORDER
        + """
skyrig.read_credentials_file()
builtins.print = recorder
skyrig.read_credentials_file()
builtins.print = real_print
report(got=got, error=None)
""",
        0,
        2,
        None,
        id="replaced-after-first-print",
    ),
    pytest.param(
        RECORDER
        + """
del builtins.print
try:
    skyrig.read_credentials_file()
except AttributeError as exc:
    error = type(exc).__name__
builtins.print = recorder
skyrig.read_credentials_file()
report(got=got, error=error)
""",
        1,
        0,
        "AttributeError",
        id="missing-at-first-print",
    ),
]


@pytest.mark.parametrize("code, recorded_runs, printed_runs, error", PRINT_CASES)
def test_print_is_taken_from_builtins_at_the_first_print(
    tmp_path, code, recorded_runs, printed_runs, error
):
    (tmp_path / "rootkey.csv").write_text(ROOTKEY)
    child = run_python(code, cwd=tmp_path)
    assert child.report == {
        "got": [[[line], {}] for line in READER] * recorded_runs,
        "error": error,
    }
    assert child.stdout.splitlines() == READER * printed_runs


# --- matching in the except-ClientError handlers -----------------------------


class Refusal(Exception):
    pass


class LaterRefusal(Refusal):
    pass


class Unrelated(Exception):
    pass


class _ClaimsEverything(type):
    def __subclasscheck__(cls, subclass):
        return True

    def __instancecheck__(cls, instance):
        return True


class Hooked(Exception, metaclass=_ClaimsEverything):
    pass


# ClientError rebound to, exception raised by the key pair request, handled?
CLAUSES = [
    pytest.param(Refusal, Refusal, True, id="the-class"),
    pytest.param(Refusal, LaterRefusal, True, id="subclass"),
    pytest.param(Exception, Refusal, True, id="base-class"),
    pytest.param((KeyError, Refusal), LaterRefusal, True, id="tuple-subclass-of-element"),
    pytest.param((KeyError, Refusal), KeyError, True, id="tuple-first-element"),
    pytest.param((42, "Refusal", None, Refusal), Refusal, True, id="tuple-non-classes-skipped"),
    pytest.param((42, "Refusal"), Refusal, False, id="tuple-of-non-classes"),
    pytest.param((), Refusal, False, id="empty-tuple"),
    pytest.param("Refusal", Refusal, False, id="str"),
    pytest.param(Refusal("instance"), Refusal, False, id="exception-instance"),
    pytest.param(object, Refusal, False, id="non-exception-class"),
    pytest.param((object,), Refusal, False, id="tuple-of-non-exception-class"),
    pytest.param(((Refusal,),), Refusal, False, id="nested-tuple"),
    pytest.param(Hooked, Refusal, False, id="subclass-hook-not-consulted"),
    pytest.param(Refusal, Unrelated, False, id="unrelated"),
]


@pytest.mark.parametrize("clause, raised, handled", CLAUSES)
def test_rebound_client_error_decides_what_a_handler_takes(
    world, workdir, credentials, capsys, clause, raised, handled
):
    skyrig.ClientError = clause
    error = raised("refused")
    world.failures["ec2.create_key_pair"] = error
    if handled:
        skyrig.create_instance(credentials)
        assert printed(capsys)[:4] == KEY_PAIR_SKIPPED + [GROUP]
    else:
        with pytest.raises(raised) as caught:
            skyrig.create_instance(credentials)
        assert caught.value is error
        assert printed(capsys) == [KEY_PAIR]


def test_deleted_client_error_is_looked_up_only_when_an_exception_arrives(
    world, workdir, credentials, capsys
):
    del skyrig.ClientError
    skyrig.create_instance(credentials)
    capsys.readouterr()
    world.failures["security_group.authorize_ingress"] = Refusal("refused")
    with pytest.raises(NameError) as caught:
        skyrig.create_instance(credentials)
    assert str(caught.value) == "name 'ClientError' is not defined"
    lines = printed(capsys)
    assert lines[-1] == SSH_RULE
    assert "=> Skipped" not in lines


def test_exception_raised_in_a_handler_has_the_handled_one_as_context(
    world, workdir, credentials, capsys
):
    refusal = client_error("InvalidGroup.Duplicate")
    world.failures["ec2.create_security_group"] = refusal
    world.groups = []
    with pytest.raises(IndexError) as caught:
        skyrig.create_instance(credentials)
    assert sys.exc_info() == (None, None, None)  # restored on the raising path too
    assert caught.value.__context__ is refusal
    assert printed(capsys)[-1] == GROUP_EXISTS
    # The handler took the refusal up (one entry); the IndexError left the
    # function once (one entry).
    assert skyrig_entry_names(refusal) == ["skyrig.create_instance"]
    assert skyrig_entry_names(caught.value) == ["skyrig.create_instance"]


class WatchExcInfo(dict):
    """A failures table for the fake that notes the handled exception at
    every operation."""

    def __init__(self, failures):
        super().__init__(failures)
        self.handled = {}

    def get(self, operation, default=None):
        self.handled.setdefault(operation, sys.exc_info()[1])
        return super().get(operation, default)


@pytest.mark.parametrize("outer", [None, Unrelated("outer")], ids=["nothing", "outer"])
def test_handler_restores_the_handled_exception(world, workdir, credentials, outer):
    refusal = client_error("InvalidGroup.Duplicate")
    world.failures = WatchExcInfo({"ec2.create_security_group": refusal})

    def run():
        skyrig.create_instance(credentials)
        return sys.exc_info()[1]

    if outer is None:
        after = run()
    else:
        try:
            raise outer
        except Unrelated:
            after = run()
    handled = world.failures.handled
    assert handled["ec2.create_key_pair"] is outer
    assert handled["ec2.security_groups.filter"] is refusal
    assert handled["security_group.authorize_ingress"] is outer
    assert handled["ec2.create_instances"] is outer
    assert after is outer


# --- traceback entries ---------------------------------------------------------


def fail_at(operation, error):
    def setup(world, rootkey):
        world.failures[operation] = error
        return error

    return setup


def no_credentials_file(world, rootkey):
    rootkey.unlink()
    return FileNotFoundError


def one_line_credentials_file(world, rootkey):
    rootkey.write_text("AWSAccessKeyId=AKID\n")
    return IndexError


TRACEBACKS = [
    pytest.param(
        "main",
        fail_at("boto3.Session", RuntimeError("no session")),
        ["skyrig.main", "skyrig.create_instance"],
        id="opening-via-main",
    ),
    pytest.param(
        "main",
        fail_at("instance.wait_until_running", RuntimeError("waiter gave up")),
        ["skyrig.main", "skyrig.create_instance"],
        id="instance-stage-via-main",
    ),
    pytest.param(
        "main",
        fail_at("instance.classic_address", RuntimeError("no address")),
        ["skyrig.main"],
        id="after-create_instance-returned",
    ),
    pytest.param(
        "create_instance",
        fail_at("ec2.instances.filter", RuntimeError("no listing")),
        ["skyrig.create_instance"],
        id="stage-called-directly",
    ),
    pytest.param(
        "create_instance",
        fail_at("ec2.create_key_pair", client_error("UnauthorizedOperation")),
        ["skyrig.create_instance", "skyrig.create_instance"],
        id="matched-then-leaving",
    ),
    pytest.param(
        "main",
        no_credentials_file,
        ["skyrig.main", "skyrig.read_credentials_file"],
        id="credentials-file-missing",
    ),
    pytest.param(
        "main",
        one_line_credentials_file,
        ["skyrig.main", "skyrig.read_credentials_file", "skyrig.read_credentials_file"],
        id="failure-inside-file-context",
    ),
]


@pytest.mark.parametrize("entry, setup, expected", TRACEBACKS)
def test_traceback_entries_follow_the_calls(world, rootkey, credentials, entry, setup, expected):
    error = setup(world, rootkey)
    args = (credentials,) if entry == "create_instance" else ()
    error_type = error if isinstance(error, type) else type(error)
    with pytest.raises(error_type) as caught:
        getattr(skyrig, entry)(*args)
    if not isinstance(error, type):
        assert caught.value is error
    names = entry_names(caught.value)
    assert skyrig_entry_names(caught.value) == expected
    ours = [tb for tb in traceback_entries(caught.value) if tb.tb_frame.f_code.co_name.startswith("skyrig.")]
    for tb in ours:
        assert tb.tb_frame.f_code.co_filename == "skyrig.cpp"
        assert tb.tb_frame.f_globals is vars(skyrig)
        assert tb.tb_lineno > 0
    if "record" in names:  # raised by the fake SDK: its frames come after ours
        last_ours = max(i for i, n in enumerate(names) if n.startswith("skyrig."))
        assert names.index("record") > last_ours


def test_credentials_init_binding_error_carries_its_entry():
    with pytest.raises(TypeError) as caught:
        skyrig.Credentials()
    assert skyrig_entry_names(caught.value) == ["skyrig.Credentials.__init__"]


def test_suppressing_file_context_leaves_new_credentials_unbound(tmp_path):
    child = run_python(
        """
        import builtins, io
        # Everything the module imports is loaded before open is replaced.
        import os, csv, boto3, botocore.exceptions

        class Suppressing:
            exits = []

            def __init__(self, *args):
                self.args = args

            def __enter__(self):
                return io.StringIO("AWSAccessKeyId=AKID\\n")

            def __exit__(self, kind, value, traceback):
                Suppressing.exits.append(kind.__name__ if kind else None)
                return True

        builtins.open = Suppressing
        import skyrig
        builtins.open = _real_open
        try:
            skyrig.read_credentials_file()
        except Exception as exc:
            report(error=[type(exc).__name__, str(exc)], exits=Suppressing.exits,
                   entries=[n for n, f, g in entries(exc) if n.startswith("skyrig.")])
        """,
        cwd=tmp_path,
    )
    assert child.report == {
        "error": [
            "UnboundLocalError",
            "local variable 'new_credentials' referenced before assignment",
        ],
        "exits": ["IndexError"],
        "entries": ["skyrig.read_credentials_file"],
    }
    assert child.stdout.splitlines() == READER
