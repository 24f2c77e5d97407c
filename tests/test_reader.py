"""read_credentials_file(): the credentials file read through csv at "=",
its progress lines, its failures and the closing of the file."""

import builtins
import contextlib
import csv
import gc
import io
import os
import sys
import types
import warnings

import pytest

import skyrig
from expected_lines import entry_names, traceback_entries
from support import ROOTKEY_PAIR, FailingStdout, as_nobody, open_fds, printed

GETTING = "* Getting credentials from file..."
OK = "=> OK"
READER_ENTRY = "skyrig.read_credentials_file"


@contextlib.contextmanager
def no_file_left_open():
    """Fails unless every file opened inside is closed again by the end:
    no descriptor stays open and nothing is left for a ResourceWarning."""
    before = open_fds()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        yield
        assert open_fds() == before
        gc.collect()
    assert [w for w in caught if issubclass(w.category, ResourceWarning)] == []


def reader_entries(exc):
    """The read_credentials_file entries of ``exc``'s traceback, outermost first."""
    found = [tb for tb in traceback_entries(exc) if tb.tb_frame.f_code.co_name == READER_ENTRY]
    for tb in found:
        assert tb.tb_frame.f_code.co_filename == "skyrig.cpp"
        assert tb.tb_frame.f_globals is vars(skyrig)
    return found


def write(path, content):
    if isinstance(content, str):
        content = content.encode()
    path.write_bytes(content)


# --- successful reads --------------------------------------------------------


@pytest.mark.parametrize(
    "content, expected",
    [
        ("AWSAccessKeyId=AKID\nAWSSecretKey=SECRET\n", ("AKID", "SECRET")),
        # Labels are not read, nor is anything after the second line.
        ("=AKID\nwhatever label=SECRET\n", ("AKID", "SECRET")),
        ("a=AKID\nb=SECRET\nthird line\nno delimiter\n\n=\n", ("AKID", "SECRET")),
        ("AWSSecretKey=SECRET\nAWSAccessKeyId=AKID\n", ("SECRET", "AKID")),
        # Only the second field counts: a value with "=" in it is cut.
        ("a=AK=ID\nb=SE==CRET=\n", ("AK", "SE")),
        ("a = AKID \nb =\tSECRET  \n", (" AKID ", "\tSECRET  ")),
        ('a="AKID"\nb="SEC=RET"\n', ("AKID", "SEC=RET")),
        ('a="AK""ID"\nb=SECRET\n', ('AK"ID', "SECRET")),
        ("a=\nb=\n", ("", "")),
        ("a=AKID\r\nb=SECRET\r\n", ("AKID", "SECRET")),
        ("a=AKID\rb=SECRET", ("AKID", "SECRET")),
        ("a=AKID\nb=SECRET", ("AKID", "SECRET")),
    ],
    ids=[
        "plain",
        "labels",
        "later-lines",
        "swapped",
        "value-with-equals",
        "spaces",
        "quoted",
        "doubled-quote",
        "empty-values",
        "crlf",
        "cr",
        "no-final-newline",
    ],
)
def test_reads_second_field_of_first_two_rows(workdir, capsys, content, expected):
    write(workdir / "rootkey.csv", content)
    with no_file_left_open():
        record = skyrig.read_credentials_file()
    assert type(record) is skyrig.Credentials
    assert list(vars(record).items()) == [
        ("aws_access_key_id", expected[0]),
        ("aws_secret_access_key", expected[1]),
    ]
    assert all(type(value) is str for value in vars(record).values())
    # Exactly the two lines, so no field of the file is shown.
    assert printed(capsys) == [GETTING, OK]


def test_each_call_reads_the_current_path_afresh(rootkey, capsys):
    first = skyrig.read_credentials_file()
    (rootkey.parent / "other.csv").write_text("a=OTHER_ID\nb=OTHER_SECRET\n")
    skyrig.CREDENTIALS_FILE_PATH = "other.csv"
    second = skyrig.read_credentials_file()
    rootkey.write_text("a=NEW_ID\nb=NEW_SECRET\n")
    skyrig.CREDENTIALS_FILE_PATH = str(rootkey)
    third = skyrig.read_credentials_file()
    assert first is not third
    assert [(r.aws_access_key_id, r.aws_secret_access_key) for r in (first, second, third)] == [
        ROOTKEY_PAIR,
        ("OTHER_ID", "OTHER_SECRET"),
        ("NEW_ID", "NEW_SECRET"),
    ]
    assert printed(capsys) == [GETTING, OK] * 3


def test_rebound_credentials_gets_the_two_values_positionally(rootkey, capsys):
    calls = []
    result = object()

    def record(*args, **kwargs):
        calls.append((args, kwargs))
        return result

    skyrig.Credentials = record
    assert skyrig.read_credentials_file() is result
    assert calls == [(ROOTKEY_PAIR, {})]
    assert printed(capsys) == [GETTING, OK]


class Row(list):
    """A row that logs which of its fields are read."""

    def __init__(self, name, fields, log):
        super().__init__(fields)
        self.name, self.log = name, log

    def __getitem__(self, index):
        self.log.append((self.name, index))
        return super().__getitem__(index)


def test_csv_reader_gets_the_open_file_and_is_read_to_the_end(rootkey, capsys):
    seen = {}
    log = []

    def reader(*args, **kwargs):
        (handle,) = args
        seen.update(kwargs=kwargs, handle=handle, closed=handle.closed, mode=handle.mode)

        def rows():
            yield Row("first", ["a", "ID", "ignored"], log)
            yield Row("second", ["b", "SECRET"], log)
            yield Row("third", [], log)
            log.append("exhausted")

        return rows()

    def credentials(first, second):
        log.append(("record", first, second, seen["handle"].closed))
        return (first, second)

    skyrig.csv = types.SimpleNamespace(reader=reader)
    skyrig.Credentials = credentials
    assert skyrig.read_credentials_file() == ("ID", "SECRET")
    assert seen["kwargs"] == {"delimiter": "="}
    handle = seen["handle"]
    assert isinstance(handle, io.TextIOWrapper)
    assert (seen["closed"], seen["mode"], handle.name) == (False, "r", "rootkey.csv")
    with open(os.devnull) as default:
        assert handle.encoding == default.encoding
    # All rows are taken before a field is read; then the second field of
    # the first row, then that of the second, while the file is still open.
    assert log == ["exhausted", ("first", 1), ("second", 1), ("record", "ID", "SECRET", False)]
    assert handle.closed
    assert printed(capsys) == [GETTING, OK]


def test_open_is_the_builtin_taken_at_import(rootkey, monkeypatch, capsys):
    def refuse(*args, **kwargs):
        raise AssertionError("open looked up at the call")

    monkeypatch.setattr(skyrig, "open", refuse, raising=False)
    monkeypatch.setattr(builtins, "open", refuse)
    try:
        record = skyrig.read_credentials_file()
    finally:
        monkeypatch.undo()
    assert (record.aws_access_key_id, record.aws_secret_access_key) == ROOTKEY_PAIR
    assert printed(capsys) == [GETTING, OK]


# --- failures ------------------------------------------------------------------

LIMIT = csv.field_size_limit()
TOO_LONG = "x" * (LIMIT + 1)
UNDECODABLE = b"a=ID\nb=SECRET\nc=\xff\xfe\xfa\n"


def delete(name):
    def setup(workdir):
        delattr(skyrig, name)

    return setup


def content(text):
    def setup(workdir):
        write(workdir / "rootkey.csv", text)

    return setup


def also_delete(name, text="a=ID\nb=SECRET\n"):
    def setup(workdir):
        write(workdir / "rootkey.csv", text)
        delattr(skyrig, name)

    return setup


def rebind(name, value):
    def setup(workdir):
        write(workdir / "rootkey.csv", "a=ID\nb=SECRET\n")
        setattr(skyrig, name, value)

    return setup


RAISED = []


def raise_new():
    RAISED.append(ValueError("from the record"))
    raise RAISED[-1]


def raising_credentials(first, second):
    raise_new()


class RefusingCredentials(skyrig.Credentials):
    def __setattr__(self, name, value):
        raise_new()


def undecodable(workdir):
    path = workdir / "rootkey.csv"
    path.write_bytes(UNDECODABLE)
    try:
        with open(path) as handle:
            handle.read()
    except UnicodeDecodeError:
        return
    pytest.skip("the default encoding decodes these bytes")


# name, setup, exception type, message (None: not checked), whether the
# failure happens inside the file's context
FAILURES = [
    ("empty", content(""), IndexError, "list index out of range", True),
    ("one-line", content("a=ID\n"), IndexError, "list index out of range", True),
    ("one-line-no-newline", content("a=ID"), IndexError, "list index out of range", True),
    ("blank-first-line", content("\na=ID\nb=SECRET\n"), IndexError, None, True),
    ("blank-second-line", content("a=ID\n\nb=SECRET\n"), IndexError, None, True),
    ("first-without-equals", content("ID\nb=SECRET\n"), IndexError, None, True),
    ("second-without-equals", content("a=ID\nSECRET\n"), IndexError, None, True),
    (
        "csv-error-first-line",
        content("a=" + TOO_LONG + "\nb=SECRET\n"),
        csv.Error,
        "field larger than field limit (%d)" % LIMIT,
        True,
    ),
    # The whole file is read before any field is used.
    (
        "csv-error-third-line",
        content("a=ID\nb=SECRET\nc=" + TOO_LONG + "\n"),
        csv.Error,
        "field larger than field limit (%d)" % LIMIT,
        True,
    ),
    ("undecodable-third-line", undecodable, UnicodeDecodeError, None, True),
    ("missing-file", lambda workdir: None, FileNotFoundError, None, False),
    ("directory", lambda workdir: (workdir / "rootkey.csv").mkdir(), IsADirectoryError, None, False),
    (
        "path-deleted",
        delete("CREDENTIALS_FILE_PATH"),
        NameError,
        "name 'CREDENTIALS_FILE_PATH' is not defined",
        False,
    ),
    ("csv-deleted", also_delete("csv"), NameError, "name 'csv' is not defined", True),
    (
        "credentials-deleted",
        also_delete("Credentials"),
        NameError,
        "name 'Credentials' is not defined",
        True,
    ),
    # Credentials is looked up before the rows are indexed.
    (
        "credentials-deleted-empty-file",
        also_delete("Credentials", ""),
        NameError,
        "name 'Credentials' is not defined",
        True,
    ),
    # Each name is looked up only when its step comes.
    (
        "credentials-deleted-csv-error",
        also_delete("Credentials", "a=" + TOO_LONG),
        csv.Error,
        None,
        True,
    ),
    ("csv-deleted-missing-file", delete("csv"), FileNotFoundError, None, False),
    ("csv-without-reader", rebind("csv", types.SimpleNamespace()), AttributeError, None, True),
    ("credentials-raises", rebind("Credentials", raising_credentials), ValueError, None, True),
    ("record-refuses", rebind("Credentials", RefusingCredentials), ValueError, None, True),
]


@pytest.mark.parametrize(
    "setup, error, message, inside", [case[1:] for case in FAILURES], ids=[c[0] for c in FAILURES]
)
def test_failure_propagates_with_the_file_closed(workdir, capsys, setup, error, message, inside):
    setup(workdir)
    with no_file_left_open():
        with pytest.raises(error) as caught:
            skyrig.read_credentials_file()
    exc = caught.value
    assert type(exc) is error
    if message is not None:
        assert str(exc) == message
    if error is ValueError:
        assert exc is RAISED[-1]
    assert printed(capsys) == [GETTING]
    # Inside the context: one entry for the failing step and, outside it, one
    # for the opening of the context.  Before it: one.
    assert len(reader_entries(exc)) == (2 if inside else 1)


def test_failures_inside_the_context_share_the_entry_of_its_opening(workdir, capsys):
    lines = {}
    for name, setup in [("index", content("")), ("csv", also_delete("csv"))]:
        setup(workdir)
        with pytest.raises(Exception) as caught:
            skyrig.read_credentials_file()
        outer, inner = reader_entries(caught.value)
        lines[name] = (outer.tb_lineno, inner.tb_lineno)
        # The failing step's entry is followed only by what that step called.
        assert inner.tb_next is None
    assert lines["index"][0] == lines["csv"][0]
    assert lines["index"][1] != lines["csv"][1]


def test_record_failure_lists_reader_entries_then_init(workdir):
    rebind("Credentials", RefusingCredentials)(workdir)
    with pytest.raises(ValueError) as caught:
        skyrig.read_credentials_file()
    assert entry_names(caught.value)[1:] == [
        READER_ENTRY,
        READER_ENTRY,
        "skyrig.Credentials.__init__",
        "__setattr__",
        "raise_new",
    ]


def test_unreadable_file_raises_permission_error(workdir, capsys):
    path = workdir / "rootkey.csv"
    path.write_text("a=ID\nb=SECRET\n")
    os.chmod(path, 0)
    (workdir / "control.csv").write_text("a=ID\nb=SECRET\n")
    # Root reads anything: read as the nobody user then, with the scratch
    # directory searchable for it (the path is relative to it).
    as_user = contextlib.nullcontext
    if os.geteuid() == 0:
        os.chmod(workdir, 0o711)
        as_user = as_nobody
    try:
        with as_user():
            open("control.csv").close()
            try:
                open("rootkey.csv").close()
            except PermissionError:
                pass
            else:
                pytest.skip("this user reads files of mode 000")
            with no_file_left_open():
                with pytest.raises(PermissionError) as caught:
                    skyrig.read_credentials_file()
    finally:
        os.chmod(path, 0o600)
    assert printed(capsys) == [GETTING]
    assert len(reader_entries(caught.value)) == 1


def test_failed_first_line_stops_before_the_setting_is_read(workdir, monkeypatch):
    del skyrig.CREDENTIALS_FILE_PATH
    monkeypatch.setattr(sys, "stdout", FailingStdout(refused=GETTING))
    with pytest.raises(OSError) as caught:
        skyrig.read_credentials_file()
    assert str(caught.value) == "stdout refused %r" % GETTING
    assert len(reader_entries(caught.value)) == 1


def test_failed_last_line_comes_after_the_file_is_closed(rootkey, monkeypatch):
    stdout = FailingStdout(refused=OK)
    monkeypatch.setattr(sys, "stdout", stdout)
    with no_file_left_open():
        with pytest.raises(OSError) as caught:
            skyrig.read_credentials_file()
    monkeypatch.undo()
    assert stdout.written == [GETTING, "\n"]
    assert len(reader_entries(caught.value)) == 1
