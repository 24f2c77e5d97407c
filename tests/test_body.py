"""The mechanics every function body shares, where they meet hostile objects."""

import pytest

import skyrig
from subprocess_helpers import run_python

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

    lines = capsys.readouterr().out.splitlines()
    checking = '* Checking if instance with tag "' + tag + '" already exists...'
    assert checking == '[* Checking if instance with tag "|tag]" already exists...'
    assert checking in lines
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

    last = capsys.readouterr().out.splitlines()[-1]
    assert last == "[=> Instance is running with public ip adress: |192.0.2.10]"
