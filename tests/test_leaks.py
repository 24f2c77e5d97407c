"""Leak checks: every path through the module, run over and over.

Each case below is one call of the module that ends in one known way: a bad
call, a reader error, a stage's refusal or failure against the recording fake,
a whole run, a failed look-up, an exception matched against a rebound
``ClientError``.  The case checks that ending each time, so that a leak figure
always belongs to the path it names.

A case runs in rounds of ``CALLS`` calls: ``WARMUP`` rounds first (the module
fetches ``print`` at its first line, the interpreter fills its caches), then
``MEASURED`` rounds, each followed by a snapshot of

- ``sys.getallocatedblocks()``: pymalloc blocks in use (left out under
  ``PYTHONMALLOC=malloc``, where the sanitizers and valgrind see the heap and
  pymalloc counts nothing);
- the number of objects the cyclic collector tracks;
- the number of open file descriptors, where /proc/self/fd tells;
- the reference counts of the module's own objects and of what it imports
  (``WATCHED``): a reference kept to one of them by mistake shows here on
  any interpreter;
- under a debug interpreter (``sys.gettotalrefcount``, see tools/refleak.sh),
  the interpreter's total of reference counts.

A quantity leaks when it grew in every measured round: the rule of CPython's
``regrtest -R``, which lets one-off growth (a cache filling, a dict resizing)
pass and catches a steady loss, here of at least one block, object or
reference per ``CALLS`` calls.  SKYRIG_LEAK_ROUNDS="warmup:measured:calls"
overrides the counts; SKYRIG_REFLEAK=1 makes the reference-count check
mandatory (an interpreter without it fails instead of skipping it), and
SKYRIG_LEAK_REPORT=FILE appends each case's figures to FILE as JSON lines.
"""

from __future__ import annotations

import builtins
import contextlib
import csv
import gc
import json
import locale
import os
import subprocess
import sys

import pytest

import skyrig
from botocore.exceptions import ClientError
from call_tables import BAD_CALLS, BINDING
from fake_boto3 import DUPLICATE, Instance, World, client_error
from support import ROOTKEY, ROOTKEY_PAIR, FailingStdout, Sink, open_fds

WARMUP, MEASURED, CALLS = (
    int(part) for part in os.environ.get("SKYRIG_LEAK_ROUNDS", "3:5:10").split(":")
)
REFCOUNT = hasattr(sys, "gettotalrefcount")
REFCOUNT_REQUIRED = os.environ.get("SKYRIG_REFLEAK") == "1"



# --- measuring -----------------------------------------------------------------


def _open_fds():
    try:
        return len(open_fds())
    except OSError:
        return 0


# The objects whose references a call takes and must give back, as they are
# when the tests start (a case may rebind the module's names).
WATCHED = (
    skyrig.Credentials,
    vars(skyrig.Credentials)["__init__"],
    skyrig.read_credentials_file,
    skyrig.create_instance,
    skyrig.main,
    skyrig.os,
    skyrig.csv,
    csv.reader,
    skyrig.ClientError,
)


# The type attribute cache holds a reference to the name of each of its last
# few thousand look-ups: a call that looks up names made at run time keeps
# up to one str alive per cache slot, until the slot is reused.  regrtest -R
# empties it before each count too.
_clear_caches = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache


QUANTITIES = ("blocks", "references", "objects", "fds", "watched")

# pymalloc counts no block when the interpreter allocates with malloc itself
# (PYTHONMALLOC=malloc, as under the sanitizers and valgrind): there the
# column is left out rather than shown as a steady 0.  (tracemalloc could
# count the blocks instead, but its own tables are still allocated at exit,
# which LeakSanitizer reports.)
PYMALLOC_COUNTS = sys.getallocatedblocks() > 0


def _counts():
    _clear_caches()
    gc.collect()
    blocks = sys.getallocatedblocks() if PYMALLOC_COUNTS else 0
    refs = sys.gettotalrefcount() if REFCOUNT else 0
    objects = len(gc.get_objects())
    watched = sum(sys.getrefcount(obj) for obj in WATCHED)
    return blocks, refs, objects, _open_fds(), watched


def measure(call):
    """Per quantity, its growth in each measured round of ``CALLS`` calls."""
    # The bookkeeping itself must not grow from one count to the next: the
    # lists exist before the first count, and each count replaces the last.
    deltas = [[0] * MEASURED for _ in QUANTITIES]
    last = [0] * len(QUANTITIES)
    for _ in range(WARMUP):
        for _ in range(CALLS):
            call()
    last[:] = _counts()
    for index in range(MEASURED):
        for _ in range(CALLS):
            call()
        for q, count in enumerate(_counts()):
            deltas[q][index] = count - last[q]
            last[q] = count
    return dict(zip(QUANTITIES, deltas))


def leaks(deltas):
    """The quantities that grew in every measured round."""
    return {name: values for name, values in deltas.items() if all(d >= 1 for d in values)}


@pytest.mark.skipif(not PYMALLOC_COUNTS, reason="pymalloc counts no block under PYTHONMALLOC=malloc")
def test_a_block_kept_per_call_shows_as_a_leak():
    kept = []
    deltas = measure(lambda: kept.append(bytearray(64)))
    assert "blocks" in leaks(deltas), deltas


# (conftest freezes the heap before each test module, so the object count
# covers what the cases make.)


@pytest.fixture
def quiet():
    with contextlib.redirect_stdout(Sink()):
        yield


# --- how a case ends -------------------------------------------------------------


def raises(kind, call, *args, message=None, check=None, **kwargs):
    """Calls and checks that ``kind`` came out (with ``message``, if given)."""
    try:
        call(*args, **kwargs)
    except kind as error:
        if message is not None:
            assert str(error) == message
        if check is not None:
            check(error)
        return
    raise AssertionError("no %s from %r" % (kind.__name__, call))


def world_run(configure=None, entry="main", expect=None):
    """One run against a new fake world; ``configure(world)`` sets it up and
    may return the exception that the run must end with (the very object)."""

    def call():
        world = World()
        injected = configure(world) if configure is not None else None
        skyrig.boto3 = world.boto3
        run = skyrig.main if entry == "main" else _create_instance_for_fake
        if injected is not None:
            raises(type(injected), run, check=lambda error: _same(error, injected))
        elif expect is not None:
            raises(expect, run)
        else:
            run()

    return call


def _create_instance_for_fake():
    return skyrig.create_instance(skyrig.Credentials("AKID", "SECRET"))


def _same(error, injected):
    assert error is injected


# --- the cases --------------------------------------------------------------------

CASES = {}


def case(name, setup=None):
    """Registers ``call`` as the case ``name``; ``setup(workdir, monkeypatch)``
    runs once before its rounds."""

    def register(call):
        CASES[name] = (setup, call)
        return call

    return register


def add(name, call, setup=None):
    CASES[name] = (setup, call)


def _setting(name, value):
    def setup(workdir, monkeypatch):
        monkeypatch.setattr(skyrig, name, value)

    return setup


def _deleted(*names):
    def setup(workdir, monkeypatch):
        for name in names:
            monkeypatch.delattr(skyrig, name)

    return setup


def _rootkey(content):
    def setup(workdir, monkeypatch):
        mode = "wb" if isinstance(content, bytes) else "w"
        with open(workdir / "rootkey.csv", mode) as file:
            file.write(content)

    return setup


# Bad calls: each TypeError of the argument checks, through vectorcall, the
# argument-tuple call (f(*args, **kwargs)) and a bound method.
class Holder:
    main = skyrig.main


def _bad_calls():
    """(name, call, message) of every failing call of the binding tables, and
    of main() bound as a method."""
    yield "bound main()", lambda: Holder().main(), "main() takes no arguments (1 given)"
    for row in BAD_CALLS:
        name, args, kwargs, message = getattr(row, "values", row)
        label = "%s(*%r, **%r)" % (name, args, kwargs)
        yield label, lambda f=name, a=args, k=kwargs: getattr(skyrig, f)(*a, **k), message
    for row in BINDING:
        args, kwargs, expected = row.values
        if isinstance(expected, str):
            yield "Credentials " + row.id, lambda a=args, k=kwargs or {}: skyrig.Credentials(*a, **k), expected


for _name, _call, _message in _bad_calls():
    add("bad call " + _name, lambda call=_call, message=_message: raises(TypeError, call, message=message))


class OneSlot:
    __slots__ = ("aws_access_key_id",)


add("Credentials(1, 2)", lambda: skyrig.Credentials(1, 2))
add("Credentials by keyword", lambda: skyrig.Credentials(aws_secret_access_key=2, aws_access_key_id=1))
add("Credentials(1, secret=)", lambda: skyrig.Credentials(1, aws_secret_access_key=2, **{}))
add(
    "Credentials.__init__ first assignment fails",
    lambda: raises(AttributeError, skyrig.Credentials.__init__, object(), 1, 2),
)
add(
    "Credentials.__init__ second assignment fails",
    lambda: raises(AttributeError, skyrig.Credentials.__init__, OneSlot(), 1, 2),
)


# The reader: its result and every error.
def _reads_record():
    record = skyrig.read_credentials_file()
    assert (record.aws_access_key_id, record.aws_secret_access_key) == ROOTKEY_PAIR


def _reader_raises(kind):
    return lambda: raises(kind, skyrig.read_credentials_file)


def _raising_credentials(*args):
    raise ValueError("no record")


def _undecodable():
    """Bytes that the default text encoding refuses, or None if it takes any."""
    data = b"AWSAccessKeyId=\xff\xfe\x80\nAWSSecretKey=x\n"
    try:
        data.decode(locale.getpreferredencoding(False))
    except UnicodeDecodeError:
        return data
    return None


add("reader success", _reads_record)
add("reader missing file", _reader_raises(FileNotFoundError), _setting("CREDENTIALS_FILE_PATH", "missing.csv"))
add("reader directory", _reader_raises(IsADirectoryError), _setting("CREDENTIALS_FILE_PATH", "."))
add("reader empty file", _reader_raises(IndexError), _rootkey(""))
add("reader one line", _reader_raises(IndexError), _rootkey("AWSAccessKeyId=AKID\n"))
add("reader line without =", _reader_raises(IndexError), _rootkey("AWSAccessKeyId=AKID\nsecret\n"))
if _undecodable() is not None:
    add("reader decode error", _reader_raises(UnicodeDecodeError), _rootkey(_undecodable()))
add(
    "reader csv error",
    _reader_raises(csv.Error),
    _rootkey("AWSAccessKeyId=" + "x" * (csv.field_size_limit() + 1) + "\nAWSSecretKey=y\n"),
)
add("reader path None", _reader_raises(TypeError), _setting("CREDENTIALS_FILE_PATH", None))
add("reader path deleted", _reader_raises(NameError), _deleted("CREDENTIALS_FILE_PATH"))
add("reader csv deleted", _reader_raises(NameError), _deleted("csv"))
add("reader Credentials deleted", _reader_raises(NameError), _deleted("Credentials"))
add("reader Credentials raises", _reader_raises(ValueError), _setting("Credentials", _raising_credentials))


@case("reader stdout fails")
def _reader_stdout_fails():
    with contextlib.redirect_stdout(FailingStdout(0, OSError("stdout is gone"))):
        raises(OSError, skyrig.read_credentials_file, message="stdout is gone")


# New objects at each call: a path, keyword names and values that a call keeps
# a reference to by mistake stay allocated, and show as blocks.
def _fresh(text):
    """An equal str that is a new object."""
    return "".join(list(text))


def _read_fresh_path(path, kind=None):
    def call():
        skyrig.CREDENTIALS_FILE_PATH = _fresh(path)
        if kind is None:
            _reads_record()
        else:
            raises(kind, skyrig.read_credentials_file)

    return call


def _construct_fresh(positional, keys, message=None):
    """Credentials(object(), ...) with new keyword names and values;
    ``message`` is the TypeError expected, None for a record."""

    def call():
        kwargs = {_fresh(key) if isinstance(key, str) else object(): object() for key in keys}
        args = [object() for _ in range(positional)]
        if message is None:
            skyrig.Credentials(*args, **kwargs)
        else:
            raises(TypeError, lambda: skyrig.Credentials(*args, **kwargs), message=message)

    return call


ID, SECRET = "aws_access_key_id", "aws_secret_access_key"
add("reader fresh path", _read_fresh_path("rootkey.csv"))
add("reader fresh path, one line", _read_fresh_path("rootkey.csv", IndexError), _rootkey("a=ID\n"))
add("reader fresh path, missing file", _read_fresh_path("missing.csv", FileNotFoundError))
add("reader fresh path, csv deleted", _read_fresh_path("rootkey.csv", NameError), _deleted("csv"))
add("Credentials fresh, positional", _construct_fresh(2, []))
add("Credentials fresh, keywords", _construct_fresh(0, [ID, SECRET]))
add(
    "Credentials fresh, count error",
    _construct_fresh(1, [], "__init__() takes exactly 3 positional arguments (2 given)"),
)
add(
    "Credentials fresh, count error with keywords",
    _construct_fresh(0, [SECRET], "__init__() takes exactly 3 positional arguments (1 given)"),
)
add(
    "Credentials fresh, multiple values",
    _construct_fresh(2, [ID], "__init__() got multiple values for keyword argument 'aws_access_key_id'"),
)
add(
    "Credentials fresh, unexpected keyword",
    _construct_fresh(2, ["zz"], "__init__() got an unexpected keyword argument 'zz'"),
)
add("Credentials fresh, non-str keyword", _construct_fresh(2, [None], "__init__() keywords must be strings"))


# Whole runs against the recording fake.
def _existing(world):
    world.refuse_creations()
    world.found_instances = [Instance(world, "i-old", "running")]


def _no_group_found(world):
    world.refuse_creations()
    world.groups = []


add("run fresh", world_run())
add("run existing", world_run(_existing))
add(
    "run found pending",
    world_run(lambda world: world.found_instances.append(Instance(world, "i-old", "pending"))),
)
add("run launched running", world_run(lambda world: setattr(world, "launched_state", "running")))
add("run group not found", world_run(_no_group_found, entry="create_instance", expect=IndexError))
for _operation, _code in DUPLICATE.items():
    add(
        "refusal " + _operation,
        world_run(lambda world, op=_operation, code=_code: world.failures.update({op: client_error(code)}),
                  entry="create_instance"),
    )

# Every SDK operation and attribute read of a run (the fake's names), once a
# plain failure and once a ClientError with a code that no stage expects.
OPERATIONS = [
    "boto3.Session",
    "session.resource",
    "ec2.create_key_pair",
    "key_pair.key_material",
    "ec2.create_security_group",
    "security_group.authorize_ingress",
    "security_group.group_name",
    "ec2.instances",
    "ec2.instances.filter",
    "ec2.instances.__iter__",
    "ec2.create_instances",
    "security_group.id",
    "instance.create_tags",
    "instance.state",
    "instance.wait_until_running",
    "instance.load",
    "instance.classic_address",
    "instance.classic_address.public_ip",
]
# Reached only once a creation was refused (with an existing instance found).
REFUSED_OPERATIONS = [
    "ec2.security_groups",
    "ec2.security_groups.filter",
    "ec2.security_groups.__iter__",
]


def _fail_at(operation, make_error, existing=False):
    def configure(world):
        if existing:
            _existing(world)
        error = make_error()
        world.failures[operation] = error
        return error

    return configure


FAULTS = {
    "RuntimeError": lambda: RuntimeError("injected"),
    "foreign ClientError": lambda: client_error("UnauthorizedOperation"),
}
for _fault, _make in FAULTS.items():
    for _operation in OPERATIONS:
        add("%s at %s" % (_fault, _operation), world_run(_fail_at(_operation, _make)))
    for _operation in REFUSED_OPERATIONS:
        add("%s at %s" % (_fault, _operation), world_run(_fail_at(_operation, _make, existing=True)))


def test_operation_list_covers_a_whole_run(workdir, quiet):
    """The tables above name every operation that a run records."""
    (workdir / "rootkey.csv").write_text(ROOTKEY)
    for configure in (None, _existing):
        world = World()
        if configure is not None:
            configure(world)
        skyrig.boto3 = world.boto3
        skyrig.main()
        assert set(world.operations()) <= set(OPERATIONS + REFUSED_OPERATIONS)
    assert set(world.operations()) >= set(REFUSED_OPERATIONS)


class UnreadableResponse(ClientError):
    """A ClientError whose response cannot be read at all."""

    def __init__(self, failure):
        super().__init__({"Error": {"Code": "InvalidKeyPair.Duplicate"}}, "CreateKeyPair")
        self._failure = failure

    def __getattribute__(self, name):
        if name == "response":
            raise object.__getattribute__(self, "_failure")()
        return object.__getattribute__(self, name)


def _response_fails(failure):
    def configure(world):
        world.failures["ec2.create_key_pair"] = UnreadableResponse(failure)

    return configure


add("refusal without readable code", world_run(_response_fails(AttributeError), entry="create_instance"))
add(
    "refusal whose code read is interrupted",
    world_run(_response_fails(KeyboardInterrupt), entry="create_instance", expect=KeyboardInterrupt),
)


# The private key file.
def _delete_fails(world):
    world.failures["key_pair.delete"] = RuntimeError("cannot undo")


add(
    "key file cannot be opened",
    world_run(entry="create_instance", expect=FileNotFoundError),
    _setting("KEY_NAME", "no-such-directory/key"),
)
add(
    "key file cannot be opened, undo fails",
    world_run(_delete_fails, entry="create_instance", expect=RuntimeError),
    _setting("KEY_NAME", "no-such-directory/key"),
)
add(
    "key material not str",
    world_run(lambda world: setattr(world, "key_material", 42), entry="create_instance", expect=TypeError),
)


# Settings and module-level names: deleted, found among the built-ins, or of
# the wrong type.
def _builtin_key_name(workdir, monkeypatch):
    monkeypatch.delattr(skyrig, "KEY_NAME")
    monkeypatch.setattr(builtins, "KEY_NAME", "builtin_key", raising=False)


add("boto3 deleted", lambda: raises(NameError, _create_instance_for_fake), _deleted("boto3"))
for _name in ("REGION_NAME", "KEY_NAME", "SECURITY_GROUP_NAME", "INSTANCE_TAG", "IMAGE_ID", "os"):
    add(
        "%s deleted" % _name,
        world_run(entry="create_instance", expect=NameError),
        _deleted(_name),
    )
add("read_credentials_file deleted", lambda: raises(NameError, skyrig.main), _deleted("read_credentials_file"))
add("create_instance deleted", lambda: raises(NameError, skyrig.main), _deleted("create_instance"))
add("KEY_NAME from builtins", world_run(entry="create_instance"), _builtin_key_name)
add("INSTANCE_TAG not str", world_run(entry="create_instance", expect=TypeError), _setting("INSTANCE_TAG", 7))
add("KEY_NAME not str", world_run(entry="create_instance", expect=TypeError), _setting("KEY_NAME", 7))
add(
    "public_ip not str",
    world_run(lambda world: setattr(world, "public_ip", 7), expect=TypeError),
)
add(
    "create_instance raises",
    lambda: raises(ValueError, skyrig.main),
    _setting("create_instance", _raising_credentials),
)
add("credentials without keys", lambda: raises(AttributeError, skyrig.create_instance, object()))


def _saving_and_deletion_fail(world):
    world.key_material = b"not text"
    error = RuntimeError("delete refused")
    world.failures["key_pair.delete"] = error
    return error


class CodelessError(Exception):
    """A refusal with no response at all, matched through a rebound ClientError."""


add("saving and deletion fail", world_run(_saving_and_deletion_fail, entry="create_instance"))
add(
    "foreign ClientError at the tcp rule",
    world_run(
        lambda world: world.failures.update(
            {("authorize_ingress", 8080): client_error("UnauthorizedOperation")}
        ),
        entry="create_instance",
        expect=ClientError,
    ),
)
add(
    "refusal without a response, matched by a rebound ClientError",
    world_run(lambda world: world.failures.update({"ec2.create_key_pair": CodelessError()}),
              entry="create_instance"),
    _setting("ClientError", (ClientError, CodelessError)),
)

# Matching a refusal against a rebound ClientError.
add(
    "ClientError as tuple",
    world_run(_existing, entry="create_instance"),
    _setting("ClientError", (ValueError, ClientError)),
)
add(
    "ClientError as tuple with non-classes",
    world_run(_existing, entry="create_instance"),
    _setting("ClientError", ("text", 1, None, ClientError)),
)
add(
    "ClientError as str",
    world_run(_existing, entry="create_instance", expect=ClientError),
    _setting("ClientError", "ClientError"),
)
add(
    "ClientError deleted",
    world_run(_existing, entry="create_instance", expect=NameError),
    _deleted("ClientError"),
)


@case("run stdout fails mid-run")
def _run_stdout_fails():
    world = World()
    skyrig.boto3 = world.boto3
    with contextlib.redirect_stdout(FailingStdout(5, OSError("stdout is gone"))):
        raises(OSError, skyrig.main, message="stdout is gone")


# --- the tests --------------------------------------------------------------------


def _report(deltas):
    return ", ".join("%s %s" % (name, values) for name, values in deltas.items())


def _record(name, deltas):
    path = os.environ.get("SKYRIG_LEAK_REPORT")
    if path:
        with open(path, "a") as file:
            file.write(json.dumps({"case": name, "calls": CALLS, "deltas": deltas}) + "\n")


@pytest.mark.parametrize("name", list(CASES))
def test_no_growth(name, workdir, monkeypatch, quiet):
    if REFCOUNT_REQUIRED and not REFCOUNT:
        pytest.fail("SKYRIG_REFLEAK=1 needs a debug interpreter (sys.gettotalrefcount)")
    setup, call = CASES[name]
    (workdir / "rootkey.csv").write_text(ROOTKEY)
    if setup is not None:
        setup(workdir, monkeypatch)
    deltas = measure(call)
    if not REFCOUNT:
        del deltas["references"]
    if not PYMALLOC_COUNTS:
        del deltas["blocks"]
    _record(name, deltas)
    assert not leaks(deltas), "%s grows on every round: %s" % (name, _report(deltas))


# Import failures forget their half-built module, so each new attempt runs the
# whole initialisation again: in a fresh interpreter, many failed imports in a
# row must not pile anything up, and neither must re-imports of an
# initialised module.
IMPORT_CHILD = """
import gc, importlib, json, os, sys
sys.path.insert(0, {module_dir!r})
{prepare}
WARMUP, MEASURED, CALLS = {rounds!r}

def attempt():
    sys.modules.pop("skyrig", None)
    try:
        importlib.import_module("skyrig")
    except ImportError as error:
        assert {failure}, repr(error)
    else:
        assert {failure} is None, "the import succeeded"

def counts():
    (getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache)()
    gc.collect()
    blocks = sys.getallocatedblocks()
    refs = sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else 0
    objects = len(gc.get_objects())
    return blocks, refs, objects, len(os.listdir("/proc/self/fd"))

deltas = [[0] * 4 for _ in range(MEASURED)]
last = [0] * 4
for _ in range(WARMUP * CALLS):
    attempt()
last[:] = counts()
for index in range(MEASURED):
    for _ in range(CALLS):
        attempt()
    for q, count in enumerate(counts()):
        deltas[index][q] = count - last[q]
        last[q] = count
print(json.dumps(deltas))
"""

# What the child prepares, and what each failed attempt must raise (None: the
# import succeeds).
IMPORTS = {
    "boto3 missing": ("sys.modules['boto3'] = None", "error.name == 'boto3'"),
    "ClientError missing": (
        "import boto3, types; sys.modules['botocore.exceptions'] = types.ModuleType('botocore.exceptions')",
        "str(error) == 'cannot import name ClientError'",
    ),
    "re-import": ("import skyrig", "None"),
}


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="counts descriptors in /proc")
@pytest.mark.parametrize("name", list(IMPORTS))
def test_no_growth_over_repeated_imports(name, tmp_path):
    prepare, failure = IMPORTS[name]
    source = IMPORT_CHILD.format(
        module_dir=os.path.dirname(skyrig.__file__),
        prepare=prepare,
        rounds=(WARMUP, MEASURED, CALLS),
        failure=failure,
    )
    done = subprocess.run(
        [sys.executable, "-c", source], cwd=tmp_path, capture_output=True, text=True, timeout=300
    )
    assert done.returncode == 0, done.stderr
    rows = json.loads(done.stdout.strip().splitlines()[-1])
    deltas = dict(zip(QUANTITIES, map(list, zip(*rows))))
    if not REFCOUNT:
        del deltas["references"]
    if not PYMALLOC_COUNTS:
        del deltas["blocks"]
    _record("import: " + name, deltas)
    assert not leaks(deltas), "%s grows on every round: %s" % (name, _report(deltas))
