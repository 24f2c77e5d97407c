"""Whether the key file fits the key pair, as the command line tells it:
`skyrig status` against the account's public keys, `skyrig up` warning when
no key file here fits, and a key pair a failed run could not delete again.
The command runs in a process of its own against moto's server, as in
tests/test_cli.py."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import textwrap

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, rsa

from test_cli import COMMAND, REGION, ROOTKEY, _env, _no_secret, ec2, home, server, skyrig, status_json  # noqa: F401

pytestmark = pytest.mark.skipif(COMMAND is None, reason="no command line to run")

KEY = "norv_tuto_key"
KEY_FILE = KEY + ".pem"
OTHER_REGION = "us-east-1"
FITS = f"Key file {KEY_FILE}: present, mode 0600, fits the key pair"
OTHER_KEY = (f'Key file {KEY_FILE}: present, mode 0600, does not fit the key pair "{KEY}" in {{}}: '
             "it holds another key (of a key pair in another region, or of one deleted since)")
UNREADABLE = f"Key file {KEY_FILE}: present, mode 0600, not a private key this command can read"


def key_pair_fact(home, server, *args):
    return status_json(home, server, *args)["key_pair"]


def body_lines(pem):
    """The base64 lines of a PEM text: what no output may show."""
    return [line for line in pem.splitlines() if line and not line.startswith("-----")]


def check_no_key_shown(result, *pems):
    _no_secret(result)
    for pem in pems:
        for line in body_lines(pem):
            assert line not in result.stdout and line not in result.stderr


def write_key(home, text, mode=0o600):
    path = home / KEY_FILE
    path.write_text(text)
    path.chmod(mode)
    return path


def new_key_pair(server, key_type="rsa", name=KEY):
    return ec2(server).create_key_pair(KeyName=name, KeyType=key_type)["KeyMaterial"]


def as_pkcs8(pem):
    key = serialization.load_pem_private_key(pem.encode(), password=None)
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption()).decode()


def rsa_pkcs1():
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                             serialization.NoEncryption()).decode()


def ed25519_openssh():
    key = ed25519.Ed25519PrivateKey.generate()
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.OpenSSH,
                             serialization.NoEncryption()).decode()


# --- does the key file fit? ---------------------------------------------------------

# How the file at the name is made from the account's own key of that type.
FORMS = {
    "rsa pkcs1": ("rsa", lambda material: material),
    "rsa pkcs8": ("rsa", as_pkcs8),
    "ed25519 openssh": ("ed25519", lambda material: material),
}


@pytest.mark.parametrize("form", FORMS)
def test_a_key_file_of_the_key_pair_fits(form, home, server):
    key_type, convert = FORMS[form]
    material = new_key_pair(server, key_type)
    text = convert(material)
    assert text.startswith({"rsa pkcs1": "-----BEGIN RSA PRIVATE KEY-----",
                            "rsa pkcs8": "-----BEGIN PRIVATE KEY-----",
                            "ed25519 openssh": "-----BEGIN OPENSSH PRIVATE KEY-----"}[form])
    write_key(home, text)

    result = skyrig(home, server, "status")

    assert result.returncode == 0, result.stderr
    assert FITS in result.stdout.splitlines()
    assert key_pair_fact(home, server)["key_file_fits"] is True
    check_no_key_shown(result, material, text)


def _truncated(material):
    lines = material.splitlines(keepends=True)
    return "".join(lines[: len(lines) // 2] + lines[-1:])


# The file at the name, from the account's key of that type, and whether it fits.
OTHER_FILES = {
    "another rsa key": ("rsa", lambda material: rsa_pkcs1(), False),
    "another ed25519 key": ("ed25519", lambda material: ed25519_openssh(), False),
    "an ed25519 key for an rsa key pair": ("rsa", lambda material: ed25519_openssh(), False),
    "truncated": ("rsa", _truncated, None),
    "truncated openssh": ("ed25519", _truncated, None),
    "encrypted": ("rsa", lambda material: serialization.load_pem_private_key(material.encode(), None)
                  .private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                 serialization.BestAvailableEncryption(b"passphrase")).decode(), None),
    "no key": ("rsa", lambda material: "just some notes\n", None),
    "empty": ("rsa", lambda material: "", None),
}


@pytest.mark.parametrize("case", OTHER_FILES)
def test_a_key_file_of_another_key_or_no_key_does_not_fit(case, home, server):
    key_type, make, fits = OTHER_FILES[case]
    material = new_key_pair(server, key_type)
    text = make(material)
    write_key(home, text)

    result = skyrig(home, server, "status")

    assert result.returncode == 0, result.stderr
    expected = OTHER_KEY.format(REGION) if fits is False else UNREADABLE
    assert expected in result.stdout.splitlines()
    assert key_pair_fact(home, server)["key_file_fits"] is fits
    check_no_key_shown(result, material, text)


def test_without_key_pair_or_key_file_nothing_is_compared(home, server):
    write_key(home, rsa_pkcs1())
    facts = key_pair_fact(home, server)
    assert (facts["exists"], facts["key_file_fits"]) == (False, None)
    lines = skyrig(home, server, "status").stdout.splitlines()
    assert f"Key file {KEY_FILE}: present, mode 0600" in lines

    (home / KEY_FILE).unlink()
    new_key_pair(server)
    facts = key_pair_fact(home, server)
    assert (facts["exists"], facts["key_file_exists"], facts["key_file_fits"]) == (True, False, None)


# --- two regions, one folder --------------------------------------------------------


def test_a_run_in_another_region_keeps_the_first_key(home, server):
    first = skyrig(home, server)
    assert (first.returncode, first.stderr) == (0, ""), first.stderr
    first_key = (home / KEY_FILE).read_bytes()

    second = skyrig(home, server, "--region", OTHER_REGION)

    assert second.returncode == 0, second.stderr
    assert second.stderr == f"skyrig: the earlier {KEY_FILE} was kept as {KEY_FILE}.~1~\n"
    assert (home / f"{KEY_FILE}.~1~").read_bytes() == first_key
    assert (home / KEY_FILE).read_bytes() != first_key
    here = skyrig(home, server, "status", "--region", OTHER_REGION).stdout.splitlines()
    assert FITS in here
    there = skyrig(home, server, "status").stdout.splitlines()
    assert OTHER_KEY.format(REGION) in there
    assert (f"Earlier key file {KEY_FILE}.~1~, kept by a run that saved a new key: fits the key pair; "
            f"put it in place with: mv '{KEY_FILE}.~1~' {KEY_FILE} (after moving {KEY_FILE} aside)") in there
    assert key_pair_fact(home, server)["key_file_fits"] is False
    assert key_pair_fact(home, server, "--region", OTHER_REGION)["key_file_fits"] is True


# --- up warns when no key file here fits ---------------------------------------------


WARNING = (f'skyrig: warning: no key file here fits the key pair "{KEY}" in {REGION}, '
           "so ssh will not get in with it")


@pytest.mark.parametrize("file", [None, "another key"], ids=["no key file", "another key"])
def test_up_warns_when_no_key_file_here_fits(file, home, server, tmp_path_factory):
    first = skyrig(home, server)
    assert (first.returncode, first.stderr) == (0, "")
    elsewhere = tmp_path_factory.mktemp("elsewhere")
    shutil.copy(home / "rootkey.csv", elsewhere)
    if file is not None:
        write_key(elsewhere, rsa_pkcs1())

    again = skyrig(elsewhere, server)

    assert again.returncode == 0
    assert again.stdout.splitlines()[-1].startswith("=> Instance is running")
    lines = again.stderr.splitlines()
    assert lines[0] == WARNING
    assert "skyrig destroy" in lines[1] and len(lines) == 2
    # Where the key is, a second run says nothing.
    assert skyrig(home, server).stderr == ""


# --- a key pair the run could not delete again --------------------------------------

REFUSED_DELETE = {"SKYRIG_TEST_REFUSE": "DeleteKeyPair:UnauthorizedOperation"}


def test_refused_deletion_with_the_key_in_the_new_file_is_told_and_status_names_it(home, server):
    (home / KEY_FILE).mkdir()

    result = skyrig(home, server, **REFUSED_DELETE)

    assert result.returncode == 1
    [new_file] = [name for name in os.listdir(home) if name.startswith(".skyrig-")]
    lines = result.stderr.splitlines()
    # The key pair was not deleted again, and the failure says no otherwise.
    assert lines[0] == ("skyrig: error: cannot save the private key to norv_tuto_key.pem: "
                        "a directory has that name")
    assert "deleted again" not in result.stderr.replace("could not be deleted again", "")
    assert lines[-1] == (f'skyrig: the key pair "{KEY}" could not be deleted again (UnauthorizedOperation); '
                         f"its private key is in {new_file}: put it in place with: mv {new_file} {KEY_FILE}")
    assert "Traceback" not in result.stderr and "Exception ignored" not in result.stderr
    (home / KEY_FILE).rmdir()
    status = skyrig(home, server, "status")
    assert (f"Leftover key file {new_file}, from a run stopped while saving it: fits the key pair; "
            f"put it in place with: mv {new_file} {KEY_FILE}") in status.stdout.splitlines()
    assert key_pair_fact(home, server)["leftover_key_files"] == [new_file]
    check_no_key_shown(result, (home / new_file).read_text())


def test_refused_deletion_without_a_saved_key_is_told(tmp_path, server):
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o777)
    (shared / "rootkey.csv").write_text(ROOTKEY)

    result = skyrig(shared, server, **REFUSED_DELETE)

    assert result.returncode == 1
    lines = result.stderr.splitlines()
    assert lines[0].startswith("skyrig: error: cannot save the private key to norv_tuto_key.pem: "
                               "the folder '.' may be written by other users")
    assert lines[-1].startswith(f'skyrig: the key pair "{KEY}" could not be deleted again (UnauthorizedOperation), '
                                "and nobody has its private key: delete it with `skyrig destroy`")
    assert sorted(os.listdir(shared)) == ["rootkey.csv"]


KILLED_AT_THE_RENAME = textwrap.dedent("""
    import os, signal, skyrig

    class KilledAtTheRename:
        def __getattr__(self, name):
            if name == "replace":
                return lambda *args: os.kill(os.getpid(), signal.SIGKILL)
            return getattr(os, name)

    skyrig.os = KilledAtTheRename()
    skyrig.main()
""")


def test_a_run_killed_at_the_rename_leaves_a_file_status_names(home, server):
    killed = subprocess.run([sys.executable, "-c", KILLED_AT_THE_RENAME], cwd=home, env=_env(server),
                            capture_output=True, text=True, timeout=120)
    assert killed.returncode == -signal.SIGKILL

    [new_file] = [name for name in os.listdir(home) if name.startswith(".skyrig-")]
    assert re.fullmatch(r"\.skyrig-[0-9a-f]{16}\.tmp", new_file)
    status = skyrig(home, server, "status")
    assert (f"Leftover key file {new_file}, from a run stopped while saving it: fits the key pair; "
            f"put it in place with: mv {new_file} {KEY_FILE}") in status.stdout.splitlines()
    facts = json.loads(skyrig(home, server, "status", "--json").stdout)["key_pair"]
    assert (facts["key_file_exists"], facts["leftover_key_files"]) == (False, [new_file])
    check_no_key_shown(status, (home / new_file).read_text())
