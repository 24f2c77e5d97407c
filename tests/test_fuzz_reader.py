"""read_credentials_file() against arbitrary credentials files.

The reader must give exactly what Python's own csv rules give for the same
file: the second field of the first two rows, or the very exception type
(and message) that reading the file that way raises.  Whatever happens, the
file is closed again and nothing crashes.
"""

from __future__ import annotations

import contextlib
import csv
import io
import json
import os
import random
import subprocess
import sys
import tempfile
import textwrap
import warnings

import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import skyrig
from support import as_nobody, open_fds

FUZZ = settings(
    max_examples=800,
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow],
)

GETTING = "* Getting credentials from file..."


def oracle(path):
    """What the csv rules make of the file: ((id, secret), None) or (None, error)."""
    try:
        with open(path) as handle:
            rows = list(csv.reader(handle, delimiter="="))
            return (rows[0][1], rows[1][1]), None
    except Exception as error:  # noqa: BLE001 - any error is the expected answer
        return None, error


def read_and_compare(path, as_user=contextlib.nullcontext):
    """Runs the reader on `path` and checks it against the oracle."""
    skyrig.CREDENTIALS_FILE_PATH = str(path)
    with as_user():
        expected, expected_error = oracle(path)
    fds = open_fds()
    out = io.StringIO()
    error = record = None
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            with contextlib.redirect_stdout(out), as_user():
                record = skyrig.read_credentials_file()
        except Exception as raised:  # noqa: BLE001
            error = raised
    # A file dropped unclosed either warns at once or, when something still
    # holds it, keeps its descriptor: either shows here without a collection.
    assert open_fds() == fds, "a file descriptor was left open"
    assert [w for w in caught if issubclass(w.category, ResourceWarning)] == []
    if expected_error is None:
        assert error is None, error
        assert type(record) is skyrig.Credentials
        assert (record.aws_access_key_id, record.aws_secret_access_key) == expected
        assert out.getvalue() == GETTING + "\n=> OK\n"
    else:
        assert type(error) is type(expected_error)
        assert str(error) == str(expected_error)
        assert out.getvalue() == GETTING + "\n"
    return record, error


def fuzz(path):
    record, error = read_and_compare(path)
    event("returned a record" if error is None else "raised " + type(error).__name__)


@pytest.fixture
def credentials_path(tmp_path):
    return tmp_path / "rootkey.csv"


@FUZZ
@given(content=st.binary(max_size=4096))
def test_arbitrary_bytes(credentials_path, content):
    credentials_path.write_bytes(content)
    fuzz(credentials_path)


# Any text, with the characters that split rows and fields mixed in often
# enough that the first two rows are reached.
SEPARATORS = st.sampled_from(["=", "\n", "\r\n", "\r", '"'])


@FUZZ
@given(parts=st.lists(st.one_of(st.text(max_size=40), SEPARATORS), max_size=30))
def test_arbitrary_text(credentials_path, parts):
    credentials_path.write_bytes("".join(parts).encode("utf-8"))
    fuzz(credentials_path)


# The characters the csv rules and newline handling care about, between
# key-like runs; now and then one byte that is no valid UTF-8.
PIECES = st.one_of(
    st.sampled_from(
        ["=", "==", '"', '""', "\r", "\n", "\r\n", "\n\r", "\x00"]
        + [" ", "\t", ",", "\\", "'", "é", "\ufeff", "\u2028"]
    ),
    st.text(alphabet="AKIDEXAMPLEwJalrXUtnFEMI/K7MDENG+0123456789", max_size=24),
)
BAD_BYTES = st.sampled_from([b"\xff", b"\xc3", b"\xe2\x82", b"\xed\xa0\x80", b"\x80"])


@settings(FUZZ, max_examples=1500)
@given(
    rows=st.sampled_from([0, 1, 2, 3]),
    pieces=st.lists(PIECES, max_size=40),
    bad=st.one_of(st.none(), st.tuples(st.integers(min_value=0), BAD_BYTES)),
)
def test_structured_lines(credentials_path, rows, pieces, bad):
    # Optionally lead with well-formed rows, so the fuzzed text hits the
    # first two rows as often as the rows after them.
    head = "".join("Label%d=Value%d\n" % (n, n) for n in range(rows))
    content = (head + "".join(pieces)).encode("utf-8")
    if bad is not None:
        at = bad[0] % (len(content) + 1)
        content = content[:at] + bad[1] + content[at:]
    credentials_path.write_bytes(content)
    fuzz(credentials_path)


LIMIT = csv.field_size_limit()


MB = 1024 * 1024


def huge_rows():
    line = b"Row=" + b"v" * 1020 + b"\n"
    return b"AWSAccessKeyId=AKIDEXAMPLE\r\nAWSSecretKey=wJalr=XUtn\n" + line * (30 * 1024)


# Made when the case runs, so the large ones are not all held at once.
@pytest.mark.parametrize(
    "make_content",
    [
        pytest.param(lambda: b"", id="empty"),
        pytest.param(lambda: b"Id=" + b"A" * LIMIT + b"\nKey=" + b"B" * LIMIT, id="fields-at-csv-limit"),
        pytest.param(lambda: b"Id=x\nKey=" + b"B" * (LIMIT + 1) + b"\n", id="field-over-csv-limit"),
        pytest.param(lambda: b"Id" * (MB // 2) + b"=x\nKey=y\n", id="1MB-label"),
        pytest.param(huge_rows, id="30MB-of-rows"),
        pytest.param(lambda: b"x" * (30 * MB), id="30MB-one-line"),
        pytest.param(lambda: random.Random(5).randbytes(30 * MB), id="30MB-random"),
    ],
)
def test_large_and_long_line_files(credentials_path, make_content):
    credentials_path.write_bytes(make_content())
    read_and_compare(credentials_path)


def test_reference_cases_agree_with_the_csv_rules(credentials_path):
    """A few files whose answers are known, so the oracle itself is pinned."""
    cases = {
        b"a=ID\nb=SECRET\n": ("ID", "SECRET"),
        b'a="I=D"\r\nb = S=E\n': ("I=D", " S"),
        b"a=ID\n\nb=SECRET\n": IndexError,
        b"a=ID\nb=SE\x00CRET\n": ("ID", "SE\x00CRET") if sys.version_info >= (3, 11) else csv.Error,
        b"a=I\xffD\nb=S\n": UnicodeDecodeError,
        # An open quote runs on over the line end: one row only.
        b'a="ID\nb=S': IndexError,
        b"a=ID\nb=" + b"x" * (LIMIT + 1): csv.Error,
    }
    for content, answer in cases.items():
        credentials_path.write_bytes(content)
        record, error = read_and_compare(credentials_path)
        if isinstance(answer, tuple):
            assert (record.aws_access_key_id, record.aws_secret_access_key) == answer
        else:
            assert type(error) is answer


# --- files that are no regular file --------------------------------------


def make_directory(path):
    path.mkdir()


def make_dangling_symlink(path):
    path.symlink_to(path.parent / "missing.csv")


def make_symlink_loop(path):
    path.symlink_to(path)


def make_under_regular_file(path):
    path.write_text("a=b\nc=d\n")
    return path / "rootkey.csv"


@pytest.mark.parametrize(
    "make",
    [
        make_directory,
        make_dangling_symlink,
        make_symlink_loop,
        make_under_regular_file,
        pytest.param(lambda path: os.devnull, id="dev-null"),
        pytest.param(lambda path: "", id="empty-path"),
    ],
)
def test_special_paths(credentials_path, make):
    path = make(credentials_path) or credentials_path
    record, error = read_and_compare(path)
    assert error is not None


def test_unreadable_file():
    """Mode 000: PermissionError from open, nothing read.  Run as root, the
    check drops to the nobody user for the reading, as root reads anything."""
    directory = tempfile.mkdtemp()
    try:
        os.chmod(directory, 0o755)
        path = os.path.join(directory, "rootkey.csv")
        with open(path, "w") as handle:
            handle.write("a=ID\nb=SECRET\n")
        os.chmod(path, 0)
        as_user = contextlib.nullcontext
        if os.geteuid() == 0:
            as_user = as_nobody
        try:
            with as_user():
                open(path).close()
        except PermissionError:
            pass
        else:
            pytest.skip("this user can read a file of mode 000")
        record, error = read_and_compare(path, as_user)
        assert type(error) is PermissionError
    finally:
        os.chmod(os.path.join(directory, "rootkey.csv"), 0o600)
        os.unlink(os.path.join(directory, "rootkey.csv"))
        os.rmdir(directory)


# A FIFO's open() for reading waits for a writer, so these run in a fresh
# interpreter with a time limit.  The child prints what it observed.
FIFO_CHILD = textwrap.dedent(
    """
    import io, json, os, signal, sys, threading, contextlib
    import skyrig

    mode, path = sys.argv[1], sys.argv[2]
    os.mkfifo(path)
    skyrig.CREDENTIALS_FILE_PATH = path

    def writer(content):
        with open(path, "w") as handle:
            handle.write(content)

    thread = None
    if mode == "writer":
        thread = threading.Thread(target=writer, args=("a=ID\\nb=SECRET\\n",), daemon=True)
    elif mode == "closing-writer":
        thread = threading.Thread(target=writer, args=("",), daemon=True)
    elif mode == "no-writer":
        def interrupt(signum, frame):
            raise TimeoutError("no writer")
        signal.signal(signal.SIGALRM, interrupt)
        signal.setitimer(signal.ITIMER_REAL, 0.5)

    fds = sorted(os.listdir("/proc/self/fd"))
    if thread is not None:
        thread.start()
    out = io.StringIO()
    try:
        with contextlib.redirect_stdout(out):
            record = skyrig.read_credentials_file()
        result = [record.aws_access_key_id, record.aws_secret_access_key]
    except Exception as error:
        result = type(error).__name__
    if thread is not None:
        thread.join()
    print(json.dumps([result, out.getvalue(), sorted(os.listdir("/proc/self/fd")) == fds]))
    """
)


@pytest.mark.parametrize(
    "mode, expected, output",
    [
        ("writer", ["ID", "SECRET"], GETTING + "\n=> OK\n"),
        ("closing-writer", "IndexError", GETTING + "\n"),
        # open() waits for a writer; a signal handler's exception ends the wait.
        ("no-writer", "TimeoutError", GETTING + "\n"),
    ],
    ids=["writer", "closing-writer", "no-writer"],
)
def test_fifo(tmp_path, mode, expected, output):
    child = subprocess.run(
        [sys.executable, "-c", FIFO_CHILD, mode, str(tmp_path / "rootkey.csv")],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert child.returncode == 0, child.stderr
    result, printed, fds_unchanged = json.loads(child.stdout.strip().splitlines()[-1])
    assert result == expected
    assert printed == output
    assert fds_unchanged
