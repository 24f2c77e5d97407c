"""Several threads running the module at once against moto's server, while
another thread rebinds settings: no crash, and every call either returns
what it should or raises an ordinary exception that carries the module's
traceback entry."""

from __future__ import annotations

import contextlib
import io
import os
import stat
import sys
import threading
import uuid

import pytest

import skyrig
from expected_lines import module_entry_names

WORKERS = 3
ROUNDS = 2
PAIRS = {
    "rootkey.csv": ("AKIDFIRSTEXAMPLE", "firstSecretKeyValue"),
    "other.csv": ("AKIDSECONDEXAMPLE", "secondSecretKeyValue"),
}


@pytest.fixture
def emulator(moto_server, workdir, monkeypatch):
    monkeypatch.setenv("AWS_ENDPOINT_URL_EC2", moto_server)
    for name, (key_id, secret) in PAIRS.items():
        (workdir / name).write_text("AWSAccessKeyId=%s\nAWSSecretKey=%s\n" % (key_id, secret))
    return workdir


@pytest.fixture
def busy_switching():
    """Switch threads far more often than the interpreter's default."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)
    yield
    sys.setswitchinterval(interval)


def test_concurrent_runs_while_settings_change(emulator, busy_switching):
    run = uuid.uuid4().hex[:10]
    values = {
        "KEY_NAME": ["threads_key_a_" + run, "threads_key_b_" + run],
        "INSTANCE_TAG": ["threads_instance_a_" + run, "threads_instance_b_" + run],
        "SECURITY_GROUP_NAME": ["threads_sg_a_" + run, "threads_sg_b_" + run],
        "CREDENTIALS_FILE_PATH": list(PAIRS),
    }
    for name, choices in values.items():
        setattr(skyrig, name, choices[0])

    outcomes = []  # (call, result or exception), appended from every thread
    done = threading.Event()
    start = threading.Barrier(WORKERS + 1)

    def worker():
        start.wait()
        for _ in range(ROUNDS):
            try:
                record = skyrig.read_credentials_file()
            except BaseException as error:  # noqa: B902 - anything at all is noted
                outcomes.append(("read", error))
                continue
            outcomes.append(("read", record))
            try:
                outcomes.append(("create", skyrig.create_instance(record)))
            except BaseException as error:  # noqa: B902
                outcomes.append(("create", error))

    def rebinder():
        start.wait()
        turn = 0
        while not done.is_set():
            turn += 1
            for name, choices in values.items():
                setattr(skyrig, name, choices[turn % 2])
            done.wait(0.001)

    threads = [threading.Thread(target=worker, daemon=True) for _ in range(WORKERS)]
    changer = threading.Thread(target=rebinder, daemon=True)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        for thread in threads + [changer]:
            thread.start()
        for thread in threads:
            thread.join(timeout=180)
        done.set()
        changer.join(timeout=10)
    assert not any(thread.is_alive() for thread in threads + [changer])

    assert len([call for call, _ in outcomes if call == "read"]) == WORKERS * ROUNDS
    returned = 0
    for call, outcome in outcomes:
        if isinstance(outcome, BaseException):
            assert isinstance(outcome, Exception), repr(outcome)
            expected = "skyrig.read_credentials_file" if call == "read" else "skyrig.create_instance"
            assert expected in module_entry_names(outcome), repr(outcome)
        elif call == "read":
            # Each record comes whole from one of the files.
            assert type(outcome) is skyrig.Credentials
            assert (outcome.aws_access_key_id, outcome.aws_secret_access_key) in PAIRS.values()
        else:
            returned += 1
            assert outcome.state["Name"] == "running"
            tags = {tag["Key"]: tag["Value"] for tag in outcome.tags or []}
            assert tags.get("Name") in values["INSTANCE_TAG"]
    assert returned > 0

    for name in values["KEY_NAME"]:
        path = emulator / (name + ".pem")
        if path.exists():
            assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
            assert path.read_text().startswith("-----BEGIN")

    # Still sound afterwards: one run on this thread alone.
    for name, choices in values.items():
        setattr(skyrig, name, choices[0])
    with contextlib.redirect_stdout(io.StringIO()):
        instance = skyrig.create_instance(skyrig.read_credentials_file())
    assert instance.state["Name"] == "running"
