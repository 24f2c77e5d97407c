"""The private key file, against the recording fake of boto3: whatever has
the key file's name before the run, whatever the umask, and whichever
file-system call fails, the key goes only into a new owner-only file that
the run made itself and that is renamed into place whole, and whatever had
the name stays reachable, the same entry, under a numbered name; a failure
removes what the run made, deletes the new key pair and goes on as the very
same exception.
"""

from __future__ import annotations

import errno
import os
import stat
import subprocess
import sys

import pytest

import skyrig
from subprocess_helpers import run_python
from fake_boto3 import client_error
from support import KEY_FILE, NEW_FILE_FLAGS, RecordingOs, main_error
from support import umask as umask_set_to

OLD = b"an old key file\n" * 20


def state(path):
    """What a name holds, without following a symbolic link at it."""
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        return None
    if stat.S_ISLNK(info.st_mode):
        return ("link", os.readlink(path))
    if stat.S_ISDIR(info.st_mode):
        return ("dir", sorted(os.listdir(path)))
    with open(path, "rb") as file:
        return ("file", stat.S_IMODE(info.st_mode), info.st_ino, info.st_nlink, file.read())


def check_saved(world):
    """The key file is a new regular file: the whole key, exactly 0600."""
    info = os.lstat(KEY_FILE)
    assert stat.S_ISREG(info.st_mode)
    assert stat.S_IMODE(info.st_mode) == 0o600
    assert info.st_nlink == 1
    with open(KEY_FILE) as file:
        assert file.read() == world.key_material
    assert "key_pair.delete" not in world.operations()


def check_undone(world, error, listing_before):
    assert error is not None
    assert world.operations()[-1] == "key_pair.delete"
    assert sorted(os.listdir()) == listing_before, "something was left behind"


class KeyFileOs(RecordingOs):
    """Records the key file's calls as RecordingOs does, and keeps the new
    file's mode as it was right after the exclusive open in
    ``created_modes``.  ``fault`` makes the call named ``fault_at`` raise it,
    before the real call is made or, with ``fault_after``, after it."""

    def __init__(self, fault_at=None, fault=None, fault_after=False, plant=None):
        super().__init__()
        self.created_modes = []
        self.fault_at = fault_at
        self.fault = fault
        self.fault_after = fault_after
        self.plant = plant  # plant(name) runs before each open, while it returns True

    def before(self, name, args):
        if name == "open" and self.plant is not None and not self.plant(args[0]):
            self.plant = None
        if name == self.fault_at and not self.fault_after:
            raise self.fault

    def after(self, name, result):
        if name == "open":
            self.created_modes.append(stat.S_IMODE(os.fstat(result).st_mode))
        if name == self.fault_at:
            raise self.fault

    def names(self, call):
        return [args[0] for name, args in self.calls if name == call]


@pytest.fixture
def home(rootkey, world):
    return rootkey.parent


# --- names planted at the key file's name --------------------------------------


def plant_own_file(home):
    (home / KEY_FILE).write_bytes(OLD)
    os.chmod(KEY_FILE, 0o644)
    return []


def plant_link_to_own_file(home):
    (home / "precious.txt").write_bytes(OLD)
    os.symlink(home / "precious.txt", KEY_FILE)
    return ["precious.txt"]


def plant_dangling_link(home):
    os.symlink(home / "nowhere", KEY_FILE)
    return []


def plant_hard_link(home):
    (home / "other.txt").write_bytes(OLD)
    os.link(home / "other.txt", KEY_FILE)
    return ["other.txt"]


def plant_read_only_file(home):
    (home / KEY_FILE).write_bytes(OLD)
    os.chmod(KEY_FILE, 0o444)
    return []


PLANTED = {
    "the user's own file": plant_own_file,
    "symlink to the user's own file": plant_link_to_own_file,
    "dangling symlink": plant_dangling_link,
    "hard link to another file": plant_hard_link,
    "read-only file": plant_read_only_file,
}


def identity(path):
    info = os.lstat(path)
    return info.st_dev, info.st_ino


@pytest.mark.parametrize("plant", PLANTED.values(), ids=list(PLANTED))
def test_entry_at_the_name_is_kept_under_a_numbered_name(home, world, capsys, plant):
    others = plant(home)
    before = {name: state(name) for name in [KEY_FILE, *others]}
    kept_identity = identity(KEY_FILE)

    assert main_error() is None

    check_saved(world)
    # The very same entry, never written through nor followed: a link is
    # kept as the link it was, and the file behind it is untouched.
    kept = KEY_FILE + ".~1~"
    assert identity(kept) == kept_identity
    assert {name: state(name) for name in [kept, *others]} == {kept: before[KEY_FILE], **{name: before[name] for name in others}}
    assert not os.path.lexists(home / "nowhere")
    assert sorted(os.listdir()) == sorted(["rootkey.csv", KEY_FILE, kept, *others])
    assert capsys.readouterr().err == "skyrig: the earlier %s was kept as %s\n" % (KEY_FILE, kept)


def test_no_entry_at_the_name_keeps_nothing(home, world, capsys):
    assert main_error() is None

    check_saved(world)
    assert sorted(os.listdir()) == sorted(["rootkey.csv", KEY_FILE])
    assert capsys.readouterr().err == ""


def test_taken_numbered_names_are_passed_over(home, world, monkeypatch, capsys):
    (home / KEY_FILE).write_bytes(OLD)
    kept_identity = identity(KEY_FILE)
    (home / "mine.txt").write_bytes(b"mine")
    (home / (KEY_FILE + ".~1~")).write_bytes(b"an earlier kept key")
    os.symlink(home / "mine.txt", KEY_FILE + ".~2~")
    os.mkdir(KEY_FILE + ".~3~")
    taken = {name: state(name) for name in os.listdir() if ".~" in name}

    class PlantingOs(KeyFileOs):
        # Takes ~4~ just before the first link is made.
        def before(self, name, args):
            if name == "link" and not os.path.lexists(KEY_FILE + ".~4~"):
                os.symlink("planted meanwhile", KEY_FILE + ".~4~")

    stand_in = PlantingOs()
    monkeypatch.setattr(skyrig, "os", stand_in)

    assert main_error() is None

    check_saved(world)
    assert identity(KEY_FILE + ".~5~") == kept_identity
    assert {name: state(name) for name in taken} == taken
    assert state(KEY_FILE + ".~4~") == ("link", "planted meanwhile")
    assert [args for name, args in stand_in.calls if name == "link"] == [
        (KEY_FILE, KEY_FILE + ".~%d~" % number) for number in range(1, 6)
    ]
    assert capsys.readouterr().err.endswith("was kept as %s.~5~\n" % KEY_FILE)


@pytest.mark.parametrize("refusal", [errno.EPERM, errno.EMLINK], ids=errno.errorcode.get)
@pytest.mark.parametrize("plant", [plant_own_file, plant_link_to_own_file], ids=["file", "symlink"])
def test_a_file_system_refusing_links_fails_the_save(home, world, monkeypatch, refusal, plant):
    plant(home)
    old_state = state(KEY_FILE)
    old_identity = identity(KEY_FILE)
    listing = sorted(os.listdir())
    fault = OSError(refusal, os.strerror(refusal))
    monkeypatch.setattr(skyrig, "os", KeyFileOs(fault_at="link", fault=fault))

    error = main_error()

    assert error is fault
    check_undone(world, error, listing)
    assert state(KEY_FILE) == old_state
    assert identity(KEY_FILE) == old_identity


@pytest.mark.parametrize("contents", [[], ["inside.txt"]], ids=["empty", "not empty"])
def test_directory_at_the_name_is_an_error(home, world, contents):
    os.mkdir(KEY_FILE)
    for name in contents:
        (home / KEY_FILE / name).write_bytes(OLD)
    listing = sorted(os.listdir())

    error = main_error()

    assert type(error) is IsADirectoryError
    check_undone(world, error, listing)
    assert state(KEY_FILE) == ("dir", contents)


HOLDER = """
import os, sys
fd = os.open(sys.argv[1], os.O_RDWR)
print("holding", flush=True)
sys.stdin.readline()
os.lseek(fd, 0, os.SEEK_SET)
content = b""
while True:
    chunk = os.read(fd, 65536)
    if not chunk:
        break
    content += chunk
os.write(fd, b"written later through the old descriptor")
sys.stdout.write(content.hex())
"""


def test_descriptor_held_on_an_old_file_never_sees_the_key(home, world):
    (home / KEY_FILE).write_bytes(OLD)
    os.chmod(KEY_FILE, 0o644)
    holder = subprocess.Popen(
        [sys.executable, "-c", HOLDER, KEY_FILE], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
    )
    try:
        assert holder.stdout.readline() == "holding\n"
        error = main_error()
        seen, _ = holder.communicate("go\n", timeout=60)
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.wait()
    assert error is None
    assert bytes.fromhex(seen) == OLD
    # Nor does a write through it reach the key file.
    check_saved(world)


@pytest.mark.parametrize("umask", [0o000, 0o022, 0o077, 0o277, 0o777], ids=lambda m: "umask-%03o" % m)
def test_mode_is_exactly_0600_whatever_the_umask(home, world, monkeypatch, umask):
    stand_in = KeyFileOs()
    monkeypatch.setattr(skyrig, "os", stand_in)
    with umask_set_to(umask):
        error = main_error()
    assert error is None
    check_saved(world)
    # Never readable by group or others, from the first instant.
    (created,) = stand_in.created_modes
    assert created & 0o077 == 0


# --- the calls, and where the new file goes -------------------------------------


@pytest.mark.parametrize("key_name", ["keys/sub/norv_tuto_key", "{home}/abs/norv_tuto_key"], ids=["relative", "absolute"])
def test_new_file_is_made_exclusively_in_the_folder_of_the_key_file(home, world, monkeypatch, key_name):
    key_name = key_name.format(home=home)
    os.makedirs(os.path.dirname(key_name))
    monkeypatch.setattr(skyrig, "KEY_NAME", key_name)
    stand_in = KeyFileOs()
    monkeypatch.setattr(skyrig, "os", stand_in)

    assert main_error() is None

    path = key_name + ".pem"
    ((new_file, flags, mode),) = [args for name, args in stand_in.calls if name == "open"]
    assert os.path.dirname(new_file) == os.path.dirname(path)
    assert flags == NEW_FILE_FLAGS and mode == 0o600
    descriptor = [args for name, args in stand_in.calls if name == "fchmod"][0][0]
    assert stand_in.calls[0] == ("stat", (os.path.dirname(path) + "/",))
    assert stand_in.calls[2:] == [
        ("fchmod", (descriptor, 0o600)),
        ("fsync", (descriptor,)),
        ("fstat", (descriptor,)),
        ("close", (descriptor,)),
        ("lstat", (path,)),
        ("replace", (new_file, path)),
        ("lstat", (path,)),
    ]
    assert sorted(os.listdir(os.path.dirname(path))) == ["norv_tuto_key.pem"]
    with open(path) as file:
        assert file.read() == world.key_material


def planter(kind, home, times):
    """Plants an entry of `kind` at each name the run is about to create."""
    planted = []
    (home / "mine.txt").write_bytes(OLD)

    def plant(name):
        if len(planted) == times:
            return False
        if kind == "file":
            with open(name, "wb") as file:
                file.write(OLD)
        elif kind == "symlink to the user's own file":
            os.symlink(home / "mine.txt", name)
        elif kind == "dangling symlink":
            os.symlink(home / "nowhere", name)
        else:
            os.mkdir(name)
        planted.append(name)
        return True

    return plant, planted


PLANTED_KINDS = ["file", "symlink to the user's own file", "dangling symlink", "directory"]


@pytest.mark.parametrize("kind", PLANTED_KINDS)
def test_taken_new_file_names_are_passed_over(home, world, monkeypatch, kind):
    plant, planted = planter(kind, home, times=3)
    stand_in = KeyFileOs(plant=plant)
    monkeypatch.setattr(skyrig, "os", stand_in)

    assert main_error() is None

    check_saved(world)
    tried = stand_in.names("open")
    assert len(tried) == 4 and len(set(tried)) == 4
    # The planted entries are left exactly as they were; the run's own file
    # is the one now at the key file's name.
    assert planted == tried[:3]
    expected = {
        "file": ("file", OLD),
        "symlink to the user's own file": ("link", str(home / "mine.txt")),
        "dangling symlink": ("link", str(home / "nowhere")),
        "directory": ("dir", []),
    }[kind]
    assert all((state(name)[0], state(name)[-1]) == expected for name in planted)
    assert (home / "mine.txt").read_bytes() == OLD
    assert not os.path.lexists(home / "nowhere")
    assert stand_in.names("replace") == [tried[3]]
    assert sorted(os.listdir()) == sorted(["rootkey.csv", "mine.txt", KEY_FILE, *planted])


def test_a_folder_whose_every_new_name_is_taken_fails_the_run(home, world, monkeypatch):
    plant, planted = planter("symlink to the user's own file", home, times=10**6)
    stand_in = KeyFileOs(plant=plant)
    monkeypatch.setattr(skyrig, "os", stand_in)
    (home / KEY_FILE).write_bytes(OLD)
    listing = sorted(os.listdir())

    error = main_error()

    assert type(error) is FileExistsError
    assert len(set(planted)) == len(planted) > 1
    # Only the planted entries are new, and they are untouched.
    check_undone(world, error, sorted(listing + [os.path.basename(name) for name in planted]))
    assert all(state(name) == ("link", str(home / "mine.txt")) for name in planted)
    assert stand_in.names("fchmod") == []
    assert state(KEY_FILE)[4] == OLD
    assert (home / "mine.txt").read_bytes() == OLD


# --- a fault at each call -------------------------------------------------------

FAULT_KINDS = {
    "os-error": lambda: OSError(5, "Input/output error"),
    "keyboard-interrupt": KeyboardInterrupt,
}

OS_FAULTS = [
    ("stat", False),
    ("open", False),
    ("fchmod", False),
    ("fsync", False),
    ("fstat", False),
    ("close", False),
    ("close", True),
    ("lstat", False),
    ("link", False),
    ("link", True),
    ("replace", False),
]


@pytest.mark.parametrize("kind", FAULT_KINDS)
@pytest.mark.parametrize(
    "call, after", OS_FAULTS, ids=["%s%s" % (call, "-after" if after else "") for call, after in OS_FAULTS]
)
@pytest.mark.parametrize("old", [True, False], ids=["old-file", "no-file"])
def test_fault_at_a_file_call(home, world, monkeypatch, call, after, kind, old):
    if old:
        (home / KEY_FILE).write_bytes(OLD)
    old_state = state(KEY_FILE)
    listing = sorted(os.listdir())
    fault = FAULT_KINDS[kind]()
    stand_in = KeyFileOs(fault_at=call, fault=fault, fault_after=after)
    monkeypatch.setattr(skyrig, "os", stand_in)

    error = main_error()

    if call == "link" and not old:
        # With nothing at the name there is nothing to keep, and no link.
        assert error is None
        check_saved(world)
        return
    assert error is fault
    assert error.__context__ is None
    check_undone(world, error, listing)
    assert state(KEY_FILE) == old_state
    # The descriptor was closed exactly once: a close() that failed is
    # never repeated, as the descriptor is gone after it on Linux.
    closes = [args for name, args in stand_in.calls if name == "close"]
    assert len(closes) == (0 if call in ("stat", "open") else 1)
    if call == "close" and not after:
        os.close(*closes[0])  # the stand-in failed before closing it


@pytest.mark.parametrize("kind", FAULT_KINDS)
@pytest.mark.parametrize("removed", [True, False], ids=["after-removing", "before-removing"])
def test_fault_while_removing_the_new_file(home, world, monkeypatch, kind, removed):
    """The rename fails, then so does the removal of the new file: the
    rename's error goes on, and the removal's is reported as unraisable."""
    (home / KEY_FILE).write_bytes(OLD)
    old_state = state(KEY_FILE)
    listing = sorted(os.listdir())
    rename_fault = OSError(18, "Invalid cross-device link")
    removal_fault = FAULT_KINDS[kind]()
    stand_in = KeyFileOs(fault_at="replace", fault=rename_fault)
    unlink = os.unlink

    def failing_unlink(path):
        stand_in.calls.append(("unlink", (path,)))
        if path == KEY_FILE + ".~1~":
            return unlink(path)
        if removed:
            unlink(path)
        raise removal_fault

    stand_in.unlink = failing_unlink
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    monkeypatch.setattr(skyrig, "os", stand_in)

    error = main_error()

    assert error is rename_fault
    assert world.operations()[-1] == "key_pair.delete"
    assert state(KEY_FILE) == old_state
    (new_file,) = stand_in.names("open")
    assert stand_in.names("unlink") == [KEY_FILE + ".~1~", new_file]
    ((report),) = unraisable
    assert report.exc_value is removal_fault
    assert report.object == new_file
    if removed:
        assert sorted(os.listdir()) == listing
    else:
        # The one case a file is left: its removal failed, and the report
        # names it.  It is owner-only.
        assert sorted(os.listdir()) == sorted(listing + [os.path.basename(new_file)])
        assert stat.S_IMODE(os.lstat(new_file).st_mode) == 0o600


FILE_FAULT = """
import builtins, os, sys
sys.path.insert(0, {tests!r})
import fake_boto3

real_open = builtins.open
fault = {fault}


class FailingFile:
    # A text file on the key file's descriptor whose {where} raises `fault`
    # once part of the key has reached the disk.
    def __init__(self, inner):
        self.inner = inner

    def __enter__(self):
        self.inner.__enter__()
        return self

    def __exit__(self, *exc):
        return self.inner.__exit__(*exc)

    def write(self, text):
        self.inner.write(text[:10])
        self.inner.flush()
        if {where!r} == "write":
            raise fault
        return self.inner.write(text[10:])

    def flush(self):
        if {where!r} == "flush":
            raise fault
        return self.inner.flush()


def opening(file, *args, **kwargs):
    inner = real_open(file, *args, **kwargs)
    return FailingFile(inner) if isinstance(file, int) else inner


builtins.open = opening
import skyrig
builtins.open = real_open

world = fake_boto3.World()
skyrig.boto3 = world.boto3
with open("rootkey.csv", "w") as file:
    file.write("AWSAccessKeyId=AKID\\nAWSSecretKey=SECRET\\n")
with open("norv_tuto_key.pem", "wb") as file:
    file.write(b"old")
try:
    skyrig.main()
    error = None
except BaseException as raised:
    error = raised
with open("norv_tuto_key.pem", "rb") as file:
    content = file.read().decode()
report(
    same=error is fault,
    context=None if error is None or error.__context__ is None else repr(error.__context__),
    operations=world.operations(),
    listing=sorted(os.listdir()),
    content=content,
)
"""


@pytest.mark.parametrize("kind", ["OSError(28, 'No space left on device')", "KeyboardInterrupt()"])
@pytest.mark.parametrize("where", ["write", "flush"])
def test_fault_while_writing(tmp_path, where, kind):
    tests = os.path.dirname(__file__)
    child = run_python(FILE_FAULT.format(tests=tests, fault=kind, where=where), cwd=tmp_path)
    result = child.report
    assert result["same"] is True
    assert result["context"] is None
    assert result["operations"][-1] == "key_pair.delete"
    assert result["listing"] == ["norv_tuto_key.pem", "rootkey.csv"]
    assert result["content"] == "old"


# --- a folder where another user could swap the new file ------------------------


@pytest.mark.parametrize(
    "mode, refused",
    [(0o777, True), (0o775, True), (0o757, True), (0o2777, True), (0o1777, False), (0o1775, False), (0o755, False)],
    ids=lambda value: "%04o" % value if isinstance(value, int) and not isinstance(value, bool) else None,
)
def test_a_folder_others_may_write_needs_the_sticky_bit(home, world, monkeypatch, mode, refused):
    (home / "shared").mkdir()
    os.chmod(home / "shared", mode)
    monkeypatch.setattr(skyrig, "KEY_NAME", "shared/norv_tuto_key")

    error = main_error()

    if not refused:
        assert error is None
        assert os.listdir(home / "shared") == ["norv_tuto_key.pem"]
        return
    assert type(error) is PermissionError
    assert "'shared/'" in str(error) and "sticky bit" in str(error)
    check_undone(world, error, sorted(["rootkey.csv", "shared"]))
    assert os.listdir(home / "shared") == []


class SwappingOs(KeyFileOs):
    """Renames the new file away just before the rename and puts a file of
    its own in its place, as another user could in a folder they may write."""

    def before(self, name, args):
        if name == "replace":
            os.rename(args[0], "taken away")
            with open(args[0], "w") as file:
                file.write("someone else's file\n")


def test_a_file_swapped_in_before_the_rename_fails_the_save(home, world, monkeypatch):
    (home / KEY_FILE).write_bytes(OLD)
    monkeypatch.setattr(skyrig, "os", SwappingOs())

    error = main_error()

    assert type(error) is PermissionError
    assert "another user swapped it" in str(error)
    assert world.operations()[-1] == "key_pair.delete"
    # After the rename nothing is undone: the earlier file stays kept.
    assert state(KEY_FILE + ".~1~")[4] == OLD


# --- the key pair cannot be deleted again ---------------------------------------


class AfterRenameOs(KeyFileOs):
    """Fails the check of the name that follows the rename."""

    def before(self, name, args):
        if name == "lstat" and self.replaced:
            raise self.fault


# (stand-in, where the whole key is left: nowhere, the new file, the key file)
UNDO_REFUSED = {
    "stat": (lambda fault: KeyFileOs("stat", fault), None),
    "open": (lambda fault: KeyFileOs("open", fault), None),
    "fsync": (lambda fault: KeyFileOs("fsync", fault), None),
    "fstat": (lambda fault: KeyFileOs("fstat", fault), "new"),
    "close": (lambda fault: KeyFileOs("close", fault, fault_after=True), "new"),
    "link": (lambda fault: KeyFileOs("link", fault), "new"),
    "replace": (lambda fault: KeyFileOs("replace", fault), "new"),
    "after the rename": (lambda fault: AfterRenameOs(fault=fault), "key file"),
    "swapped": (lambda fault: SwappingOs(), None),
}


@pytest.mark.parametrize("case", UNDO_REFUSED)
def test_refused_deletion_keeps_the_original_error_and_the_key(home, world, monkeypatch, case):
    make, key_left = UNDO_REFUSED[case]
    (home / KEY_FILE).write_bytes(OLD)
    fault = OSError(5, "Input/output error")
    stand_in = make(fault)
    monkeypatch.setattr(skyrig, "os", stand_in)
    world.failures["key_pair.delete"] = refusal = client_error("UnauthorizedOperation", "DeleteKeyPair")
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)

    error = main_error()

    if case == "swapped":
        assert type(error) is PermissionError
    else:
        assert error is fault
    assert error.__context__ is None
    [report] = reports
    assert report.exc_value is refusal
    new_files = [name for name in os.listdir() if name.startswith(".skyrig-")]
    if key_left is None:
        assert report.object == 'the key pair "norv_tuto_key", which has no saved private key'
        assert new_files == []
        return
    [where] = stand_in.names("open") if key_left == "new" else [KEY_FILE]
    assert report.object == 'the key pair "norv_tuto_key", whose private key is in ' + where
    with open(where) as file:
        assert file.read() == world.key_material
    assert stat.S_IMODE(os.lstat(where).st_mode) == 0o600
    assert new_files == ([os.path.basename(where)] if key_left == "new" else [])
