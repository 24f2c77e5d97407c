"""The mechanics every function body shares, where they meet hostile objects."""

import os
import shutil
import subprocess
import sysconfig

import pytest

import fake_boto3
import skyrig
from subprocess_helpers import MODULE_DIR, run_python
from support import ROOT, printed

# A class whose namespace holds a str subclass that hashes like "__exit__":
# the look-up of __exit__ on the class compares against it, and the
# comparison rebinds the class's bases, which replaces (and frees) the MRO
# being walked.  The walk must go on over the MRO it started with.  The MRO is
# long enough that its tuple goes back to the allocator rather than to the
# interpreter's free list of small tuples.
REBINDING_BASES = """
import builtins, io

class Opened:
    def __enter__(self):
        return io.StringIO("AWSAccessKeyId=AKID\\nAWSSecretKey=SECRET\\n")

    def __exit__(self, *exc_info):
        return False

middle = [type(f"Middle{i}", (), {}) for i in range(24)]

class Replacement(Opened):
    pass

class Decoy(str):
    rebound = 0

    def __hash__(self):
        return hash("__exit__")

    def __eq__(self, other):
        if not Decoy.rebound:
            Decoy.rebound += 1
            Manager.__bases__ = (Replacement,)
        return False

    __ne__ = str.__ne__

Manager = type("Manager", (*middle, Opened), {Decoy("decoy"): 1})
builtins.open = lambda *args, **kwargs: Manager()

import skyrig

credentials = skyrig.read_credentials_file()
report(rebound=Decoy.rebound, mro=[c.__name__ for c in Manager.__mro__],
       keys=[credentials.aws_access_key_id, credentials.aws_secret_access_key])
"""


def test_special_method_lookup_survives_bases_rebound_during_the_walk(tmp_path):
    child = run_python(REBINDING_BASES, cwd=tmp_path)
    assert child.report == {
        "rebound": 1,
        "mro": ["Manager", "Replacement", "Opened", "object"],
        "keys": ["AKID", "SECRET"],
    }
    assert child.stdout.splitlines() == ["* Getting credentials from file...", "=> OK"]


class Joined(str):
    """A str whose own `+` in either position shows in the result."""

    def __add__(self, other):
        return "<" + str(self) + "|" + other + ">"

    def __radd__(self, other):
        return "[" + other + "|" + str(self) + "]"


@pytest.mark.parametrize("refused", [False, True], ids=["fresh", "refused"])
def test_joins_with_a_str_subclass_take_its_own_add(world, workdir, capsys, refused):
    key, group, tag = Joined("key"), Joined("group"), Joined("tag")
    skyrig.KEY_NAME, skyrig.SECURITY_GROUP_NAME, skyrig.INSTANCE_TAG = key, group, tag
    if refused:
        world.refuse_creations()

    skyrig.create_instance(skyrig.Credentials("AKID", "SECRET"))

    lines = printed(capsys)
    # The module's line is the Python expression's, through Joined's own add.
    checking = '* Checking if instance with tag "' + tag + '" already exists...'
    assert checking in lines
    assert '[* Checking if instance with tag "|tag]" already exists...' in lines
    if refused:
        assert '\tKey pair with name "' + key + '" already exists!' in lines
        assert '\tSecurity Group with group name "' + group + '" already exists!' in lines
    else:
        assert '* Saving key pair to file "' + key + '".pem...' in lines
        assert (workdir / (key + ".pem")).read_text() == world.key_material
        assert sorted(p.name for p in workdir.iterdir()) == ["<key|.pem>"]


def test_public_ip_line_takes_a_str_subclass_own_add(world, rootkey, capsys):
    world.public_ip = Joined("192.0.2.10")

    skyrig.main()

    last = printed(capsys)[-1]
    assert last == "[=> Instance is running with public ip adress: |192.0.2.10]"


def _native_module(tmp_path, source, *units):
    """Builds tests/native/<source> with the module's own `units` into an
    extension module in tmp_path, with the stack protector on every function
    (and AddressSanitizer when the suite runs sanitized)."""
    compiler = shutil.which(os.environ.get("CXX", "c++"))
    if compiler is None:
        pytest.skip("a C++ compiler is needed")
    name = os.path.splitext(source)[0]
    target = tmp_path / (name + sysconfig.get_config_var("EXT_SUFFIX"))
    # NDEBUG as in the module's own builds: a bound that is only an assert
    # does not hold there.
    flags = ["-std=c++17", "-O1", "-g", "-DNDEBUG", "-fPIC", "-shared", "-fstack-protector-all",
             "-Wall", "-Wextra", "-Werror"]
    if os.environ.get("SKYRIG_SANITIZED") == "1":
        flags += ["-fsanitize=address,undefined", "-fno-sanitize-recover=undefined"]
    command = [compiler, *flags, "-I", str(ROOT / "src"), "-I", sysconfig.get_paths()["include"],
               str(ROOT / "tests" / "native" / source),
               *(str(ROOT / "src" / "module" / unit) for unit in units), "-o", str(target)]
    done = subprocess.run(command, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    return tmp_path


@pytest.mark.any_interpreter
def test_a_call_with_more_arguments_than_any_call_site_passes_them_all(tmp_path):
    # Before the argument vector was sized from the call, sixteen arguments
    # wrote past a nine-slot array on the stack.
    path = _native_module(tmp_path, "many_arguments.cpp", "body.cpp", "operations.cpp",
                          "errors.cpp", "traceback.cpp", "constants.cpp", "process.cpp")
    child = run_python(
        """
        import many_arguments
        args, kwargs = many_arguments.call_many(lambda *args, **kwargs: (args, kwargs))
        report(args=list(args), kwargs=list(kwargs.items()))
        """,
        path=os.pathsep.join([str(path), MODULE_DIR]),
    )
    assert child.report == {
        "args": list(range(10)),
        "kwargs": [[f"k{i}", 10 + i] for i in range(6)],
    }


@pytest.mark.parametrize("method", ["wait_until_running", "load"])
def test_missing_method_fails_as_the_interpreters_own_call_does(world, workdir, monkeypatch, method):
    monkeypatch.delattr(fake_boto3.Instance, method)
    bare = fake_boto3.Instance.__new__(fake_boto3.Instance)
    with pytest.raises(AttributeError) as theirs:
        getattr(bare, method)()

    with pytest.raises(AttributeError) as ours:
        skyrig.create_instance(skyrig.Credentials("AKID", "SECRET"))

    assert str(ours.value) == str(theirs.value)
    # The name and the object, where the interpreter records them (3.10 on).
    assert getattr(ours.value, "name", None) == getattr(theirs.value, "name", None)
    assert type(getattr(ours.value, "obj", None)) is type(getattr(theirs.value, "obj", None))
