#!/usr/bin/env python3
"""The `skyrig` command's jobs as the plain boto3 script a user would write
instead: the same requests, the same lines, the SDK's defaults.

  python bench/plain_command.py [up|status|destroy]

up is bench/plain.py's main(); status sends the describe requests of
`skyrig status` and prints its text; destroy the requests of `skyrig destroy
--yes` (the group looked for in the default VPC, the instances listed again
before they are terminated), waiting with the SDK's waiter.
"""

import contextlib
import io
import os
import sys

import boto3

import plain

ALIVE = ["pending", "running", "shutting-down", "stopping", "stopped"]
TERMINABLE = ["pending", "running", "stopping", "stopped"]


def client():
    with contextlib.redirect_stdout(io.StringIO()):
        record = plain.read_credentials_file()
    session = boto3.Session(aws_access_key_id=record.aws_access_key_id,
                            aws_secret_access_key=record.aws_secret_access_key)
    return session.client("ec2", region_name=plain.REGION_NAME)


def instances(ec2, filters):
    pages = ec2.get_paginator("describe_instances").paginate(Filters=filters)
    return [i for page in pages for r in page["Reservations"] for i in r["Instances"]]


def name_tag(instance):
    return next((t["Value"] for t in instance.get("Tags") or [] if t["Key"] == "Name"), None)


def default_vpc(ec2):
    vpcs = ec2.describe_vpcs(Filters=[{"Name": "isDefault", "Values": ["true"]}])["Vpcs"]
    return vpcs[0]["VpcId"]


def find_group(ec2, vpc):
    groups = ec2.describe_security_groups(
        Filters=[{"Name": "group-name", "Values": [plain.SECURITY_GROUP_NAME]},
                 {"Name": "vpc-id", "Values": [vpc]}])["SecurityGroups"]
    return next((g for g in groups if g["GroupName"] == plain.SECURITY_GROUP_NAME), None)


def find_key_pair(ec2):
    pairs = ec2.describe_key_pairs(
        Filters=[{"Name": "key-name", "Values": [plain.KEY_NAME]}])["KeyPairs"]
    return next((k for k in pairs if k["KeyName"] == plain.KEY_NAME), None)


def tagged(ec2, states):
    found = instances(ec2, [{"Name": "tag:Name", "Values": [plain.INSTANCE_TAG]},
                            {"Name": "instance-state-name", "Values": states}])
    return [i for i in found if name_tag(i) == plain.INSTANCE_TAG]


def status():
    ec2 = client()
    vpc = default_vpc(ec2)
    key_pair = find_key_pair(ec2)
    group = find_group(ec2, vpc)
    alive = tagged(ec2, ALIVE)
    untagged = [i for i in instances(ec2, [{"Name": "key-name", "Values": [plain.KEY_NAME]},
                                           {"Name": "instance-state-name", "Values": ALIVE}])
                if name_tag(i) is None and any(g["GroupName"] == plain.SECURITY_GROUP_NAME
                                               for g in i.get("SecurityGroups") or [])]
    print(f"Region: {plain.REGION_NAME}")
    print(f'Key pair "{plain.KEY_NAME}": {"exists" if key_pair else "absent"}')
    key_file = plain.KEY_NAME + ".pem"
    if os.path.isfile(key_file):
        print(f"Key file {key_file}: present, mode {os.stat(key_file).st_mode & 0o7777:04o}")
    else:
        print(f"Key file {key_file}: absent")
    if group is None:
        print(f'Security group "{plain.SECURITY_GROUP_NAME}": absent')
    else:
        print(f'Security group "{plain.SECURITY_GROUP_NAME}": exists ({group["GroupId"]})')
        for port in (22, 8080):
            allowed = any(p.get("FromPort") == port and p.get("ToPort") == port
                          and any(r.get("CidrIp") == "0.0.0.0/0" for r in p.get("IpRanges", []))
                          for p in group.get("IpPermissions", []))
            print(f"  inbound TCP {port} from 0.0.0.0/0: {'yes' if allowed else 'no'}")
    print(f'Instances tagged Name="{plain.INSTANCE_TAG}":' + ("" if alive else " none"))
    try:
        with open(plain.KEY_NAME + ".known_hosts") as known:
            hosts = {line.split()[0] for line in known if line.strip()}
    except OSError:
        hosts = set()
    for i in alive:
        pinned = "pinned" if i["InstanceId"] in hosts else "not pinned"
        print(f"  {i['InstanceId']}  {i['State']['Name']}  {i.get('PublicIpAddress')}  "
              f"host keys {pinned}")
    if untagged:
        print("Untagged instances:")
        for i in untagged:
            print(f"  {i['InstanceId']}  {i['State']['Name']}")


def destroy():
    ec2 = client()
    vpc = default_vpc(ec2)
    targets = tagged(ec2, TERMINABLE)
    group = find_group(ec2, vpc)
    key_pair = find_key_pair(ec2)
    ids = [i["InstanceId"] for i in targets]
    print(f"skyrig destroy, in region {plain.REGION_NAME}, removes:")
    print(f'  instances tagged Name="{plain.INSTANCE_TAG}": {", ".join(ids) or "none found"}')
    if group:
        print(f'  security group "{plain.SECURITY_GROUP_NAME}" ({group["GroupId"]}, '
              f'in the default VPC {vpc})')
    else:
        print(f'  security group "{plain.SECURITY_GROUP_NAME}": not found in the default VPC {vpc}')
    print(f'  key pair "{plain.KEY_NAME}"' + ("" if key_pair else ": not found"))
    print(f'* Terminating instances tagged "{plain.INSTANCE_TAG}"...')
    # Only what the plan showed and is still tagged now.
    ids = [i["InstanceId"] for i in tagged(ec2, TERMINABLE) if i["InstanceId"] in ids]
    if ids:
        ec2.terminate_instances(InstanceIds=ids)
        print("=> OK")
        print("* Waiting for instances until terminated...")
        ec2.get_waiter("instance_terminated").wait(InstanceIds=ids)
        print("=> OK")
        print(f"\tTerminated: {', '.join(ids)}")
    else:
        print("=> Not found")
    print(f'* Deleting security group "{plain.SECURITY_GROUP_NAME}"...')
    group = find_group(ec2, vpc)
    if group:
        instances(ec2, [{"Name": "instance-state-name", "Values": ALIVE}])
        ec2.delete_security_group(GroupId=group["GroupId"])
        print("=> OK")
    else:
        print("=> Not found")
    print(f'* Deleting key pair "{plain.KEY_NAME}"...')
    if find_key_pair(ec2):
        ec2.delete_key_pair(KeyName=plain.KEY_NAME)
        print("=> OK")
    else:
        print("=> Not found")
    key_file = plain.KEY_NAME + ".pem"
    if os.path.isfile(key_file):
        print(f"\tThe key file {key_file} is now of no use; it was left in place, remove it "
              "when you like")


if __name__ == "__main__":
    command = sys.argv[1] if len(sys.argv) > 1 else "up"
    {"up": plain.main, "status": status, "destroy": destroy}[command]()
