import gc
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from support import ROOTKEY, started_moto_server  # noqa: E402

# Never let a test reach a real account: dummy keys, no profile or config
# file, and the region the module would use anyway.
_AWS_ENV = {
    "AWS_ACCESS_KEY_ID": "testing",
    "AWS_SECRET_ACCESS_KEY": "testing",
    "AWS_SESSION_TOKEN": "testing",
    "AWS_DEFAULT_REGION": "eu-central-1",
    "AWS_CONFIG_FILE": os.devnull,
    "AWS_SHARED_CREDENTIALS_FILE": os.devnull,
    "AWS_EC2_METADATA_DISABLED": "true",
    # moto's EC2 emulation loads hundreds of public machine images into
    # every region it sets up unless told not to; no test looks one up.
    "MOTO_EC2_LOAD_DEFAULT_AMIS": "false",
}
for _name in ("AWS_PROFILE", "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_EC2"):
    os.environ.pop(_name, None)
os.environ.update(_AWS_ENV)

import skyrig  # noqa: E402  (after the environment is safe)

from fake_boto3 import World  # noqa: E402

# Under tools/sanitize.sh each process that runs tests (an xdist worker, or
# plain pytest) names them as they start, in a file named by its pid as the
# sanitizers' reports are, so that a report at a worker's exit can be traced
# to the tests that worker ran.
_TESTS_BY_PID = os.environ.get("SKYRIG_SANITIZER_TESTS")
if _TESTS_BY_PID:

    def pytest_runtest_logstart(nodeid, location):
        with open(os.path.join(_TESTS_BY_PID, str(os.getpid())), "a") as tests:
            tests.write(nodeid + "\n")


@pytest.fixture(scope="module", autouse=True)
def _frozen_heap():
    """Moves everything that exists before a test module's first test out
    of the collector's sight (moto and boto3 leave a great many objects), so
    that a gc.collect() in a test walks only what the module's tests made."""
    gc.collect()
    gc.freeze()
    yield
    gc.unfreeze()


@pytest.fixture(autouse=True)
def _restore_module():
    """Each test may rebind or delete module attributes; put them back."""
    saved = dict(skyrig.__dict__)
    yield
    skyrig.__dict__.clear()
    skyrig.__dict__.update(saved)


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """A scratch current directory."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def rootkey(workdir):
    """A valid credentials file in the current directory."""
    path = workdir / "rootkey.csv"
    path.write_text(ROOTKEY)
    return path


@pytest.fixture
def world(monkeypatch):
    """The recording fake of boto3, installed as skyrig.boto3."""
    fake = World()
    monkeypatch.setattr(skyrig, "boto3", fake.boto3)
    return fake


@pytest.fixture
def ec2_mock():
    """moto's in-process EC2 emulation for the length of a test."""
    from moto import mock_aws

    with mock_aws():
        yield


@pytest.fixture(scope="session")
def moto_server():
    """moto's EC2 emulation as a server on 127.0.0.1; yields its endpoint URL."""
    with started_moto_server() as (_, endpoint):
        yield endpoint
