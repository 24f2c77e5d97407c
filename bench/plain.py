"""skyrig's whole job written as plain Python, step for step.

The benchmark runs these functions side by side with the extension module:
the same module-level names looked up at each use, the same SDK calls with
the same keywords in the same order, the same progress lines, the same
duplicate-code checks, and the same clean-up of a key pair whose private key
could not be saved.  Rebind ``plain.boto3`` to run it against a fake SDK.
"""

import csv
import os
import sys
import types

import boto3
from botocore.exceptions import ClientError

CREDENTIALS_FILE_PATH = "rootkey.csv"
IMAGE_ID = "ami-03e4617d80176c33c"
REGION_NAME = "eu-central-1"
KEY_NAME = "norv_tuto_key"
SECURITY_GROUP_NAME = "norv_tuto_sg"
INSTANCE_TAG = "norv_tuto_instance"


class Credentials:
    def __init__(self, aws_access_key_id, aws_secret_access_key):
        self.aws_access_key_id = aws_access_key_id
        self.aws_secret_access_key = aws_secret_access_key


def _unless_code(error, expected):
    """Raise ``error`` again when it names an error code other than ``expected``."""
    try:
        code = error.response["Error"]["Code"]
    except Exception:
        return
    if isinstance(code, str) and code != expected:
        raise error


def read_credentials_file():
    """
    Read credentials from file
    :return: Credentials object
    """
    print("* Getting credentials from file...")
    with open(CREDENTIALS_FILE_PATH) as csvfile:
        read_csv = list(csv.reader(csvfile, delimiter="="))
        new_credentials = Credentials(read_csv[0][1], read_csv[1][1])
    print("=> OK")
    return new_credentials


def _add_rule(security_group, port, announcement, exists):
    """One rule stage: inbound TCP ``port`` from anywhere on the group."""
    try:
        print(announcement)
        security_group.authorize_ingress(
            CidrIp="0.0.0.0/0",
            FromPort=port,
            ToPort=port,
            GroupName=security_group.group_name,
            IpProtocol="tcp",
        )
        print("=> OK")
    except ClientError as error:
        _unless_code(error, "InvalidPermission.Duplicate")
        print("=> Skipped")
        print(exists)


NEW_FILE_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC


def _ignoring_failure(call, argument):
    """A clean-up step while another error is on its way out."""
    try:
        call(argument)
    except BaseException:
        exc_type, exc_value, exc_traceback = sys.exc_info()
        sys.unraisablehook(types.SimpleNamespace(
            exc_type=exc_type, exc_value=exc_value, exc_traceback=exc_traceback,
            err_msg=None, object=argument))


def save_private_key(path, key_pair):
    """The key into a new owner-only file, renamed onto ``path`` once synced."""
    folder = path[: path.rfind("/") + 1]
    for attempt in range(1, 101):
        new_file = folder + ".skyrig-" + os.urandom(8).hex() + ".tmp"
        try:
            descriptor = os.open(new_file, NEW_FILE_FLAGS, 384)
            break
        except FileExistsError:
            if attempt == 100:
                raise
    try:
        os.fchmod(descriptor, 384)
        with open(descriptor, "w", closefd=False) as file:
            file.write(key_pair.key_material)
            file.flush()
            os.fsync(descriptor)
        descriptor, closing = None, descriptor
        os.close(closing)
        os.replace(new_file, path)
    except BaseException:
        if descriptor is not None:
            _ignoring_failure(os.close, descriptor)
        _ignoring_failure(os.unlink, new_file)
        raise


def create_instance(credentials):
    session = boto3.Session(
        aws_access_key_id=credentials.aws_access_key_id,
        aws_secret_access_key=credentials.aws_secret_access_key,
    )
    ec2 = session.resource("ec2", region_name=REGION_NAME)

    key_pair = None
    try:
        print("* Creating key pair...")
        key_pair = ec2.create_key_pair(KeyName=KEY_NAME)
    except ClientError as error:
        _unless_code(error, "InvalidKeyPair.Duplicate")
        print("=> Skipped")
        print('\tKey pair with name "' + KEY_NAME + '" already exists!')
    if key_pair is not None:
        try:
            print("=> OK")
            print('* Saving key pair to file "' + KEY_NAME + '".pem...')
            save_private_key(KEY_NAME + ".pem", key_pair)
            print("=> OK")
        except BaseException:
            key_pair.delete()
            raise

    try:
        print("* Creating security group...")
        security_group = ec2.create_security_group(
            GroupName=SECURITY_GROUP_NAME, Description="For tutorial, NORV class"
        )
        print("=> OK")
    except ClientError as error:
        _unless_code(error, "InvalidGroup.Duplicate")
        print("=> Skipped")
        print('\tSecurity Group with group name "' + SECURITY_GROUP_NAME + '" already exists!')
        security_group_list = ec2.security_groups.filter(GroupNames=[SECURITY_GROUP_NAME])
        security_group = list(security_group_list)[0]

    _add_rule(security_group, 22, "* Creating ssh rule for security group...",
              "\tssh access rule already exists!")
    _add_rule(security_group, 8080, "* Creating tcp rule for security group...",
              "\ttcp app access rule already exists!")

    print('* Checking if instance with tag "' + INSTANCE_TAG + '" already exists...')
    instances = ec2.instances.filter(
        Filters=[
            {"Name": "tag:Name", "Values": [INSTANCE_TAG]},
            {"Name": "instance-state-name", "Values": ["pending", "running"]},
        ]
    )
    found = list(instances)
    nbr = len(found)
    if nbr != 0:
        print("=> Yes")
        instance = found[0]
    else:
        print("=> No")
        print("* Creating instance...")
        instances = ec2.create_instances(
            ImageId=IMAGE_ID,
            InstanceType="t2.micro",
            MaxCount=1,
            MinCount=1,
            SecurityGroupIds=[security_group.id],
            KeyName=KEY_NAME,
        )
        print("=> OK")
        instance = list(instances)[0]
        instance.create_tags(Tags=[{"Key": "Name", "Value": INSTANCE_TAG}])
    if instance.state["Name"] == "pending":
        print("* Waiting for instance until running...")
    instance.wait_until_running()
    instance.load()
    return instance


def main():
    user_credentials = read_credentials_file()
    new_instance = create_instance(user_credentials)
    print("=> Instance is running with public ip adress: " + new_instance.classic_address.public_ip)


if __name__ == "__main__":
    main()
