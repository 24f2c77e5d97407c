"""What a run shows with the default settings: its progress lines, stage by
stage and for whole runs, and the traceback entries an error carries.

The lists are plain values to compare printed lines with; slice or add them
for a run that stops or goes on differently.  Traces that follow rebound
settings build their lines themselves.
"""

import re

READER = ["* Getting credentials from file...", "=> OK"]

# Each stage's first line, and the line a refused stage prints after
# "=> Skipped".
KEY_PAIR = "* Creating key pair..."
SAVING_KEY_PAIR = '* Saving key pair to file "norv_tuto_key".pem...'
KEY_PAIR_EXISTS = '\tKey pair with name "norv_tuto_key" already exists!'
GROUP = "* Creating security group..."
GROUP_EXISTS = '\tSecurity Group with group name "norv_tuto_sg" already exists!'
SSH_RULE = "* Creating ssh rule for security group..."
SSH_RULE_EXISTS = "\tssh access rule already exists!"
TCP_RULE = "* Creating tcp rule for security group..."
TCP_RULE_EXISTS = "\ttcp app access rule already exists!"
CHECKING = '* Checking if instance with tag "norv_tuto_instance" already exists...'
LAUNCHING = "* Creating instance..."
WAITING = "* Waiting for instance until running..."
FINAL_PREFIX = "=> Instance is running with public ip adress: "
# The final line, with the address as its group.
FINAL_LINE = re.compile(re.escape(FINAL_PREFIX) + r"(\d+\.\d+\.\d+\.\d+)")

KEY_PAIR_CREATED = [KEY_PAIR, "=> OK", SAVING_KEY_PAIR, "=> OK"]
KEY_PAIR_SKIPPED = [KEY_PAIR, "=> Skipped", KEY_PAIR_EXISTS]
GROUP_CREATED = [GROUP, "=> OK"]
GROUP_SKIPPED = [GROUP, "=> Skipped", GROUP_EXISTS]
SSH_RULE_ADDED = [SSH_RULE, "=> OK"]
SSH_RULE_SKIPPED = [SSH_RULE, "=> Skipped", SSH_RULE_EXISTS]
TCP_RULE_ADDED = [TCP_RULE, "=> OK"]
TCP_RULE_SKIPPED = [TCP_RULE, "=> Skipped", TCP_RULE_EXISTS]
# The instance stage up to its waiting line.
LAUNCHED = [CHECKING, "=> No", LAUNCHING, "=> OK"]
FOUND = [CHECKING, "=> Yes"]

# The key pair, security group and rule stages of a fresh account, and of
# one that has everything.
CREATED_STAGES = KEY_PAIR_CREATED + GROUP_CREATED + SSH_RULE_ADDED + TCP_RULE_ADDED
SKIPPED_STAGES = KEY_PAIR_SKIPPED + GROUP_SKIPPED + SSH_RULE_SKIPPED + TCP_RULE_SKIPPED

# main() up to the waiting and final lines.
CREATED_RUN = READER + CREATED_STAGES + LAUNCHED
SKIPPED_RUN = READER + SKIPPED_STAGES + FOUND


# --- traceback entries --------------------------------------------------------


def traceback_entries(exc):
    """The traceback entries (tb objects) of ``exc``, outermost first."""
    found = []
    tb = exc.__traceback__
    while tb is not None:
        found.append(tb)
        tb = tb.tb_next
    return found


def entry_names(exc):
    """The function name of each traceback entry of ``exc``, outermost first."""
    return [tb.tb_frame.f_code.co_name for tb in traceback_entries(exc)]


def module_entry_names(exc):
    """The names of the module's own entries (file "skyrig.cpp"), outermost first."""
    return [
        tb.tb_frame.f_code.co_name
        for tb in traceback_entries(exc)
        if tb.tb_frame.f_code.co_filename == "skyrig.cpp"
    ]
