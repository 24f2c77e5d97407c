"""What editors, type checkers and help() see of skyrig: the type stub and
the run-time introspection of every public name."""

import ast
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
from botocore.exceptions import ClientError

import skyrig
from support import ROOT, SETTINGS, SIGNATURES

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


@pytest.mark.any_interpreter
def test_installed_type_checker_finds_the_stub_package_by_itself(tmp_path):
    """mypy of the environment skyrig is installed in, with no MYPYPATH and
    no configuration, in a folder holding nothing but the script: the stub
    it finds is the installed skyrig-stubs package."""
    pytest.importorskip("mypy")
    if _installed_stub() is None:
        pytest.skip("skyrig is not installed here (a development build has no stub beside it)")
    script = tmp_path / "user.py"
    script.write_text("import skyrig\n\nreveal_type(skyrig.read_credentials_file)\nskyrig.main(1)\n")
    env = {name: value for name, value in os.environ.items() if not name.startswith("MYPY")}
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
         "--no-error-summary", "--verbose", "user.py"],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300,
    )
    # One error, the call with an argument, and no complaint about a missing
    # module or stub.
    assert result.returncode == 1, result.stdout + result.stderr
    assert re.findall(r"^user\.py:\d+: (\w+): (.*)$", result.stdout, re.M) == [
        ("note", 'Revealed type is "def () -> skyrig.Credentials"'),
        ("error", 'Too many arguments for "main"  [call-arg]'),
    ], result.stdout
    # The stub mypy read (its log names each file it parses): the installed
    # package's.
    parsed = re.findall(r"Parsing (\S+) \(skyrig\)", result.stderr)
    assert [Path(path).parent.name for path in parsed] == ["skyrig-stubs"], parsed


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


@pytest.mark.any_interpreter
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


@pytest.mark.any_interpreter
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


# The settings are shown by help(skyrig) above, with their values; what
# inspect.signature gives is checked with the calling rules (test_calls).
@pytest.mark.parametrize("name", SIGNATURES)
def test_each_function_and_class_renders_on_its_own_page(name):
    page = pydoc.render_doc(getattr(skyrig, name), renderer=pydoc.plaintext)
    assert name + SIGNATURES[name] in page
    assert "in module skyrig" in page.splitlines()[0]


# The modules and the exception class are re-exported as they are, so their
# help is their own.
@pytest.mark.parametrize("name", ["os", "boto3", "csv", "ClientError"])
def test_imported_names_are_the_objects_themselves(name):
    expected = ClientError if name == "ClientError" else sys.modules[name]
    assert getattr(skyrig, name) is expected
