"""The secret access key stays secret: it never shows on stdout or stderr, in
an exception's message or repr, or in the record's str and repr, on the
success path and the failure paths; and the private key file is never
readable by group or others while it holds key material."""

from __future__ import annotations

import csv
import os
import subprocess
import sys
import threading

import pytest

import skyrig
from fake_boto3 import FaultWorld
from support import (
    KEY_FILE,
    RecordingOs,
    exception_texts,
    free_port,
    main_error,
    snapshot,
    umask,
)

SECRET = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYzSECRETxKEY"
KEY_ID = "AKIDSECRETSTEST"
ROOTKEY = "AWSAccessKeyId=%s\nAWSSecretKey=%s\n" % (KEY_ID, SECRET)


@pytest.fixture
def secret_rootkey(workdir):
    (workdir / "rootkey.csv").write_text(ROOTKEY)
    return workdir


def assert_secret_hidden(*texts):
    for text in texts:
        assert SECRET not in text


def run(capfd):
    """main() in this directory; the error, if any, and what it printed."""
    error = main_error(sys.stdout)
    captured = capfd.readouterr()
    return error, captured.out, captured.err


def test_record_does_not_show_the_secret(secret_rootkey, capfd):
    record = skyrig.read_credentials_file()
    assert record.aws_secret_access_key == SECRET
    assert_secret_hidden(str(record), repr(record), *capfd.readouterr())


# Each fault at each SDK call is checked for the secret in
# test_fault_injection.py's loop; here the clean runs.
@pytest.mark.parametrize("scenario", ["fresh", "existing"])
def test_fake_run(secret_rootkey, capfd, monkeypatch, scenario):
    monkeypatch.setattr(skyrig, "os", RecordingOs())
    world = FaultWorld(scenario)
    monkeypatch.setattr(skyrig, "boto3", world.boto3)
    error, out, err = run(capfd)
    assert error is None
    assert world.calls("boto3.Session")[0][1]["aws_secret_access_key"] == SECRET
    assert_secret_hidden(out, err)


READER_FAILURES = [
    pytest.param(b"AWSSecretKey=" + SECRET.encode() + b"\n", id="one-row"),
    pytest.param(b"AWSSecretKey\n" + SECRET.encode() + b"\n", id="rows-without-separator"),
    pytest.param(
        b"AWSSecretKey=" + SECRET.encode() + b"\nx=" + b"y" * (csv.field_size_limit() + 1),
        id="field-too-large",
    ),
    pytest.param(
        ROOTKEY.encode() + b"\xff\n",
        id="not-utf8",
        marks=pytest.mark.xfail(
            strict=True,
            reason="UnicodeDecodeError keeps the bytes it could not decode (here the whole "
            "file) in .object, and its repr shows them; the error propagates unchanged",
        ),
    ),
]


@pytest.mark.parametrize("content", READER_FAILURES)
def test_reader_failures(workdir, capfd, content):
    (workdir / "rootkey.csv").write_bytes(content)
    error, out, err = run(capfd)
    assert error is not None
    assert_secret_hidden(out, err, *exception_texts(error))


@pytest.mark.parametrize(
    "setting, value, error_type",
    [
        (None, None, None),
        ("KEY_NAME", 7.5, "ParamValidationError"),
        ("INSTANCE_TAG", 7.5, "TypeError"),
    ],
    ids=["success", "parameter-refused", "setting-not-str"],
)
def test_moto_runs(secret_rootkey, ec2_mock, capfd, monkeypatch, setting, value, error_type):
    if setting is not None:
        monkeypatch.setattr(skyrig, setting, value)
    error, out, err = run(capfd)
    assert (type(error).__name__ if error else None) == error_type
    assert_secret_hidden(out, err, *(exception_texts(error) if error else []))


def test_uncaught_in_a_fresh_interpreter(secret_rootkey):
    """The interpreter's own report of an uncaught error from main()."""
    env = dict(os.environ, AWS_ENDPOINT_URL_EC2="http://127.0.0.1:%d" % free_port(), AWS_MAX_ATTEMPTS="1")
    child = subprocess.run(
        [sys.executable, "-c", "import skyrig; skyrig.main()"],
        capture_output=True,
        text=True,
        env=env,
        timeout=60,
    )
    assert child.returncode == 1
    assert "EndpointConnectionError" in child.stderr
    assert_secret_hidden(child.stdout, child.stderr)


# --- the private key file's mode ------------------------------------------


class Watcher:
    """Polls the key file from another thread: its content, then the mode of
    the file that content came from."""

    def __init__(self, path):
        self.path = path
        self.seen = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._poll, daemon=True)

    def _poll(self):
        while not self._stop.is_set():
            state = snapshot(self.path)
            if state is not None:
                self.seen.append(state)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


# The old file's content is no key material; every key, the fake's and
# moto's, begins so.
KEY_BEGINS = b"-----BEGIN"
OLD_CONTENT = "an old key\n" * 100


def check_never_exposed(observations):
    """No observation shows key material readable by group or others."""
    for mode, content in observations:
        if KEY_BEGINS in content:
            assert mode & 0o077 == 0, "key material under mode %o" % mode


def new_files(recording_os):
    return [args[0] for name, args in recording_os.calls if name == "open"]


def check_old_file_kept(before):
    """The listing is the key file and the credentials file, and the old
    file, untouched, under the kept name."""
    kept = [] if before is None else [KEY_FILE + ".~1~"]
    assert sorted(os.listdir()) == sorted([KEY_FILE, "rootkey.csv", *kept])
    if before is not None:
        assert snapshot(KEY_FILE + ".~1~") == (before, OLD_CONTENT.encode())


@pytest.mark.parametrize("account", ["fake", "moto"])
@pytest.mark.parametrize("before", [None, 0o666], ids=["no-file", "file-0666"])
def test_key_file_is_never_exposed(secret_rootkey, monkeypatch, request, account, before, capfd):
    if before is not None:
        (secret_rootkey / KEY_FILE).write_text(OLD_CONTENT)
        os.chmod(KEY_FILE, before)
    recording_os = RecordingOs()
    monkeypatch.setattr(skyrig, "os", recording_os)
    at_read = []
    if account == "fake":
        # When the fake hands out the key material, what the new file and
        # the key file's name hold.
        def after_call(index):
            if world.log[index][0] == "key_pair.key_material":
                (new_file,) = new_files(recording_os)
                at_read.append((snapshot(new_file), snapshot(KEY_FILE)))

        world = FaultWorld("fresh", after_call=after_call)
        monkeypatch.setattr(skyrig, "boto3", world.boto3)
    else:
        request.getfixturevalue("ec2_mock")
    with umask(0), Watcher(KEY_FILE) as watcher:
        error, out, err = run(capfd)
    assert error is None

    assert recording_os.replaced, "the key file was never put in place"
    check_never_exposed(watcher.seen)
    mode, content = snapshot(KEY_FILE)
    assert mode == 0o600
    assert content.startswith(KEY_BEGINS)
    check_old_file_kept(before)
    if account == "fake":
        # The material goes to a new, empty, owner-only file, while the name
        # still holds what it held before.
        ((new_file, at_name),) = at_read
        assert new_file == (0o600, b"")
        assert at_name == (None if before is None else (before, OLD_CONTENT.encode()))
        assert content == world.key_material.encode()
