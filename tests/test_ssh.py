"""`skyrig ssh` and `skyrig ssh-config` as a user drives them: the console
script against moto's server on 127.0.0.1, the instance's console output
shaped through botocore's event system (tests/inject/sitecustomize.py), and a
real OpenSSH server on 127.0.0.1 to log in to."""

import base64
import json
import os
import pwd
import shlex
import shutil
import socket
import stat
import struct
import subprocess
from pathlib import Path

import pytest

from support import free_port
from test_cli import COMMAND, ec2, home, server, skyrig  # noqa: F401  (fixtures)

pytestmark = pytest.mark.skipif(COMMAND is None, reason="no console script for the command line")

KEY_FILE = "norv_tuto_key.pem"
KNOWN_HOSTS = "norv_tuto_key.known_hosts"
BEGIN = "-----BEGIN SSH HOST KEY KEYS-----"
END = "-----END SSH HOST KEY KEYS-----"
ME = pwd.getpwuid(os.geteuid()).pw_name


def _keygen(folder, name, kind, bits=None):
    path = Path(folder) / name
    args = ["ssh-keygen", "-q", "-t", kind, "-N", "", "-C", "", "-f", str(path)]
    if bits:
        args[4:4] = ["-b", str(bits)]
    subprocess.run(args, check=True, capture_output=True)
    kind_name, blob = path.with_suffix(".pub").read_text().split()[:2]
    return path, f"{kind_name} {blob}"


@pytest.fixture(scope="module")
def host_keys(tmp_path_factory):
    """One public host key of each type ssh pins, as "TYPE BASE64"."""
    if shutil.which("ssh-keygen") is None:
        pytest.skip("no ssh-keygen on PATH")
    folder = tmp_path_factory.mktemp("host-keys")
    kinds = {"ed25519": ("ed25519", None), "ecdsa256": ("ecdsa", 256),
             "ecdsa384": ("ecdsa", 384), "ecdsa521": ("ecdsa", 521), "rsa": ("rsa", 2048)}
    return {name: _keygen(folder, name, *kind)[1] for name, kind in kinds.items()}


@pytest.fixture
def setup(home, server):
    """A run's setup against moto's server: key pair, key file, instance."""
    run = skyrig(home, server)
    assert run.returncode == 0, run.stderr
    [instance] = ec2(server).describe_instances(
        Filters=[{"Name": "instance-state-name", "Values": ["running"]}])["Reservations"]
    return instance["Instances"][0]


def _console(home, text):
    path = home / "console.txt"
    path.write_text(text)
    return {"SKYRIG_TEST_CONSOLE": str(path)}


def _block(*lines, prefix=""):
    return "\n".join(prefix + line for line in (BEGIN, *lines, END)) + "\n"


def _pinned(home):
    path = home / KNOWN_HOSTS
    return path.read_text().splitlines() if path.exists() else None


# --- the console parser ----------------------------------------------------

AMAZON_LINUX = """\
[    0.000000] Linux version 6.1.61-85.141.amzn2023.x86_64 (mockbuild@ip-10-0-33-91)
[   12.418232] cloud-init[1612]: Cloud-init v. 22.2.2 running 'modules:config'
ec2: #############################################################
ec2: -----BEGIN SSH HOST KEY FINGERPRINTS-----
ec2: 256 SHA256:Jv3kDLd4F9yU6fKzS8uQ2eC9pvB0n1m5a7c3x2ZQk8Y no comment (ECDSA)
ec2: 256 SHA256:1Fq7bM0rTQ3n5cWbH2iLx8VwE6k4o9yRz0pAaS3dUu4 no comment (ED25519)
ec2: -----END SSH HOST KEY FINGERPRINTS-----
ec2: #############################################################
{block}cloud-init[1612]: Cloud-init v. 22.2.2 finished at Fri, 25 Dec 2026 03:00:00 +0000.
"""

UBUNTU = """\
[   25.103944] cloud-init[1301]: Generating public/private ed25519 key pair.
<14>Dec 25 03:00:01 cloud-init: #############################################################
<14>Dec 25 03:00:01 cloud-init: -----BEGIN SSH HOST KEY FINGERPRINTS-----
<14>Dec 25 03:00:01 cloud-init: 256 SHA256:Zt0gx7... root@ip-172-31-5-20 (ED25519)
<14>Dec 25 03:00:01 cloud-init: -----END SSH HOST KEY FINGERPRINTS-----
{block}
Ubuntu 22.04.3 LTS ip-172-31-5-20 ttyS0
"""


def _non_canonical(key):
    """The key with set bits past its blob's end: base64 that decodes to
    the same bytes but is not what ssh-keygen writes."""
    kind, text = key.split()
    assert text.endswith("=") and not text.endswith("==")
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
    last = alphabet.index(text[-2])
    return f"{kind} {text[:-2]}{alphabet[last | 1]}="


def _relabelled(key, kind):
    return f"{kind} {key.split()[1]}"


def _blob_of(kind, body=b"\0\0\0\x20" + bytes(32)):
    return base64.b64encode(struct.pack(">I", len(kind)) + kind.encode() + body).decode()


CONSOLE_CASES = {
    # name: (console built from the keys, the keys kept, in order)
    "amazon linux, ec2: prefix": (
        lambda k: AMAZON_LINUX.format(block=_block(k["ecdsa256"], k["ed25519"], k["rsa"],
                                                   prefix="ec2: ")),
        ["ecdsa256", "ed25519", "rsa"]),
    "ubuntu, syslog stamps and comments": (
        lambda k: UBUNTU.format(block=_block(*(k[n] + " root@ip-172-31-5-20"
                                               for n in ("ecdsa256", "ed25519", "rsa")),
                                             prefix="<14>Dec 25 03:00:01 cloud-init: ")),
        ["ecdsa256", "ed25519", "rsa"]),
    "debian, every type, no prefix": (
        lambda k: "Debian GNU/Linux 12 localhost ttyS0\n" + _block(*k.values()),
        ["ed25519", "ecdsa256", "ecdsa384", "ecdsa521", "rsa"]),
    "several blocks: the last one": (
        lambda k: _block(k["rsa"]) + "reboot: Restarting system\n" + _block(k["ed25519"]),
        ["ed25519"]),
    "an unended block after an ended one": (
        lambda k: _block(k["rsa"]) + BEGIN + "\n" + k["ed25519"] + "\n",
        ["rsa"]),
    "refused lines among kept ones": (
        lambda k: _block(
            "ssh-dss " + _blob_of("ssh-dss"),                       # a type not listed
            "sk-ssh-ed25519@openssh.com " + _blob_of("sk-ssh-ed25519@openssh.com"),
            _non_canonical(k["ecdsa256"]),                          # bits past the end
            k["ecdsa256"].rstrip("="),                              # padding missing
            k["ed25519"] + "*",                                     # a stray character
            k["ed25519"][:20] + " " + k["ed25519"][20:],            # cut in two
            _relabelled(k["ed25519"], "ssh-rsa"),                   # blob of another type
            "ssh-ed25519 " + base64.b64encode(b"\0\0\0\xffssh-ed25519").decode(),  # cut blob
            "ssh-ed25519",
            "garbage \x1b[31m ssh-rsa\x1b[0m",
            "prefixssh-ed25519 " + k["ed25519"].split()[1],         # not a word of its own
            k["ecdsa384"],
            "ec2: " + k["ed25519"]),
        ["ecdsa384", "ed25519"]),
}

NO_KEYS_CASES = {
    "fingerprints only": lambda k: AMAZON_LINUX.format(block=""),
    "an unended block": lambda k: "boot\n" + BEGIN + "\n" + k["ed25519"] + "\n",
    "keys outside a block": lambda k: k["ed25519"] + "\n" + END + "\n",
    "only refused lines": lambda k: _block(_relabelled(k["rsa"], "ssh-ed25519"), "ssh-rsa AAAA"),
    "empty": lambda k: "",
}


@pytest.mark.parametrize("case", CONSOLE_CASES)
def test_console_host_keys_kept_and_refused(case, host_keys, setup, home, server):
    console, kept = CONSOLE_CASES[case]
    # Keys of another instance, a comment and a revocation stay as they
    # are; a line naming this instance without a key goes.
    instance_id = setup["InstanceId"]
    others = ["i-0aaaaaaaaaaaaaaaa " + host_keys["rsa"], "# my own note",
              f"@revoked {instance_id} {host_keys['ecdsa521']}"]
    stale = [f"{instance_id} ssh-ed25519", f"10.0.0.1,{instance_id}"]
    (home / KNOWN_HOSTS).write_text("\n".join([others[0], stale[0], *others[1:], stale[1]]) + "\n")
    result = skyrig(home, server, "ssh", "--user", "u", "--print", **_console(home, console(host_keys)))
    assert result.returncode == 0, result.stderr
    assert _pinned(home) == others + [f"{instance_id} {host_keys[name]}" for name in kept]
    assert stat.S_IMODE((home / KNOWN_HOSTS).stat().st_mode) == 0o600
    assert sorted(p.name for p in home.iterdir()) == sorted(
        ["rootkey.csv", KEY_FILE, KNOWN_HOSTS, "console.txt"])


@pytest.mark.parametrize("case", NO_KEYS_CASES)
def test_console_without_host_keys_pins_nothing(case, host_keys, setup, home, server):
    result = skyrig(home, server, "ssh", "--user", "u", "--wait", "0",
                    **_console(home, NO_KEYS_CASES[case](host_keys)))
    assert result.returncode == 1
    error, hint = result.stderr.splitlines()
    assert error == (f"skyrig: error: the host keys of instance {setup['InstanceId']} have not "
                     "appeared in its console output yet")
    assert "--accept-new" in hint
    assert result.stdout == "" and _pinned(home) is None


def test_pinned_keys_are_used_as_they_are(host_keys, setup, home, server):
    instance_id = setup["InstanceId"]
    first = skyrig(home, server, "ssh", "--user", "u", "--print",
                   **_console(home, _block(host_keys["ed25519"])))
    assert first.returncode == 0, first.stderr
    # The console now shows another key: the pinned one stays, so that ssh
    # is the one to catch a host key that changed.
    again = skyrig(home, server, "ssh", "--user", "u", "--print",
                   **_console(home, _block(host_keys["rsa"])))
    assert again.returncode == 0, again.stderr
    assert _pinned(home) == [f"{instance_id} {host_keys['ed25519']}"]
    shown = json.loads(skyrig(home, server, "status", "--json").stdout)
    assert [i["host_keys_pinned"] for i in shown["instances"]] == [True]
    assert f"  {instance_id}  running  {setup['PublicIpAddress']}  host keys pinned" in skyrig(
        home, server, "status").stdout.splitlines()


def test_wait_polls_the_console_then_names_accept_new(setup, home, server):
    # moto's console output never holds host keys.
    result = skyrig(home, server, "ssh", "--user", "u", "--wait", "1")
    assert result.returncode == 1
    *progress, error, hint = result.stderr.splitlines()
    assert progress == [f"* Waiting for the host keys in the console output of "
                        f"{setup['InstanceId']} (1 s left)..."]
    assert "have not appeared in its console output yet" in error and "--accept-new" in hint
    assert json.loads(skyrig(home, server, "status", "--json").stdout)["instances"][0][
        "host_keys_pinned"] is False


# --- the command line ssh runs, and the config block -----------------------

def _expected_words(folder, instance_id, user, address, check="yes", extra=()):
    known = str(folder / KNOWN_HOSTS).replace("\\", "\\\\").replace('"', '\\"')
    return ["ssh", "-i", str(folder / KEY_FILE), "-o", "IdentitiesOnly=yes",
            "-o", f"HostKeyAlias={instance_id}", "-o", f'UserKnownHostsFile="{known}"',
            "-o", "HashKnownHosts=no", "-o", f"StrictHostKeyChecking={check}", *extra,
            "--", f"{user}@{address}"]


def _ssh_g(*args):
    """What ssh makes of its options: each name with its first value."""
    shown = subprocess.run(["ssh", "-G", *args], capture_output=True, text=True, timeout=30)
    assert shown.returncode == 0, shown.stderr
    seen = {}
    for line in shown.stdout.splitlines():
        name, value = line.split(" ", 1)
        seen.setdefault(name, value)
    return seen


@pytest.fixture
def odd_folder(home, server, setup):
    """The setup moved to a folder whose path has blanks, quotes and a
    backslash."""
    folder = home / 'my "keys" \\ Bob\'s'
    folder.mkdir()
    for name in ("rootkey.csv", KEY_FILE):
        (home / name).rename(folder / name)
    return folder


@pytest.mark.skipif(shutil.which("ssh") is None, reason="no ssh on PATH")
def test_print_gives_the_command_ssh_reads_back(odd_folder, setup, server):
    result = skyrig(odd_folder, server, "ssh", "--user", "me", "--accept-new", "--print",
                    "-o", "Port=2222", "-o", "ConnectTimeout=5", "--", "ls", "-la", "a b")
    assert (result.returncode, result.stderr) == (0, "")
    words = shlex.split(result.stdout)
    instance_id, address = setup["InstanceId"], setup["PublicIpAddress"]
    assert words == _expected_words(odd_folder, instance_id, "me", address, "accept-new",
                                    ["-o", "Port=2222", "-o", "ConnectTimeout=5"]) + [
        "ls", "-la", "a b"]
    # ssh itself reads the options as meant, paths included.
    seen = _ssh_g("-F", "/dev/null", *words[1:-3])
    assert seen["identityfile"] == str(odd_folder / KEY_FILE)
    assert seen["userknownhostsfile"] == str(odd_folder / KNOWN_HOSTS)
    assert (seen["hostkeyalias"], seen["hostname"], seen["user"], seen["port"]) == (
        instance_id, address, "me", "2222")
    assert (seen["identitiesonly"], seen["hashknownhosts"], seen["stricthostkeychecking"]) == (
        "yes", "no", "accept-new")


@pytest.mark.skipif(shutil.which("ssh") is None, reason="no ssh on PATH")
@pytest.mark.parametrize("alias, accept_new", [(None, False), ("box", True)])
def test_ssh_config_block_is_read_by_ssh(alias, accept_new, host_keys, odd_folder, setup, server):
    args = ["ssh-config", "--user", "me"] + (["--host", alias] if alias else [])
    args += ["--accept-new"] if accept_new else []
    result = skyrig(odd_folder, server, *args, **_console(odd_folder, _block(host_keys["ed25519"])))
    assert (result.returncode, result.stderr) == (0, "")
    lines = result.stdout.splitlines()
    name = alias or "norv_tuto_instance"
    assert lines[0] == f"Host {name}" and all(line.startswith("  ") for line in lines[1:])
    config = odd_folder / "config"
    config.write_text(result.stdout)
    seen = _ssh_g("-F", str(config), name)
    assert (seen["hostname"], seen["user"], seen["hostkeyalias"]) == (
        setup["PublicIpAddress"], "me", setup["InstanceId"])
    assert seen["identityfile"] == str(odd_folder / KEY_FILE)
    assert seen["userknownhostsfile"] == str(odd_folder / KNOWN_HOSTS)
    assert (seen["identitiesonly"], seen["hashknownhosts"]) == ("yes", "no")
    assert seen["stricthostkeychecking"] == ("accept-new" if accept_new else "true")
    pinned = _pinned(odd_folder)
    assert pinned is None if accept_new else pinned == [
        f"{setup['InstanceId']} {host_keys['ed25519']}"]


# --- the login name --------------------------------------------------------

IMAGES = [
    ({"Name": "bitnami-wordpress-6.4.2-0-linux-debian-11-x86_64-hvm-ebs"}, "bitnami"),
    ({"Name": "al2023-ami-2023.3.20231218.0-kernel-6.1-x86_64"}, "ec2-user"),
    ({"Name": "amzn2-ami-kernel-5.10-hvm-2.0.20231218.0-x86_64-gp2",
      "Description": "Amazon Linux 2 Kernel 5.10 AMI"}, "ec2-user"),
    ({"Name": "RHEL-9.3.0_HVM-20231101-x86_64-5-Hourly2-GP3",
      "PlatformDetails": "Red Hat Enterprise Linux"}, "ec2-user"),
    ({"Name": "suse-sles-15-sp5-v20231220-hvm-ssd-x86_64"}, "ec2-user"),
    ({"Name": "OL9.3-x86_64-HVM-2023-12-11", "Description": "Oracle Linux 9 update 3"}, "ec2-user"),
    ({"Name": "AlmaLinux OS 9.3.20231113 x86_64"}, "ec2-user"),
    ({"Name": "FreeBSD 14.0-RELEASE-amd64-f3c3c9b2"}, "ec2-user"),
    ({"Name": "ubuntu/images/hvm-ssd/ubuntu-jammy-22.04-amd64-server-20231207"}, "ubuntu"),
    ({"Name": "debian-12-amd64-20231013-1532", "ImageOwnerAlias": "amazon"}, "admin"),
    ({"Name": "Fedora-Cloud-Base-39-1.5.x86_64-hvm-us-east-1-gp3-0"}, "fedora"),
    ({"Name": "CentOS Stream 9 x86_64 20231127"}, "centos"),
    ({"Name": "Rocky-9-EC2-Base-9.3-20231113.0.x86_64"}, "rocky"),
]


@pytest.mark.parametrize("image, user", IMAGES, ids=[i["Name"].split()[0][:24] for i, _ in IMAGES])
def test_login_name_from_the_image(image, user, setup, home, server):
    result = skyrig(home, server, "ssh", "--accept-new", "--print",
                    SKYRIG_TEST_IMAGE=json.dumps({"ImageId": setup["ImageId"], **image}))
    assert (result.returncode, result.stderr) == (0, "")
    assert shlex.split(result.stdout)[-1] == f"{user}@{setup['PublicIpAddress']}"


@pytest.mark.parametrize("env", [
    {"SKYRIG_TEST_IMAGE": json.dumps({"Name": "windows_server_2022", "PlatformDetails": "Windows"})},
    {"SKYRIG_TEST_IMAGE": "null"},
    {"SKYRIG_TEST_REFUSE": "DescribeImages:InvalidAMIID.NotFound"},
], ids=["unknown system", "image gone", "image refused"])
def test_unknown_image_tries_ec2_user_and_names_user(env, setup, home, server):
    result = skyrig(home, server, "ssh", "--accept-new", "--print", **env)
    assert result.returncode == 0, result.stderr
    assert shlex.split(result.stdout)[-1] == f"ec2-user@{setup['PublicIpAddress']}"
    [note] = result.stderr.splitlines()
    assert note.startswith("skyrig: note: ") and "--user NAME" in note


# --- refusals --------------------------------------------------------------

def test_no_instance_says_skyrig_makes_one(home, server):
    result = skyrig(home, server, "ssh", "--accept-new")
    assert result.returncode == 1
    error, hint = result.stderr.splitlines()
    assert error == ("skyrig: error: no pending or running instance is tagged "
                     "Name=\"norv_tuto_instance\" in region eu-central-1")
    assert "run skyrig" in hint


def test_a_stopped_instance_is_named_as_stopped(setup, home, server):
    ec2(server).stop_instances(InstanceIds=[setup["InstanceId"]])
    result = skyrig(home, server, "ssh-config", "--accept-new")
    assert result.returncode == 1
    assert result.stderr.splitlines()[0].endswith(f"({setup['InstanceId']} is stopped)")


def test_a_pending_instance_is_waited_for(setup, home, server):
    report_file = home / "at-exit.json"
    result = skyrig(home, server, "ssh", "--accept-new", "--user", "u", "--print",
                    SKYRIG_TEST_PENDING="1", SKYRIG_TEST_AT_EXIT=str(report_file))
    assert result.returncode == 0, result.stderr
    assert result.stderr == f"* Waiting for instance {setup['InstanceId']} until running...\n"
    printed = result.stdout.removesuffix("at exit: handler ran")
    assert shlex.split(printed)[-1] == f"u@{setup['PublicIpAddress']}"
    # Every 2 s instead of the SDK's 15, within its bound of 40 polls.
    assert json.loads(report_file.read_text())["waits"] == [
        ["InstanceRunning", 15, 40, {"Delay": 2, "MaxAttempts": 300}]]


def test_no_public_address(setup, home, server):
    result = skyrig(home, server, "ssh", "--accept-new", SKYRIG_TEST_NO_PUBLIC_IP="1")
    assert result.returncode == 1
    assert result.stderr.splitlines()[0] == (
        f"skyrig: error: instance {setup['InstanceId']} has no public IP address")


def _other_owner(path, server):
    if os.geteuid() != 0:
        pytest.skip("giving a file to another user needs root")
    os.chown(path, 65534, 65534)


def _another_key_pairs_file(path, server):
    """The key of the key pair of the same name in another region, owner-only
    as a run saves it."""
    path.write_text(ec2(server, "us-east-1").create_key_pair(KeyName="norv_tuto_key")["KeyMaterial"])


@pytest.mark.parametrize("spoil, error, hint", [
    (lambda p, _: p.chmod(0o640), "may be read by others (mode 0640)", f"chmod 600 {KEY_FILE}"),
    (lambda p, _: p.chmod(0o604), "may be read by others (mode 0604)", f"chmod 600 {KEY_FILE}"),
    (_other_owner, "belongs to another user (uid 65534)", "of your own"),
    (lambda p, _: p.unlink(), f"there is no key file {KEY_FILE} in this folder", "skyrig destroy"),
    (lambda p, _: (p.unlink(), p.mkdir()), "is not a regular file", "private key"),
    (_another_key_pairs_file,
     f'the key file {KEY_FILE} does not fit key pair "norv_tuto_key" in region eu-central-1',
     'put the file of key pair "norv_tuto_key" there'),
], ids=["mode 0640", "mode 0604", "another owner", "missing", "a directory", "another key pair's"])
def test_key_file_refusals(spoil, error, hint, setup, home, server):
    spoil(home / KEY_FILE, server)
    result = skyrig(home, server, "ssh", "--accept-new", "--user", "u", "--print")
    assert result.returncode == 1
    first, second = result.stderr.splitlines()
    assert first.startswith("skyrig: error: ") and error in first
    assert hint in second
    assert result.stdout == ""


def test_a_key_file_whose_status_fails_is_an_os_error(setup, home, server):
    """A failure other than a missing file is told with its reason and path."""
    key_file = home / KEY_FILE
    key_file.unlink()
    key_file.symlink_to(KEY_FILE)
    result = skyrig(home, server, "ssh", "--accept-new", "--user", "u", "--print")
    assert result.returncode == 1
    assert "Too many levels of symbolic links" in result.stderr
    assert KEY_FILE in result.stderr
    assert "there is no key file" not in result.stderr
    assert result.stdout == ""


def test_a_key_file_it_cannot_read_is_left_to_ssh(setup, home, server):
    """A key under a passphrase is no key the comparison reads; ssh asks for
    the passphrase itself."""
    if shutil.which("ssh-keygen") is None:
        pytest.skip("no ssh-keygen on PATH")
    (home / KEY_FILE).unlink()
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "a passphrase", "-f",
                    str(home / KEY_FILE)], check=True, capture_output=True)
    result = skyrig(home, server, "ssh", "--accept-new", "--user", "u", "--print")
    assert result.returncode == 0, result.stderr
    assert shlex.split(result.stdout)[-1] == f"u@{setup['PublicIpAddress']}"


@pytest.mark.parametrize("args, error", [
    (["ssh", "--wait", "-1"], "--wait takes a number of seconds, 0 or more"),
    (["ssh", "--wait", "nan"], "--wait takes a number of seconds, 0 or more"),
    (["ssh", "--user", "a b"], "--user takes a login name"),
    (["ssh", "--user=-oProxyCommand=x"], "--user takes a login name"),
    (["ssh-config", "--host", "a*"], "cannot be a Host name"),
    (["ssh-config", "--host", "a\nProxyCommand x"], "cannot be a Host name"),
])
def test_words_that_would_change_the_command_are_refused(args, error, setup, home, server):
    result = skyrig(home, server, *args, "--accept-new")
    assert result.returncode == 1
    assert error in result.stderr.splitlines()[0]
    assert result.stdout == ""


def test_ssh_missing_from_path(setup, home, server, tmp_path):
    empty = tmp_path / "bin"
    empty.mkdir()
    result = skyrig(home, server, "ssh", "--accept-new", "--user", "u", PATH=str(empty))
    assert result.returncode == 1
    error, hint = result.stderr.splitlines()
    assert error == "skyrig: error: there is no ssh command on PATH"
    assert "OpenSSH" in hint


# --- a real login ----------------------------------------------------------

def _sshd_program():
    return shutil.which("sshd", path=os.pathsep.join(
        ["/usr/sbin", "/usr/local/sbin", os.environ.get("PATH", "")]))


def _wait_for_port(process, port, log):
    """Until the server answers, or fails the test when it ends first."""
    while process.poll() is None:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5):
                return
        except OSError:
            try:
                process.wait(timeout=0.1)
            except subprocess.TimeoutExpired:
                pass
    raise AssertionError("sshd ended: " + log.read_text(errors="replace"))


@pytest.fixture(scope="module")
def sshd(tmp_path_factory):
    """An OpenSSH server on 127.0.0.1 with its own host key and config; the
    test writes its authorized key.  Yields (port, host key, authorized keys path)."""
    program = _sshd_program()
    missing = [name for name, found in (("sshd", program), ("ssh", shutil.which("ssh")),
                                        ("ssh-keygen", shutil.which("ssh-keygen"))) if not found]
    if missing:
        if os.environ.get("CI") == "true" or os.environ.get("SKYRIG_REQUIRE_SSHD") == "1":
            pytest.fail(f"the real login is required here, but {' and '.join(missing)} is missing")
        pytest.skip(f"no {' and '.join(missing)} installed "
                    "(Debian: apt-get install openssh-server openssh-client)")
    if os.geteuid() == 0:
        # The package starts no service in a container, so its
        # privilege-separation folder may be missing.
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
    folder = tmp_path_factory.mktemp("sshd")
    host_key, public = _keygen(folder, "host_ed25519", "ed25519")
    authorized = folder / "authorized_keys"
    port = free_port()
    config = folder / "sshd_config"
    config.write_text("\n".join([
        f"Port {port}", "ListenAddress 127.0.0.1", f"HostKey {host_key}",
        f"AuthorizedKeysFile {authorized}", "StrictModes no", "UsePAM no",
        "PasswordAuthentication no", "KbdInteractiveAuthentication no",
        "PermitRootLogin prohibit-password", "PidFile none", f"AllowUsers {ME}", ""]))
    checked = subprocess.run([program, "-t", "-f", str(config)], capture_output=True, text=True,
                             env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"})
    assert checked.returncode == 0, checked.stderr
    # The server is not under test: it runs without a sanitizer run's
    # preloaded runtimes.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD" and "SAN_OPTIONS" not in k}
    log = folder / "sshd.log"
    with open(log, "wb") as log_file:
        process = subprocess.Popen([program, "-D", "-e", "-f", str(config)], env=env,
                                   stdin=subprocess.DEVNULL, stdout=log_file, stderr=log_file)
    try:
        _wait_for_port(process, port, log)
        yield port, public, authorized
    finally:
        process.terminate()
        process.wait(timeout=30)


def _other_known_hosts():
    """Every other known-hosts file ssh could write, as it is now."""
    home = Path(pwd.getpwuid(os.geteuid()).pw_dir)
    paths = [home / ".ssh" / "known_hosts", home / ".ssh" / "known_hosts2",
             Path("/etc/ssh/ssh_known_hosts"), Path("/etc/ssh/ssh_known_hosts2")]
    return {str(p): p.read_bytes() if p.exists() else None for p in paths}


def _login(home, server, port, console, *extra):
    return skyrig(home, server, "ssh", "--user", ME, *extra, "-o", "HostName=127.0.0.1",
                  "-o", f"Port={port}", "-o", "BatchMode=yes", "--", "echo", "ok",
                  **_console(home, console))


def test_real_login_checks_the_pinned_host_key(sshd, host_keys, setup, home, server):
    port, server_key, authorized = sshd
    public = subprocess.run(["ssh-keygen", "-y", "-f", str(home / KEY_FILE)],
                            capture_output=True, text=True, check=True).stdout
    authorized.write_text(public)
    before = _other_known_hosts()
    instance_id = setup["InstanceId"]

    # Another key on the console than the server's: ssh refuses.
    refused = _login(home, server, port, _block(host_keys["ed25519"], prefix="ec2: "))
    assert refused.returncode == 255
    assert "Host key verification failed" in refused.stderr
    assert refused.stdout == ""
    assert _pinned(home) == [f"{instance_id} {host_keys['ed25519']}"]
    assert _other_known_hosts() == before
    assert sorted(p.name for p in home.iterdir()) == sorted(
        ["rootkey.csv", KEY_FILE, KNOWN_HOSTS, "console.txt"])

    # The server's own key: logged in, nothing asked.
    (home / KNOWN_HOSTS).unlink()
    done = _login(home, server, port, AMAZON_LINUX.format(block=_block(server_key, prefix="ec2: ")))
    assert (done.returncode, done.stdout) == (0, "ok\n"), done.stderr
    assert _pinned(home) == [f"{instance_id} {server_key}"]
    assert _other_known_hosts() == before


def test_real_login_with_accept_new_pins_the_first_key(sshd, setup, home, server):
    port, server_key, authorized = sshd
    public = subprocess.run(["ssh-keygen", "-y", "-f", str(home / KEY_FILE)],
                            capture_output=True, text=True, check=True).stdout
    authorized.write_text(public)
    before = _other_known_hosts()
    first = _login(home, server, port, "", "--accept-new")
    assert (first.returncode, first.stdout) == (0, "ok\n"), first.stderr
    # ssh wrote the key under the instance id, where the next run finds it.
    assert [line.split()[:3] for line in _pinned(home)] == [
        [setup["InstanceId"], *server_key.split()]]
    again = _login(home, server, port, "")
    assert (again.returncode, again.stdout) == (0, "ok\n"), again.stderr
    assert _other_known_hosts() == before


@pytest.mark.parametrize("name", ["100% mine", "${HOME}", "two\nlines"])
def test_a_path_ssh_would_rewrite_is_refused(name, setup, home, server):
    # ssh expands %-tokens and ${NAME} in these paths, and checks an -i path
    # before expanding it: no spelling reaches the file.
    folder = home / name
    folder.mkdir()
    for entry in ("rootkey.csv", KEY_FILE):
        (home / entry).rename(folder / entry)
    result = skyrig(folder, server, "ssh", "--accept-new", "--user", "u", "--print")
    assert result.returncode == 1
    assert result.stderr.startswith("skyrig: error: ssh cannot be given the path ")
    assert result.stdout == "" and sorted(p.name for p in folder.iterdir()) == [
        KEY_FILE, "rootkey.csv"]
