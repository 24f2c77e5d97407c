"""A zero-latency stand-in for boto3, for timing what skyrig itself costs.

It answers every operation a run uses straight from memory, records nothing
and checks nothing.  ``FakeBoto3(fresh=True)`` is an empty account (every
creation succeeds, no instance is found); ``fresh=False`` an account that
has everything (every creation is refused with the service's duplicate code,
the group and the instance are found).  Bind it as ``skyrig.boto3`` (and as
``plain.boto3``) for the length of a measurement.
"""

from botocore.exceptions import ClientError

KEY_MATERIAL = "-----BEGIN RSA PRIVATE KEY-----\n" + "A" * 1600 + "\n-----END RSA PRIVATE KEY-----"


def _refusal(code):
    # A real ClientError carrying the code, without botocore's message
    # formatting: the formatting would be the SDK's cost, not skyrig's.
    error = ClientError.__new__(ClientError)
    error.response = {"Error": {"Code": code}}
    error.operation_name = "Fake"
    return error


class _Address:
    public_ip = "192.0.2.10"


class _Instance:
    state = {"Code": 16, "Name": "running"}
    classic_address = _Address()

    def create_tags(self, **kwargs):
        return None

    def wait_until_running(self):
        return None

    def load(self):
        return None


class _KeyPair:
    key_material = KEY_MATERIAL


class _Group:
    id = "sg-0123456789abcdef0"
    group_name = "norv_tuto_sg"

    def __init__(self, fresh):
        self._fresh = fresh

    def authorize_ingress(self, **kwargs):
        if not self._fresh:
            raise _refusal("InvalidPermission.Duplicate")
        return None


class _Collection:
    def __init__(self, items):
        self._items = items

    def filter(self, **kwargs):
        return self._items


class _EC2:
    def __init__(self, fresh):
        self._fresh = fresh
        self._group = _Group(fresh)
        self._key_pair = _KeyPair()
        self._launched = [_Instance()]
        self.security_groups = _Collection((self._group,))
        self.instances = _Collection(() if fresh else (_Instance(),))

    def create_key_pair(self, **kwargs):
        if not self._fresh:
            raise _refusal("InvalidKeyPair.Duplicate")
        return self._key_pair

    def create_security_group(self, **kwargs):
        if not self._fresh:
            raise _refusal("InvalidGroup.Duplicate")
        return self._group

    def create_instances(self, **kwargs):
        return self._launched


class _Session:
    def __init__(self, ec2):
        self._ec2 = ec2

    def resource(self, service_name, region_name=None):
        return self._ec2


class FakeBoto3:
    def __init__(self, fresh):
        self._session = _Session(_EC2(fresh))

    def Session(self, aws_access_key_id=None, aws_secret_access_key=None):
        return self._session
