"""Real network faults on loopback, with the real boto3 and botocore.

moto's server is stopped in the middle of a run, the endpoint is a closed
port, or requests go to a listener that never answers.  botocore's retries
are bounded through its environment (AWS_MAX_ATTEMPTS, AWS_RETRY_MODE); it
has no environment setting for connect and read time-outs, so the session's
resource() gets a Config with them.  Each run must end in botocore's own
error from the one attempt allowed, with no request sent twice, and the
private key file must be either complete and 0600 or absent.
"""

from __future__ import annotations

import contextlib
import io
import os
import socket
import stat
import uuid

import boto3
import botocore.handlers
import pytest
from botocore.config import Config
from botocore.exceptions import BotoCoreError, EndpointConnectionError, ReadTimeoutError

import skyrig
from expected_lines import GROUP, KEY_PAIR, LAUNCHING, READER, SSH_RULE, TCP_RULE
from support import free_port, main_error, started_moto_server

ONE_ATTEMPT = {"total_max_attempts": 1, "mode": "standard"}
TIMEOUTS = Config(connect_timeout=1, read_timeout=1, retries=ONE_ATTEMPT)
# moto builds its EC2 backend lazily and may take longer than a second
# over a request; the faults here are not about a slow emulator.
MOTO_TIMEOUTS = Config(connect_timeout=1, read_timeout=10, retries=ONE_ATTEMPT)


class HookedBoto3:
    """skyrig.boto3 for these tests: the real package, whose sessions get
    the event hooks given and make resources with `config`."""

    def __init__(self, config, hooks):
        self._config = config
        self._hooks = hooks

    def Session(self, **keys):
        session = boto3.Session(**keys)
        for event, handler in self._hooks:
            session.events.register(event, handler)
        return HookedSession(session, self._config)


class HookedSession:
    def __init__(self, session, config):
        self._session = session
        self._config = config

    def resource(self, *args, **kwargs):
        return self._session.resource(*args, config=self._config, **kwargs)


@pytest.fixture
def bounded(rootkey, monkeypatch):
    """Bounded retries, and a way to point the run at an endpoint; pointing
    gives the Attempts the run's sessions record.

    moto's servers in one process share one account, so every test names
    its resources afresh."""
    run = uuid.uuid4().hex[:12]
    monkeypatch.setattr(skyrig, "KEY_NAME", "faults_key_" + run)
    monkeypatch.setattr(skyrig, "SECURITY_GROUP_NAME", "faults_sg_" + run)
    monkeypatch.setattr(skyrig, "INSTANCE_TAG", "faults_instance_" + run)
    monkeypatch.setenv("AWS_MAX_ATTEMPTS", "1")
    monkeypatch.setenv("AWS_RETRY_MODE", "standard")

    def point_at(url, config=TIMEOUTS, hooks=()):
        attempts = Attempts()
        monkeypatch.setenv("AWS_ENDPOINT_URL_EC2", url)
        monkeypatch.setattr(skyrig, "boto3", HookedBoto3(config, [*hooks, (Attempts.EVENT, attempts)]))
        return attempts

    return point_at


class Attempts:
    """Notes each attempt botocore makes at a request, as it ends:
    (operation, botocore's number of the attempt, the exception it ended in
    or None)."""

    EVENT = "response-received.ec2"

    def __init__(self):
        self.made = []

    def __call__(self, event_name, context, exception=None, **kwargs):
        self.made.append((event_name.rsplit(".", 1)[1], context["retries"]["attempt"], exception))

    def check_one_attempt(self, operation, error):
        """The run's error is what the one attempt at `operation` ended in,
        the last attempt of the run; no other attempt failed, and no request
        had a second attempt."""
        assert self.made, "no request was sent"
        assert self.made[-1] == (operation, 1, error), self.made[-1]
        assert [made for made in self.made if made[2] is not None] == [self.made[-1]]
        assert {number for _, number, _ in self.made} == {1}


def warm_up(url):
    client = boto3.client("ec2", region_name="eu-central-1", endpoint_url=url)
    client.describe_key_pairs()
    client.close()


@contextlib.contextmanager
def own_moto_server():
    """A moto server of this test's own (it gets stopped), warmed up."""
    with started_moto_server() as (server, url):
        warm_up(url)
        yield server, url


@contextlib.contextmanager
def silent_listener():
    """A listener whose connections the kernel accepts and no one answers."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        yield "http://127.0.0.1:%d" % listener.getsockname()[1]


def run_main():
    """main()'s error, if any, and the lines it printed."""
    out = io.StringIO()
    error = main_error(out)
    return error, out.getvalue().splitlines()


def check_key_file(key_material):
    """The private key file is complete and 0600, or absent."""
    key_file = skyrig.KEY_NAME + ".pem"
    if not os.path.exists(key_file):
        return None
    assert stat.S_IMODE(os.stat(key_file).st_mode) == 0o600
    with open(key_file) as handle:
        assert handle.read() == key_material
    return key_file


class KeyMaterial:
    """Catches the key material of the CreateKeyPair response."""

    value = None

    def __call__(self, parsed=None, **kwargs):
        if parsed and "KeyMaterial" in parsed:
            self.value = parsed["KeyMaterial"]


class Once:
    """A hook that acts on its first event only."""

    def __init__(self, action):
        self._action = action
        self._done = False

    def __call__(self, **kwargs):
        if not self._done:
            self._done = True
            self._action(**kwargs)


# When the fault starts -> the last line printed, whether the key file is
# there, the request that meets the fault.
MID_RUN = [
    pytest.param("before-send.ec2.CreateKeyPair", KEY_PAIR, False, "CreateKeyPair", id="during-key-pair"),
    pytest.param("after-call.ec2.CreateKeyPair", GROUP, True, "CreateSecurityGroup", id="after-key-pair"),
    pytest.param("after-call.ec2.CreateSecurityGroup", SSH_RULE, True, "DescribeSecurityGroups", id="after-group"),
    pytest.param(
        "after-call.ec2.AuthorizeSecurityGroupIngress", TCP_RULE, True, "DescribeSecurityGroups", id="after-ssh-rule"
    ),
    pytest.param("after-call.ec2.DescribeInstances", LAUNCHING, True, "RunInstances", id="after-look-up"),
    pytest.param("after-call.ec2.RunInstances", "=> OK", True, "CreateTags", id="after-launch"),
]


@pytest.mark.parametrize("event, last_line, key_saved, failing", MID_RUN)
def test_emulator_stopped_mid_run(bounded, event, last_line, key_saved, failing):
    material = KeyMaterial()
    with own_moto_server() as (server, url):
        attempts = bounded(
            url,
            MOTO_TIMEOUTS,
            [
                ("after-call.ec2.CreateKeyPair", material),
                (event, Once(lambda **kwargs: server.stop())),
            ],
        )
        error, lines = run_main()

    assert isinstance(error, EndpointConnectionError), repr(error)
    attempts.check_one_attempt(failing, error)
    assert lines[-1] == last_line
    assert "=> Skipped" not in lines
    assert (check_key_file(material.value) is not None) == key_saved


def test_emulator_falls_silent_after_the_key_pair(bounded, moto_server):
    """From the key pair on, requests go to a listener that never answers.
    One read time-out is waited out, long enough that moto's own answers
    before the fault come in time also on a busy machine."""
    material = KeyMaterial()
    warm_up(moto_server)
    redirecting = []

    def redirect(request=None, **kwargs):
        if redirecting:
            request.url = silent + "/"

    with silent_listener() as silent:
        attempts = bounded(
            moto_server,
            MOTO_TIMEOUTS.merge(Config(read_timeout=3)),
            [
                ("after-call.ec2.CreateKeyPair", material),
                ("after-call.ec2.CreateKeyPair", lambda **kwargs: redirecting.append(True)),
                ("before-send.ec2", redirect),
            ],
        )
        error, lines = run_main()

    assert isinstance(error, ReadTimeoutError), repr(error)
    attempts.check_one_attempt("CreateSecurityGroup", error)
    assert lines[-1] == GROUP
    assert check_key_file(material.value) is not None


def test_closed_port(bounded):
    attempts = bounded("http://127.0.0.1:%d" % free_port())
    error, lines = run_main()
    assert isinstance(error, EndpointConnectionError), repr(error)
    attempts.check_one_attempt("CreateKeyPair", error)
    assert lines[-1] == KEY_PAIR
    assert check_key_file(None) is None


def test_listener_that_never_answers(bounded):
    with silent_listener() as url:
        attempts = bounded(url)
        error, lines = run_main()
    assert isinstance(error, ReadTimeoutError), repr(error)
    attempts.check_one_attempt("CreateKeyPair", error)
    assert isinstance(error, BotoCoreError)
    assert lines[-1] == KEY_PAIR
    assert check_key_file(None) is None


def test_retries_bounded_by_environment_alone(rootkey, monkeypatch):
    """Without a Config: AWS_MAX_ATTEMPTS=1 alone makes a closed port fail
    at its first attempt with the plain boto3 module in place.  The
    attempts are noted through the handlers botocore gives every session."""
    attempts = Attempts()
    monkeypatch.setattr(
        botocore.handlers, "BUILTIN_HANDLERS", [*botocore.handlers.BUILTIN_HANDLERS, (Attempts.EVENT, attempts)]
    )
    monkeypatch.setenv("AWS_MAX_ATTEMPTS", "1")
    monkeypatch.setenv("AWS_RETRY_MODE", "standard")
    monkeypatch.setenv("AWS_ENDPOINT_URL_EC2", "http://127.0.0.1:%d" % free_port())
    error, lines = run_main()
    assert isinstance(error, EndpointConnectionError), repr(error)
    attempts.check_one_attempt("CreateKeyPair", error)
    assert lines == READER + [KEY_PAIR]
