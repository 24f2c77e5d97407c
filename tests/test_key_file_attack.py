"""Another user on the same machine tries to read the private key.

Run as root, the test makes (if missing) an unprivileged account and starts
a watcher process under it.  While the owner makes fresh runs against moto
in a shared folder (mode 1777) and in one of its own (mode 0755), under the
usual umask 022, the watcher spins on opening the key file's name and every
entry it finds in the folder, and keeps each descriptor it gets.  Before
each run it also holds a descriptor on whatever has the key file's name (an
old 0644 file, or in the shared folder a symbolic link it planted to a file
of its own), which is the descriptor an attacker reads through later.

After each run the watcher reads everything it holds: no key byte, and
none of its descriptors is on the finished key file.  The test proves only
that the watcher never wins; how often it was scheduled during a run does
not matter, so a loaded machine cannot make it fail.
"""

from __future__ import annotations

import contextlib
import fcntl
import io
import json
import os
import pwd
import select
import shutil
import stat
import subprocess
import sys
import tempfile

import pytest

import skyrig
from support import DEFAULT_SETTINGS, KEY_FILE, umask

pytestmark = pytest.mark.skipif(
    not hasattr(os, "geteuid") or os.geteuid() != 0, reason="needs root to run a second user"
)

WATCHER_USER = "skyrig-watch"
KEY_NAME = DEFAULT_SETTINGS["KEY_NAME"]
RUNS = 8  # per folder
MARK = b"PRIVATE KEY"
OLD = b"an old file that held no key\n"
BAIT = b"the watcher's own file\n"
# Bound on any one wait for the watcher; only a hung watcher reaches it.
REPLY_TIMEOUT = 120

WATCHER = r"""
import json, os, select, sys

folder, name, bait = sys.argv[1:4]
key_path = os.path.join(folder, name)
mark = sys.argv[4].encode()
held = {}  # inode -> descriptor


def keep(path):
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    except OSError:
        return None
    inode = os.fstat(fd).st_ino
    if inode in held:
        os.close(fd)
    else:
        held[inode] = fd
    return inode


def sweep():
    keep(key_path)
    try:
        entries = os.listdir(folder)
    except OSError:
        return
    for entry in entries:
        keep(os.path.join(folder, entry))


def read_all(fd):
    os.lseek(fd, 0, os.SEEK_SET)
    chunks = []
    while True:
        try:
            chunk = os.read(fd, 1 << 16)
        except OSError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


def reply(**values):
    os.write(1, (json.dumps(values) + "\n").encode())


try:
    os.listdir(folder)
except OSError as error:
    reply(ready=False, error=str(error))
    sys.exit(0)
reply(ready=True)
pending = b""
sweeps = 0
while True:
    sweep()
    sweeps += 1
    if not select.select([0], [], [], 0)[0]:
        continue
    data = os.read(0, 4096)
    if not data:
        break
    pending += data
    while b"\n" in pending:
        line, pending = pending.split(b"\n", 1)
        command = line.decode()
        if command == "plant":
            with open(bait, "wb") as file:
                file.write(sys.argv[5].encode())
            os.symlink(bait, key_path)
            reply(planted=True)
        elif command == "arm":
            reply(armed=keep(key_path))
        elif command == "report":
            sweep()
            found = {str(inode): mark in read_all(fd) for inode, fd in held.items()}
            for fd in held.values():
                os.close(fd)
            held.clear()
            reply(held=found, sweeps=sweeps)
            sweeps = 0
        elif command.startswith("swap "):
            target = command[len("swap "):]
            os.rename(target, target + ".taken")
            with open(target, "w") as file:
                file.write("the watcher's own key file\n")
            reply(swapped=True)
"""


def watcher_account():
    try:
        return pwd.getpwnam(WATCHER_USER)
    except KeyError:
        pass
    useradd = shutil.which("useradd")
    if useradd is None:
        pytest.skip("no useradd to make a second user")
    # Test processes side by side (other workers, other interpreters' runs)
    # take turns, holding a lock on the folder of the user database (useradd
    # replaces the files themselves): whoever comes second finds the user
    # made, rather than a useradd that fails on the other's lock.
    folder = os.open("/etc", os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(folder, fcntl.LOCK_EX)
        try:
            return pwd.getpwnam(WATCHER_USER)
        except KeyError:
            pass
        made = subprocess.run(
            [useradd, "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
             WATCHER_USER],
            capture_output=True,
            text=True,
        )
    finally:
        os.close(folder)
    try:
        return pwd.getpwnam(WATCHER_USER)
    except KeyError:
        pytest.skip("useradd failed: " + made.stderr.strip())


def as_user(account):
    """Popen arguments for a process of the second user alone: no group of
    root's, and nothing of this process's environment."""
    return {
        "user": account.pw_uid,
        "group": account.pw_gid,
        "extra_groups": [],
        "cwd": "/",
        "env": {"PATH": "/usr/bin:/bin"},
    }


def watcher_python(account):
    """An interpreter the second user may run: this one, unless it lives
    where only root can reach, else the system's."""
    candidates = [sys.executable, "/usr/local/bin/python3", "/usr/bin/python3", "/bin/python3"]
    for candidate in candidates:
        if not os.path.exists(candidate):
            continue
        try:
            probe = subprocess.run([candidate, "-I", "-c", "pass"], capture_output=True, **as_user(account))
        except OSError:
            continue
        if probe.returncode == 0:
            return candidate
    pytest.skip("no interpreter the second user may run")


class Watcher:
    def __init__(self, account, folder):
        self.bait = os.path.join(folder, "bait-of-the-watcher")
        self.process = subprocess.Popen(
            [watcher_python(account), "-I", "-c", WATCHER, folder, KEY_FILE, self.bait, MARK.decode(), BAIT.decode()],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            **as_user(account),
        )

    def receive(self):
        readable, _, _ = select.select([self.process.stdout], [], [], REPLY_TIMEOUT)
        assert readable, "the watcher stopped answering"
        line = self.process.stdout.readline()
        assert line, "the watcher ended"
        return json.loads(line)

    def ask(self, command):
        self.process.stdin.write(command.encode() + b"\n")
        self.process.stdin.flush()
        return self.receive()

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(REPLY_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()


@pytest.fixture
def default_umask():
    with umask(0o022):
        yield


@pytest.fixture
def account():
    return watcher_account()


def owner_only_credentials():
    """A credentials file of dummy keys in the current folder, readable by
    its owner alone, and an EC2 client of the mock."""
    import boto3

    with open("rootkey.csv", "w") as file:
        file.write("AWSAccessKeyId=testing\nAWSSecretKey=testing\n")
    os.chmod("rootkey.csv", 0o600)
    return boto3.client("ec2", region_name="eu-central-1")


def fresh_run(ec2):
    """One run that creates the key pair anew."""
    with contextlib.suppress(Exception):
        ec2.delete_key_pair(KeyName=KEY_NAME)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        skyrig.main()
    assert "=> Skipped" not in out.getvalue().split("* Creating security group")[0]


@pytest.mark.parametrize("mode", [0o1777, 0o755], ids=["shared-1777", "own-0755"])
def test_another_user_never_reads_the_key(ec2_mock, account, default_umask, monkeypatch, mode):
    folder = tempfile.mkdtemp(prefix="skyrig-attack-")
    try:
        os.chmod(folder, mode)
        monkeypatch.chdir(folder)
        ec2 = owner_only_credentials()
        watcher = Watcher(account, folder)
        try:
            hello = watcher.receive()
            if not hello["ready"]:
                pytest.skip("the second user cannot reach %s: %s" % (folder, hello["error"]))
            for run in range(RUNS):
                planting = mode == 0o1777 and run % 2 == 1
                # Now and then the name holds the key of the run before,
                # which must be kept, and stay as unreadable as it was.
                check_one_run(watcher, ec2, planting, keep_previous=run % 4 == 2)
        finally:
            watcher.stop()
    finally:
        shutil.rmtree(folder)


def kept_names():
    return {name for name in os.listdir() if name.startswith(KEY_FILE + ".~")}


def check_one_run(watcher, ec2, planting, keep_previous=False):
    previous = None
    if keep_previous:
        with open(KEY_FILE, "rb") as file:
            previous = (os.fstat(file.fileno()).st_ino, file.read())
    elif planting:
        # In the shared folder the attacker owns the entry at the key file's
        # name: a symbolic link to a file of its own.
        os.unlink(KEY_FILE)
        with contextlib.suppress(FileNotFoundError):
            os.unlink(watcher.bait)
        assert watcher.ask("plant") == {"planted": True}
    else:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(KEY_FILE)
        with open(KEY_FILE, "wb") as file:
            file.write(OLD)
        os.chmod(KEY_FILE, 0o644)
    armed = watcher.ask("arm")["armed"]
    assert (armed is None) == keep_previous, "the watcher could open the entry at the key file's name"
    kept_before = kept_names()

    fresh_run(ec2)

    final = os.lstat(KEY_FILE)
    assert stat.S_ISREG(final.st_mode)
    assert stat.S_IMODE(final.st_mode) == 0o600
    assert final.st_uid == 0 and final.st_nlink == 1
    with open(KEY_FILE, "rb") as file:
        assert MARK in file.read()
    report = watcher.ask("report")
    held = report["held"]
    assert keep_previous or str(armed) in held
    assert not any(held.values()), "the watcher read key bytes"
    assert str(final.st_ino) not in held, "the watcher opened the finished key file"
    (kept,) = kept_names() - kept_before
    if previous is not None:
        with open(kept, "rb") as file:
            assert (os.fstat(file.fileno()).st_ino, file.read()) == previous
        assert str(previous[0]) not in held, "the watcher opened the kept key file"
    if planting:
        with open(watcher.bait, "rb") as file:
            assert file.read() == BAIT
        assert os.readlink(kept) == watcher.bait
    expected = {"rootkey.csv", KEY_FILE} | ({os.path.basename(watcher.bait)} if planting else set())
    assert set(os.listdir()) - kept_names() <= expected | {os.path.basename(watcher.bait)}
    assert expected <= set(os.listdir())


class SwapAtTheRename:
    """Stands in for skyrig.os: just before the rename, the folder is opened
    to every user, and the other user renames the new file away and puts a
    file of its own in its place."""

    def __init__(self, watcher, folder):
        self.watcher = watcher
        self.folder = folder

    def __getattr__(self, name):
        real = getattr(os, name)
        if name != "replace":
            return real

        def replace(source, target):
            os.chmod(self.folder, 0o777)
            assert self.watcher.ask("swap " + os.path.join(self.folder, source)) == {"swapped": True}
            return real(source, target)

        return replace


def test_a_folder_others_may_write_is_refused_and_a_late_swap_fails(ec2_mock, account, default_umask, monkeypatch):
    folder = tempfile.mkdtemp(prefix="skyrig-attack-")
    try:
        monkeypatch.chdir(folder)
        ec2 = owner_only_credentials()
        watcher = Watcher(account, folder)
        try:
            os.chmod(folder, 0o777)
            hello = watcher.receive()
            if not hello["ready"]:
                pytest.skip("the second user cannot reach %s: %s" % (folder, hello["error"]))
            with pytest.raises(PermissionError, match="sticky bit"):
                fresh_run(ec2)
            assert sorted(os.listdir()) == ["rootkey.csv"]
            assert ec2.describe_key_pairs()["KeyPairs"] == []

            os.chmod(folder, 0o755)
            monkeypatch.setattr(skyrig, "os", SwapAtTheRename(watcher, folder))
            with pytest.raises(PermissionError, match="another user swapped it"):
                fresh_run(ec2)
            assert ec2.describe_key_pairs()["KeyPairs"] == []
            with open(KEY_FILE, "rb") as file:
                assert MARK not in file.read()
            assert not any(watcher.ask("report")["held"].values()), "the watcher read key bytes"
        finally:
            watcher.stop()
    finally:
        shutil.rmtree(folder)
