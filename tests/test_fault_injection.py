"""Faults injected at every SDK call of a run, at every write to stdout, and
at every use of a setting, against the recording fake of boto3.

The run is first traced once per account scenario (collection time); each
case then replays it with one fault at one point and checks what leaves
main(), what was printed, what was done after the fault, the private key
file, and that the interpreter still runs a clean run afterwards.
"""

from __future__ import annotations

import contextlib
import io
import os
import sys
import tempfile
import warnings
from dataclasses import dataclass

import pytest
from botocore.exceptions import EndpointConnectionError, ReadTimeoutError

import skyrig
from expected_lines import (
    CHECKING,
    FINAL_PREFIX,
    GROUP,
    GROUP_EXISTS,
    KEY_PAIR,
    KEY_PAIR_EXISTS,
    SSH_RULE,
    SSH_RULE_EXISTS,
    TCP_RULE,
    TCP_RULE_EXISTS,
    module_entry_names,
)
from fake_boto3 import FaultWorld, client_error
from subprocess_helpers import run_python
from support import (
    KEY_FILE,
    ROOTKEY,
    ROOTKEY_PAIR,
    SETTINGS,
    FailingStdout,
    RecordingOs,
    exception_texts,
    main_error,
    open_fds,
    snapshot,
)

SECRET = ROOTKEY_PAIR[1]

# Stage announcement -> (the stage's duplicate code, its "already exists" line).
STAGES = {
    KEY_PAIR: ("InvalidKeyPair.Duplicate", KEY_PAIR_EXISTS),
    GROUP: ("InvalidGroup.Duplicate", GROUP_EXISTS),
    SSH_RULE: ("InvalidPermission.Duplicate", SSH_RULE_EXISTS),
    TCP_RULE: ("InvalidPermission.Duplicate", TCP_RULE_EXISTS),
}

# The SDK operations whose ClientError a stage takes up: the creation
# requests and, inside the rule stages, the read of the group's name.
GUARDED = {
    "ec2.create_key_pair",
    "ec2.create_security_group",
    "security_group.authorize_ingress",
    "security_group.group_name",
}

# Another stage's duplicate code, to show each stage accepts only its own.
FOREIGN_DUPLICATE = {
    "InvalidKeyPair.Duplicate": "InvalidGroup.Duplicate",
    "InvalidGroup.Duplicate": "InvalidPermission.Duplicate",
    "InvalidPermission.Duplicate": "InvalidKeyPair.Duplicate",
}

FAULTS = {
    "duplicate": lambda code: client_error(code),
    "foreign-duplicate": lambda code: client_error(FOREIGN_DUPLICATE[code]),
    "other-code": lambda code: client_error("UnauthorizedOperation"),
    "endpoint": lambda code: EndpointConnectionError(endpoint_url="https://ec2.eu-central-1.amazonaws.com/"),
    "read-timeout": lambda code: ReadTimeoutError(endpoint_url="https://ec2.eu-central-1.amazonaws.com/"),
    "keyboard-interrupt": lambda code: KeyboardInterrupt(),
    "memory": lambda code: MemoryError(),
}


@dataclass
class Outcome:
    world: FaultWorld
    lines: list
    written: str
    error: BaseException | None
    os: RecordingOs
    unclosed: list  # ResourceWarnings: files dropped without being closed


def run_main(world, stdout=None):
    """One main() against `world`, in the current directory."""
    recording_os = RecordingOs()
    skyrig.boto3 = world.boto3
    skyrig.os = recording_os
    stdout = stdout if stdout is not None else io.StringIO()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ResourceWarning)
        try:
            error = main_error(stdout)
        finally:
            skyrig.boto3 = ORIGINAL_BOTO3
            skyrig.os = os
    unclosed = [w for w in caught if issubclass(w.category, ResourceWarning)]
    written = stdout.getvalue()
    return Outcome(world, written.splitlines(), written, error, recording_os, unclosed)


ORIGINAL_BOTO3 = skyrig.boto3


@dataclass
class Trace:
    ops: list
    printed_before: list
    lines: list
    key_material: str

    def stage_of(self, index):
        """The announcement of the stage 1 to 4 that call `index` belongs to."""
        for line in reversed(self.lines[: self.printed_before[index]]):
            if line in STAGES:
                return line
            if line == CHECKING:
                return None
        return None

    def next_stage_start(self, index):
        for position in range(self.printed_before[index], len(self.lines)):
            if self.lines[position] in STAGES or self.lines[position] == CHECKING:
                return position
        raise AssertionError("no stage follows call %d" % index)


def _trace(scenario):
    cwd = os.getcwd()
    with tempfile.TemporaryDirectory() as scratch:
        os.chdir(scratch)
        try:
            with open("rootkey.csv", "w") as handle:
                handle.write(ROOTKEY)
            world = FaultWorld(scenario)
            outcome = run_main(world)
        finally:
            os.chdir(cwd)
    assert outcome.error is None, outcome.error
    assert outcome.lines[-1] == FINAL_PREFIX + "192.0.2.10"
    return Trace(world.operations(), world.printed_before, outcome.lines, world.key_material)


SCENARIOS = ("fresh", "existing")
TRACES = {scenario: _trace(scenario) for scenario in SCENARIOS}

INJECTION_POINTS = [
    pytest.param(scenario, index, kind, id="%s-%02d-%s-%s" % (scenario, index, op, kind))
    for scenario in SCENARIOS
    for index, op in enumerate(TRACES[scenario].ops)
    for kind in FAULTS
]


@pytest.fixture
def home(workdir):
    (workdir / "rootkey.csv").write_text(ROOTKEY)
    return workdir


def check_key_pair_kept_or_undone(outcome, trace):
    """A key pair created in the run is deleted again exactly when its
    private key file was not put in place; the file was closed on every
    path, no temporary file is left, and the key file, if any, is the whole
    key and owner-only."""
    assert outcome.unclosed == []
    assert sorted(os.listdir()) in (["rootkey.csv"], sorted(["rootkey.csv", KEY_FILE]))
    world = outcome.world
    deleted = "key_pair.delete" in world.operations()
    key_file = snapshot(KEY_FILE)
    if key_file is not None:
        assert key_file == (0o600, trace.key_material.encode())
    if not world.key_pair_created():
        assert not deleted
        return
    saved = outcome.os.replaced
    assert deleted != saved, "key pair %s although its key file %s" % (
        "deleted" if deleted else "kept",
        "is in place" if saved else "was never put in place",
    )


def check_sound(trace, scenario):
    """A clean run afterwards prints the whole clean output, and nothing is
    left being handled."""
    assert sys.exc_info() == (None, None, None)
    again = run_main(FaultWorld(scenario))
    assert again.error is None
    assert again.lines == trace.lines


def check_secret_hidden(*texts):
    for text in texts:
        assert SECRET not in text


@pytest.mark.parametrize("scenario, index, kind", INJECTION_POINTS)
def test_fault_at_each_sdk_call(home, capfd, scenario, index, kind):
    trace = TRACES[scenario]
    op = trace.ops[index]
    stage = trace.stage_of(index)
    code = STAGES[stage][0] if stage else "InvalidKeyPair.Duplicate"
    fault = FAULTS[kind](code)
    fds = open_fds()

    outcome = run_main(FaultWorld(scenario, fault_at=index, fault=fault))

    prefix = trace.lines[: trace.printed_before[index]]
    assert outcome.world.operations()[: index + 1] == trace.ops[: index + 1]
    if kind == "duplicate" and op in GUARDED and stage is not None:
        # The stage's own refusal: reported as existing, and the run goes on.
        assert outcome.error is None
        resumed = trace.next_stage_start(index)
        assert outcome.lines == prefix + ["=> Skipped", STAGES[stage][1]] + trace.lines[resumed:]
    else:
        assert outcome.error is fault
        assert outcome.lines == prefix
        after = outcome.world.operations()[index + 1 :]
        assert after in ([], ["key_pair.delete"])
        names = module_entry_names(fault)
        assert names[0] == "skyrig.main"
        if op not in ("instance.classic_address", "instance.classic_address.public_ip"):
            assert names[1] == "skyrig.create_instance"
    check_key_pair_kept_or_undone(outcome, trace)
    assert open_fds() == fds
    # The secret access key shows nowhere: not in what was printed, not on
    # stderr, not in the error or its chain.
    captured = capfd.readouterr()
    check_secret_hidden(
        outcome.written, captured.out, captured.err, *(exception_texts(outcome.error) if outcome.error else [])
    )
    check_sound(trace, scenario)


def test_failed_undo_lets_the_saving_error_go_on_and_reports_the_key_pair(home, monkeypatch):
    """Saving fails, then deleting the new key pair fails too."""
    trace = TRACES["fresh"]
    saving_fault = OSError(28, "No space left on device")
    world = FaultWorld("fresh", fault_at=trace.ops.index("key_pair.key_material"), fault=saving_fault)
    undo_fault = client_error("UnauthorizedOperation", "DeleteKeyPair")
    world.failures["key_pair.delete"] = undo_fault
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)

    outcome = run_main(world)

    assert outcome.error is saving_fault
    [report] = reports
    assert report.exc_value is undo_fault
    assert report.object == 'the key pair "norv_tuto_key", which has no saved private key'
    assert outcome.world.operations()[-1] == "key_pair.delete"
    check_sound(trace, "fresh")


PRINT_POINTS = [
    pytest.param(scenario, write, id="%s-write%02d" % (scenario, write))
    # print() writes each line, then its newline: two writes a line.
    for scenario in SCENARIOS
    for write in range(2 * len(TRACES[scenario].lines))
]


@pytest.mark.parametrize("scenario, write", PRINT_POINTS)
def test_stdout_failing_at_each_write(home, scenario, write):
    trace = TRACES[scenario]
    fault = BrokenPipeError(32, "Broken pipe")
    line = write // 2

    outcome = run_main(FaultWorld(scenario), stdout=FailingStdout(write, fault))

    assert outcome.error is fault
    clean_writes = [part for text in trace.lines for part in (text, "\n")]
    assert outcome.written == "".join(clean_writes[:write])
    before = [op for op, printed in zip(trace.ops, trace.printed_before) if printed <= line]
    ops = outcome.world.operations()
    assert ops[: len(before)] == before
    assert ops[len(before) :] in ([], ["key_pair.delete"])
    assert module_entry_names(fault)[0] == "skyrig.main"
    check_key_pair_kept_or_undone(outcome, trace)
    check_sound(trace, scenario)


WRONG_VALUES = [pytest.param(None, id="None"), pytest.param(7.5, id="float")]


@pytest.mark.parametrize("setting", SETTINGS)
@pytest.mark.parametrize("value", WRONG_VALUES)
@pytest.mark.parametrize("scenario", SCENARIOS)
def test_setting_rebound_to_wrong_type_at_each_point(home, scenario, setting, value):
    """The setting becomes `value` before the run (point -1) or right after
    SDK call number `point`: each later use then meets it.  Against the fake
    the SDK accepts anything, so the run either completes or stops with the
    interpreter's TypeError from a join or from open()."""
    trace = TRACES[scenario]
    original = getattr(skyrig, setting)
    stopped = 0
    for point in range(-1, len(trace.ops)):

        def rebind(index, point=point):
            if index == point:
                setattr(skyrig, setting, value)

        if point == -1:
            setattr(skyrig, setting, value)
        try:
            outcome = run_main(FaultWorld(scenario, after_call=rebind))
        finally:
            setattr(skyrig, setting, original)
        if outcome.error is not None:
            stopped += 1
            assert type(outcome.error) is TypeError, (point, outcome.error)
            assert outcome.lines == trace.lines[: len(outcome.lines)], point
        else:
            assert outcome.lines == trace.lines, point
        check_key_pair_kept_or_undone(outcome, trace)
        if os.path.exists(KEY_FILE):
            os.unlink(KEY_FILE)
    check_sound(trace, scenario)
    # Opened as a path, or joined into a progress line on this path.
    type_sensitive = {"CREDENTIALS_FILE_PATH", "INSTANCE_TAG", "KEY_NAME"}
    if scenario == "existing":
        type_sensitive.add("SECURITY_GROUP_NAME")
    assert (stopped > 0) == (setting in type_sensitive)


@pytest.mark.parametrize("setting", SETTINGS)
def test_setting_of_wrong_type_with_the_real_sdk(home, ec2_mock, setting):
    """With boto3 and botocore themselves, a setting that is no str ends the
    run in the interpreter's TypeError or botocore's parameter check."""
    from botocore.exceptions import ParamValidationError

    original = getattr(skyrig, setting)
    setattr(skyrig, setting, 7.5)
    error = None
    out = io.StringIO()
    try:
        with contextlib.redirect_stdout(out):
            skyrig.main()
    except Exception as raised:  # noqa: BLE001
        error = raised
    assert type(error) in (TypeError, ParamValidationError), repr(error)
    assert "skyrig.main" in module_entry_names(error)
    assert "=> Instance is running" not in out.getvalue()

    setattr(skyrig, setting, original)
    with contextlib.redirect_stdout(io.StringIO()):
        assert skyrig.main() is None


# A whole run against the fake in a fresh interpreter, where each attempt
# lets `start` allocations through and fails every one after them: each
# attempt starts over on a new account with the earlier key file in place,
# and the first attempt that completes ends the sweep.  The clean-ups that
# cannot run for want of memory report to sys.unraisablehook, which is
# silenced here.
MEMORY_SWEEP = """
import contextlib, io, os, sys
import _testcapi
sys.path.insert(0, %(tests)r)
import skyrig
from fake_boto3 import World

OLD = "the earlier key"
KEY = %(key)r

def attempt(start, world):
    skyrig.boto3 = world.boto3
    _testcapi.set_nomemory(start, 0)
    try:
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
            skyrig.create_instance(keys)
    except BaseException as error:
        _testcapi.remove_mem_hooks()
        return error
    _testcapi.remove_mem_hooks()
    return None

keys = skyrig.Credentials("AKIDEXAMPLE", "secret")
sys.unraisablehook = lambda unraisable: None
kinds, lost = set(), []
for start in range(100000):
    for name in os.listdir("."):
        os.remove(name)
    with open(KEY, "w") as old:
        old.write(OLD)
    world = World()
    error = attempt(start, world)
    held = [name for name in os.listdir(".") if open(name).read() == OLD]
    if not held:
        lost.append(start)
    if error is None:
        break
    kinds.add(type(error).__name__)
with open(KEY) as new:
    written = new.read() == world.key_material
report(failed=start, kinds=sorted(kinds), lost=lost, written=written,
       mode=oct(os.stat(KEY).st_mode & 0o777))
"""


# From 3.12 on, the interpreter's own MAKE_FUNCTION drops a reference to the
# code object when the function cannot be made for want of memory
# (python/cpython#122752), and the fake makes lambdas: a few lines of plain
# Python that make a lambda under this sweep crash 3.12.1 and 3.13.0.
@pytest.mark.skipif(sys.version_info >= (3, 12),
                    reason="MAKE_FUNCTION itself crashes without memory here (cpython#122752)")
def test_a_run_fails_cleanly_wherever_memory_runs_out(tmp_path):
    pytest.importorskip("_testcapi")
    tests = os.path.dirname(os.path.abspath(__file__))
    got = run_python(MEMORY_SWEEP % {"tests": tests, "key": KEY_FILE}, cwd=tmp_path).report
    assert got["failed"] > 100
    assert got["kinds"] == ["MemoryError"]
    assert got["lost"] == []
    assert (got["written"], got["mode"]) == (True, "0o600")
