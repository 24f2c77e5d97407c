#!/usr/bin/env python3
"""The `skyrig` command's jobs as the plain boto3 script a user would write
instead: the same requests, the same lines, the SDK's defaults.

  python bench/plain_command.py [up|status|destroy]

up is bench/plain.py's main(); status sends the describe requests of
`skyrig status` and prints its text; destroy those of `skyrig destroy --yes`.
"""

import os
import sys

import boto3

import plain

ALIVE = ["pending", "running", "shutting-down", "stopping", "stopped"]


def client():
    record = plain.read_credentials_file()
    session = boto3.Session(aws_access_key_id=record.aws_access_key_id,
                            aws_secret_access_key=record.aws_secret_access_key)
    return session.client("ec2", region_name=plain.REGION_NAME)


def instances(ec2, filters):
    pages = ec2.get_paginator("describe_instances").paginate(Filters=filters)
    return [i for page in pages for r in page["Reservations"] for i in r["Instances"]]


def name_tag(instance):
    return next((t["Value"] for t in instance.get("Tags") or [] if t["Key"] == "Name"), None)


def find_group(ec2):
    groups = ec2.describe_security_groups(
        Filters=[{"Name": "group-name", "Values": [plain.SECURITY_GROUP_NAME]}])["SecurityGroups"]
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
    key_pair = find_key_pair(ec2)
    group = find_group(ec2)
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
    print(f"Instances tagged Name={plain.INSTANCE_TAG}:" + ("" if alive else " none"))
    for i in alive:
        print(f"  {i['InstanceId']}  {i['State']['Name']}  {i.get('PublicIpAddress')}")
    if untagged:
        print("Untagged instances:")
        for i in untagged:
            print(f"  {i['InstanceId']}  {i['State']['Name']}")


def destroy():
    ec2 = client()
    targets = tagged(ec2, ["pending", "running", "stopping", "stopped"])
    group = find_group(ec2)
    key_pair = find_key_pair(ec2)
    ids = [i["InstanceId"] for i in targets]
    print(f"skyrig destroy, in region {plain.REGION_NAME}, removes:")
    print(f"  instances tagged Name={plain.INSTANCE_TAG}: {', '.join(ids) or 'none found'}")
    print(f'  security group "{plain.SECURITY_GROUP_NAME}"' + (f" ({group['GroupId']})" if group else ": not found"))
    print(f'  key pair "{plain.KEY_NAME}"' + ("" if key_pair else ": not found"))
    print(f'* Terminating instances tagged "{plain.INSTANCE_TAG}"...')
    if ids:
        ec2.terminate_instances(InstanceIds=ids)
        print("=> OK")
        print("* Waiting for instances until terminated...")
        ec2.get_waiter("instance_terminated").wait(InstanceIds=ids)
        print("=> OK")
    else:
        print("=> Not found")
    print(f'* Deleting security group "{plain.SECURITY_GROUP_NAME}"...')
    group = find_group(ec2)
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


if __name__ == "__main__":
    command = sys.argv[1] if len(sys.argv) > 1 else "up"
    {"up": plain.main, "status": status, "destroy": destroy}[command]()
