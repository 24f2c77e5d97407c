"""Types of the skyrig extension module, for editors and type checkers.

skyrig provisions an EC2 key pair, a security group with inbound TCP 22 and
8080, and one tagged t2.micro instance, through boto3.  The settings are read
afresh at each use, so rebinding one before a call changes that call.
"""

import csv as csv
import os as os
from typing import Any, Dict, Protocol

import boto3 as boto3  # type: ignore
from botocore.exceptions import ClientError as ClientError  # type: ignore

# Settings: rebind before calling main() or create_instance().
CREDENTIALS_FILE_PATH: str
"""The credentials file, relative to the current directory ("rootkey.csv")."""
IMAGE_ID: str
"""The machine image a new instance is launched from."""
REGION_NAME: str
"""The AWS region everything is made in ("eu-central-1")."""
KEY_NAME: str
"""The EC2 key pair's name, also the private key file's "{KEY_NAME}.pem"."""
SECURITY_GROUP_NAME: str
"""The security group's name."""
INSTANCE_TAG: str
"""The value of the Name tag that marks the instance."""

__test__: Dict[str, Any]

class _AccessKeyPair(Protocol):
    """Anything that carries an access key pair, a Credentials record or not."""

    @property
    def aws_access_key_id(self) -> str: ...
    @property
    def aws_secret_access_key(self) -> str: ...

class Credentials:
    """One AWS access key pair, as read from the credentials file."""

    aws_access_key_id: str
    aws_secret_access_key: str
    def __init__(self, aws_access_key_id: str, aws_secret_access_key: str) -> None: ...

def read_credentials_file() -> Credentials:
    """Read the key pair from the second field of the credentials file's first two lines."""

def create_instance(credentials: _AccessKeyPair, /) -> Any:
    """Make sure the key pair, the group with its two rules and a running
    tagged instance exist; return the instance (a boto3 ``ec2.Instance``).

    The argument is positional only: a keyword raises TypeError.
    """

def main() -> None:
    """One whole run: read rootkey.csv, provision, print the public IP."""
