"""The mechanics every function body shares, where they meet hostile objects."""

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
