"""Helpers that several test modules share: the default settings, the
credentials file the fixtures write, stand-ins for standard output and for
skyrig.os, what a file or an exception shows, and a few probes of the
process (open descriptors, a free port, the nobody user).
"""

from __future__ import annotations

import contextlib
import io
import os
import socket
import stat
import traceback
import urllib.request
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]

# The module's settings with their values after import, in binding order.
DEFAULT_SETTINGS = {
    "CREDENTIALS_FILE_PATH": "rootkey.csv",
    "IMAGE_ID": "ami-03e4617d80176c33c",
    "REGION_NAME": "eu-central-1",
    "KEY_NAME": "norv_tuto_key",
    "SECURITY_GROUP_NAME": "norv_tuto_sg",
    "INSTANCE_TAG": "norv_tuto_instance",
}
SETTINGS = tuple(DEFAULT_SETTINGS)

# What the `rootkey` fixture writes, and the two values a reader takes from it.
ROOTKEY_PAIR = ("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG")
ROOTKEY = "AWSAccessKeyId=%s\nAWSSecretKey=%s\n" % ROOTKEY_PAIR

# The private key file a run with the default settings writes.
KEY_FILE = DEFAULT_SETTINGS["KEY_NAME"] + ".pem"

READER_DOC = "\n    Read credentials from file\n    :return: Credentials object\n    "

# What inspect.signature gives for each public callable.
SIGNATURES = {
    "read_credentials_file": "()",
    "create_instance": "(credentials, /)",
    "main": "()",
    "Credentials": "(aws_access_key_id, aws_secret_access_key)",
}


def printed(capsys):
    """The lines written to standard output since the last read."""
    return capsys.readouterr().out.splitlines()


def open_fds():
    """The names of this process's open file descriptors, sorted."""
    return sorted(os.listdir("/proc/self/fd"))


def free_port():
    """A TCP port on 127.0.0.1 that nothing listened on a moment ago."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def main_error(stdout=None):
    """Runs ``skyrig.main()`` in the current directory, printing to ``stdout``
    (a scratch buffer when not given), and returns what it raised, or None.
    KeyboardInterrupt and the like are returned too: tests inject them."""
    import skyrig

    try:
        with contextlib.redirect_stdout(stdout if stdout is not None else io.StringIO()):
            result = skyrig.main()
    except BaseException as raised:  # noqa: B902 - KeyboardInterrupt is among the faults
        return raised
    assert result is None
    return None


@contextlib.contextmanager
def started_moto_server():
    """moto's EC2 emulation as a server on 127.0.0.1, on a port of its own:
    yields the server and its endpoint URL, and stops it afterwards unless the
    test stopped it already."""
    from moto.server import ThreadedMotoServer

    port = free_port()
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=port, verbose=False)
    server.start()
    try:
        yield server, f"http://127.0.0.1:{port}"
    finally:
        with contextlib.suppress(Exception):
            server.stop()


@contextlib.contextmanager
def umask(mask):
    """The process's umask set to ``mask`` for the block."""
    previous = os.umask(mask)
    try:
        yield
    finally:
        os.umask(previous)


def reset_moto(endpoint):
    """Empties the account of the moto server at ``endpoint``."""
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    opener.open(urllib.request.Request(endpoint + "/moto-api/reset", method="POST"), timeout=30)


def snapshot(path):
    """(permission bits, content) of a file, or None when it is absent.  The
    content is read first and the mode then taken from the same descriptor,
    so both belong to the one file that was open."""
    try:
        with open(path, "rb") as handle:
            content = handle.read()
            return stat.S_IMODE(os.fstat(handle.fileno()).st_mode), content
    except FileNotFoundError:
        return None


def exception_texts(error):
    """Everything an exception shows of itself, its chain included."""
    texts = ["".join(traceback.format_exception(type(error), error, error.__traceback__))]
    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        texts += [str(error), repr(error), repr(error.args)]
        error = error.__cause__ or error.__context__
    return texts


class Sink:
    """A standard output that keeps nothing."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass


class FailingStdout(io.StringIO):
    """A standard output that raises at one write: its write number
    ``fail_at`` (counted from 0), or its first write of the text
    ``refused``.  It raises ``error`` when given, else a new OSError naming
    the text.  ``written`` lists the texts it took, one per write."""

    def __init__(self, fail_at=None, error=None, *, refused=None):
        super().__init__()
        self.fail_at = fail_at
        self.error = error
        self.refused = refused
        self.writes = 0
        self.written = []

    def write(self, text):
        number = self.writes
        self.writes += 1
        if number == self.fail_at or (self.refused is not None and text == self.refused):
            self.refused = None
            raise self.error if self.error is not None else OSError("stdout refused %r" % text)
        self.written.append(text)
        return super().write(text)


@contextlib.contextmanager
def as_nobody():
    """Runs the block with the effective user id of nobody (65534), for a
    root test process; skips the test when the id cannot be changed."""
    try:
        os.seteuid(65534)
    except OSError:
        pytest.skip("cannot drop to the nobody user")
    try:
        yield
    finally:
        os.seteuid(0)


# How the log shows what the run makes up: the name of its new key file and
# that file's descriptor.
NEW_FILE = "<new file>"
DESCRIPTOR = "<descriptor>"
NEW_FILE_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC


# The os calls the module makes for the private key file.
KEY_FILE_CALLS = ("stat", "open", "fchmod", "fsync", "fstat", "close", "lstat", "link", "replace", "unlink")


class RecordingOs:
    """Stands in for skyrig.os: delegates to os, and notes each call the key
    file needs, with its arguments, in ``calls``; ``replaced`` tells whether
    an os.replace returned.  A subclass may act around each such call in
    ``before`` and ``after``."""

    CALLS = KEY_FILE_CALLS

    def __init__(self):
        self.calls = []
        self.replaced = False

    def __getattr__(self, name):
        real = getattr(os, name)
        if name not in self.CALLS:
            return real

        def call(*args, **kwargs):
            self.calls.append((name, args))
            self.before(name, args)
            result = real(*args, **kwargs)
            if name == "replace":
                self.replaced = True
            self.after(name, result)
            return result

        return call

    def before(self, name, args):
        pass

    def after(self, name, result):
        pass


class LoggingOs:
    """Stands in for skyrig.os beside the recording fake of boto3: each call
    the key file needs is logged and then made for real, or raises
    ``failures[name]`` instead; ``modes`` keeps the new file's mode after
    each call made while its descriptor is open."""

    CALLS = KEY_FILE_CALLS

    def __init__(self, world):
        self._world = world
        self.modes = []
        self.failures = {}
        self.new_file = None
        self._descriptors = set()

    def __getattr__(self, name):
        if name not in self.CALLS:
            return getattr(os, name)
        real = getattr(os, name)

        def call(*args, **kwargs):
            shown = [self._shown(arg) for arg in args]
            if name == "open":
                shown[0] = NEW_FILE
            self._world.record("os." + name, *shown, **kwargs)
            if name in self.failures:
                raise self.failures[name]
            if name == "close":
                self._descriptors.discard(args[0])
            result = real(*args, **kwargs)
            if name == "open":
                self.new_file = args[0]
                self._descriptors.add(result)
            for descriptor in self._descriptors:
                self.modes.append(stat.S_IMODE(os.fstat(descriptor).st_mode))
            return result

        return call

    def _shown(self, value):
        if isinstance(value, str) and value == self.new_file:
            return NEW_FILE
        if type(value) is int and value in self._descriptors:
            return DESCRIPTOR
        return value
