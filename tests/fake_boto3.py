"""A recording stand-in for boto3, for tests where the exact calls matter.

Every SDK operation and every attribute the module reads from an SDK object
is logged in ``world.log`` as ``(operation, args, kwargs)``; any operation
can be made to raise by putting an exception into ``world.failures`` under
its name.  Install it with ``monkeypatch.setattr(skyrig, "boto3", world.boto3)``.
``FaultWorld`` adds a fault at one call and a hook after each call.
"""

from __future__ import annotations

import sys

from botocore.exceptions import ClientError


def client_error(code, operation="Operation"):
    """A real botocore ClientError carrying ``code``."""
    return ClientError({"Error": {"Code": code, "Message": code}}, operation)


# The service's refusal for a resource that is already there, per operation.
DUPLICATE = {
    "ec2.create_key_pair": "InvalidKeyPair.Duplicate",
    "ec2.create_security_group": "InvalidGroup.Duplicate",
    "security_group.authorize_ingress": "InvalidPermission.Duplicate",
}


class World:
    """The fake account: what exists, what each operation returns or raises."""

    def __init__(self):
        self.log = []
        self.failures = {}
        self.key_material = "-----BEGIN RSA PRIVATE KEY-----\nfake\n-----END RSA PRIVATE KEY-----"
        self.groups = [Group(self, "sg-1", "norv_tuto_sg")]
        self.found_instances = []  # what ec2.instances.filter yields
        self.launched_state = "pending"
        self.public_ip = "192.0.2.10"
        self.boto3 = Boto3(self)

    def record(self, operation, *args, **kwargs):
        self.log.append((operation, args, kwargs))
        failure = self.failures.get(operation)
        if failure is not None:
            raise failure

    def operations(self):
        return [entry[0] for entry in self.log]

    def calls(self, operation):
        return [(args, kwargs) for name, args, kwargs in self.log if name == operation]

    def refuse_creations(self):
        """Make stages 1 to 4 meet an account that has everything."""
        for operation, code in DUPLICATE.items():
            self.failures[operation] = client_error(code)


class Boto3:
    def __init__(self, world):
        self._world = world

    def Session(self, *args, **kwargs):
        self._world.record("boto3.Session", *args, **kwargs)
        return Session(self._world)


class Session:
    def __init__(self, world):
        self._world = world

    def resource(self, *args, **kwargs):
        self._world.record("session.resource", *args, **kwargs)
        return EC2(self._world)


class Collection:
    """An SDK collection: filter() gives an iterable that can be listed again."""

    def __init__(self, world, name, items):
        self._world = world
        self._name = name
        self._items = items

    def filter(self, *args, **kwargs):
        self._world.record(self._name + ".filter", *args, **kwargs)
        return Listing(self._world, self._name, self._items)


class Listing:
    def __init__(self, world, name, items):
        self._world = world
        self._name = name
        self._items = items
        self.listed = 0

    def __iter__(self):
        self.listed += 1
        self._world.record(self._name + ".__iter__")
        items = self._items() if callable(self._items) else self._items
        return iter(list(items))


class EC2:
    def __init__(self, world):
        self._world = world

    def create_key_pair(self, *args, **kwargs):
        self._world.record("ec2.create_key_pair", *args, **kwargs)
        return KeyPair(self._world, kwargs.get("KeyName"))

    def create_security_group(self, *args, **kwargs):
        self._world.record("ec2.create_security_group", *args, **kwargs)
        return Group(self._world, "sg-new", kwargs.get("GroupName"))

    @property
    def security_groups(self):
        self._world.record("ec2.security_groups")
        return Collection(self._world, "ec2.security_groups", lambda: self._world.groups)

    @property
    def instances(self):
        self._world.record("ec2.instances")
        return Collection(self._world, "ec2.instances", lambda: self._world.found_instances)

    def create_instances(self, *args, **kwargs):
        self._world.record("ec2.create_instances", *args, **kwargs)
        return [Instance(self._world, "i-new", self._world.launched_state)]


class KeyPair:
    def __init__(self, world, name):
        self._world = world
        self.name = name

    @property
    def key_material(self):
        self._world.record("key_pair.key_material")
        return self._world.key_material

    def delete(self, *args, **kwargs):
        self._world.record("key_pair.delete", *args, **kwargs)


class Group:
    def __init__(self, world, group_id, name):
        self._world = world
        self._id = group_id
        self._name = name

    @property
    def id(self):
        self._world.record("security_group.id")
        return self._id

    @property
    def group_name(self):
        self._world.record("security_group.group_name")
        return self._name

    def authorize_ingress(self, *args, **kwargs):
        self._world.record("security_group.authorize_ingress", *args, **kwargs)
        # One rule alone can be refused: failures[("authorize_ingress", port)].
        refusal = self._world.failures.get(("authorize_ingress", kwargs.get("FromPort")))
        if refusal is not None:
            raise refusal


class Address:
    def __init__(self, world):
        self._world = world

    @property
    def public_ip(self):
        self._world.record("instance.classic_address.public_ip")
        return self._world.public_ip


class Instance:
    def __init__(self, world, instance_id, state):
        self._world = world
        self.id = instance_id
        self._state = state

    def create_tags(self, *args, **kwargs):
        self._world.record("instance.create_tags", *args, **kwargs)

    @property
    def state(self):
        self._world.record("instance.state")
        return {"Code": 0, "Name": self._state}

    def wait_until_running(self, *args, **kwargs):
        self._world.record("instance.wait_until_running", *args, **kwargs)

    def load(self, *args, **kwargs):
        self._world.record("instance.load", *args, **kwargs)

    @property
    def classic_address(self):
        self._world.record("instance.classic_address")
        return Address(self._world)


class FaultWorld(World):
    """The fake account, with a fault at one call index and a hook after each call.

    Also notes, for every call, how many complete lines stdout held when it
    was made, and which calls raised.  The scenario "existing" is an account
    that has everything, with one running instance.
    """

    def __init__(self, scenario, fault_at=None, fault=None, after_call=None):
        super().__init__()
        self.fault_at = fault_at
        self.fault = fault
        self.after_call = after_call
        self.printed_before = []
        self.raised = set()
        if scenario == "existing":
            self.refuse_creations()
            self.found_instances = [Instance(self, "i-old", "running")]

    def record(self, operation, *args, **kwargs):
        index = len(self.log)
        getvalue = getattr(sys.stdout, "getvalue", None)
        self.printed_before.append(getvalue().count("\n") if getvalue else None)
        try:
            if index == self.fault_at:
                self.log.append((operation, args, kwargs))
                raise self.fault
            super().record(operation, *args, **kwargs)
        except BaseException:
            self.raised.add(index)
            raise
        finally:
            if self.after_call is not None:
                self.after_call(index)

    def key_pair_created(self):
        return any(
            name == "ec2.create_key_pair" and index not in self.raised
            for index, name in enumerate(self.operations())
        )
