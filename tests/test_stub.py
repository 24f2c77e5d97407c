"""What editors, type checkers and help() see of skyrig: the type stub and
the run-time introspection of every public name."""

import ast
import inspect
import io
import os
import pydoc
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import skyrig
from conftest import ROOT, SETTINGS

SOURCE_STUB = ROOT / "src" / "skyrig.pyi"
OBJECTS = (
    "Credentials",
    "read_credentials_file",
    "create_instance",
    "main",
    "os",
    "boto3",
    "csv",
    "ClientError",
)
PUBLIC = SETTINGS + OBJECTS
SIGNATURES = {
    "read_credentials_file": "()",
    "create_instance": "(credentials, /)",
    "main": "()",
    "Credentials": "(aws_access_key_id, aws_secret_access_key)",
}


def _installed_stub():
    """The stub installed beside the shared object, when skyrig is installed."""
    stub = Path(skyrig.__file__).with_name("skyrig.pyi")
    return stub if stub.is_file() else None


@pytest.fixture
def stub_path(tmp_path):
    """A folder holding only the stub in use, for MYPYPATH (the installed copy
    when there is one: mypy does not look at single-file stubs in
    site-packages by itself, and refuses site-packages on MYPYPATH)."""
    folder = tmp_path / "stubs"
    folder.mkdir()
    shutil.copy(_installed_stub() or SOURCE_STUB, folder / "skyrig.pyi")
    return folder


def _mypy(stub_path, tmp_path, *args):
    pytest.importorskip("mypy")
    env = dict(os.environ, MYPYPATH=str(stub_path))
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
         "--no-error-summary", *args],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300,
    )


def test_installed_stub_is_the_source_stub():
    installed = _installed_stub()
    if installed is None:
        pytest.skip("skyrig is not installed here (a development build has no stub beside it)")
    assert installed.read_text() == SOURCE_STUB.read_text()


def test_stub_declares_exactly_the_public_names():
    tree = ast.parse(SOURCE_STUB.read_text())
    declared = set()
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            declared.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            declared.add(node.target.id)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            # Only "import x as x" re-exports a name from a stub.
            declared.update(alias.asname for alias in node.names if alias.asname)
    declared = {name for name in declared if not name.startswith("_")}
    runtime = {name for name in vars(skyrig) if not name.startswith("_")}
    assert declared == runtime == set(PUBLIC)


def test_user_script_type_checks_strictly_against_the_stub(stub_path, tmp_path):
    script = tmp_path / "user.py"
    script.write_text(textwrap.dedent("""\
        import skyrig
        from skyrig import ClientError, Credentials

        skyrig.REGION_NAME = "eu-west-1"
        skyrig.CREDENTIALS_FILE_PATH = skyrig.os.path.join("keys", "rootkey.csv")
        record: Credentials = skyrig.read_credentials_file()
        key_id: str = record.aws_access_key_id
        secret: str = record.aws_secret_access_key
        by_keyword = Credentials(aws_access_key_id=key_id, aws_secret_access_key=secret)


        class Pair:
            aws_access_key_id = "AKID"
            aws_secret_access_key = "SECRET"


        try:
            instance = skyrig.create_instance(by_keyword)
            skyrig.create_instance(Pair())
        except ClientError as error:
            print(error)
        else:
            print(instance.classic_address.public_ip)
        skyrig.main()
        reveal_type(skyrig.main)
        reveal_type(skyrig.read_credentials_file)
        reveal_type(skyrig.KEY_NAME)
        reveal_type(skyrig.Credentials.__init__)
        """))
    result = _mypy(stub_path, tmp_path, "--strict", str(script))
    assert result.returncode == 0, result.stdout + result.stderr
    revealed = [t.replace("builtins.", "")
                for t in re.findall(r'Revealed type is "(.*)"', result.stdout)]
    assert revealed[:3] == ["def ()", "def () -> skyrig.Credentials", "str"]
    assert "aws_access_key_id: str, aws_secret_access_key: str" in revealed[3]


def test_stub_makes_the_type_checker_refuse_wrong_uses(stub_path, tmp_path):
    wrong = {
        3: 'skyrig.REGION_NAME = 1',
        4: 'skyrig.main(1)',
        5: 'skyrig.create_instance()',
        6: 'skyrig.create_instance(credentials=skyrig.Credentials("a", "b"))',
        7: 'skyrig.create_instance(object())',
        8: 'skyrig.Credentials("a")',
        9: 'count: int = skyrig.read_credentials_file()',
        10: 'skyrig.NO_SUCH_SETTING',
        11: 'skyrig.read_credentials_file().region',
    }
    script = tmp_path / "wrong.py"
    script.write_text("import skyrig\n\n" + "\n".join(wrong[line] for line in sorted(wrong)) + "\n")
    result = _mypy(stub_path, tmp_path, str(script))
    assert result.returncode == 1, result.stdout + result.stderr
    flagged = {int(n) for n in re.findall(r"^wrong\.py:(\d+): error", result.stdout, re.M)}
    assert flagged == set(wrong), result.stdout


def test_stub_agrees_with_the_runtime_module(stub_path, tmp_path):
    pytest.importorskip("mypy.stubtest")
    env = dict(os.environ, MYPYPATH=str(stub_path))
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "skyrig"],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_help_shows_every_function_class_and_setting():
    out = io.StringIO()
    pydoc.Helper(output=out).help(skyrig)
    text = out.getvalue()
    assert text.startswith("Help on module skyrig:")
    for name, signature in SIGNATURES.items():
        assert name + signature in text
    assert "class Credentials(builtins.object)" in text
    assert "__init__(self, aws_access_key_id, aws_secret_access_key)" in text
    assert "Read credentials from file\n" in text and ":return: Credentials object" in text
    for name in SETTINGS:
        assert f"{name} = {getattr(skyrig, name)!r}" in text


# The settings are shown by help(skyrig) above, with their values.
@pytest.mark.parametrize("name", OBJECTS)
def test_every_public_object_renders_and_has_a_sensible_signature(name):
    value = getattr(skyrig, name)
    page = pydoc.render_doc(value, renderer=pydoc.plaintext)
    if inspect.ismodule(value):
        assert re.match(rf"Python Library Documentation: (module|package) {name}\b", page)
        return
    if name == "ClientError":
        assert value is __import__("botocore.exceptions").exceptions.ClientError
        assert "class ClientError" in page
        return
    assert str(inspect.signature(value)) == SIGNATURES[name]
    assert name + SIGNATURES[name] in page
    assert "in module skyrig" in page.splitlines()[0]


def test_bound_and_unbound_init_signatures():
    assert str(inspect.signature(skyrig.Credentials.__init__)) == (
        "(self, aws_access_key_id, aws_secret_access_key)")
    record = skyrig.Credentials("AKID", "SECRET")
    assert str(inspect.signature(record.__init__)) == "(aws_access_key_id, aws_secret_access_key)"
