"""Faults for a child process, put on its PYTHONPATH by tests/test_cli.py.

Everything goes through botocore's own event system, so the command under
test runs unchanged.  Environment variables choose the fault:

- SKYRIG_TEST_REFUSE="Operation:Code[,Operation:Code...]": that EC2 operation
  raises ClientError with that code instead of sending its request;
- SKYRIG_TEST_ONLY_DESCRIBE=1: every EC2 operation but Describe* is refused;
- SKYRIG_TEST_INTERRUPT=Operation: SIGINT to the process itself just before
  that operation, as a Ctrl-C would arrive;
- SKYRIG_TEST_SHUTTING_DOWN="instance-id:group-id": a listing of instances by
  state alone (no ids, no Name tag filter) also shows that instance in that
  group, shutting down, as the service shows one for a while after its
  termination;
- SKYRIG_TEST_AT_EXIT=path: an atexit handler registered before the command
  runs writes one unflushed line to standard output and, to that path as
  JSON, whether the collector had frozen objects by then and, for every
  waiter.wait() call, the waiter's name, its delay and attempts from the
  model, and the WaiterConfig passed.
"""

import os

_REFUSE = os.environ.get("SKYRIG_TEST_REFUSE", "")
_ONLY_DESCRIBE = os.environ.get("SKYRIG_TEST_ONLY_DESCRIBE") == "1"
_INTERRUPT = os.environ.get("SKYRIG_TEST_INTERRUPT", "")
_SHUTTING_DOWN = os.environ.get("SKYRIG_TEST_SHUTTING_DOWN", "")
_AT_EXIT = os.environ.get("SKYRIG_TEST_AT_EXIT", "")

if _AT_EXIT:
    import atexit
    import gc
    import json
    import sys

    import botocore.waiter

    _waits = []
    _wait = botocore.waiter.Waiter.wait

    def _recording_wait(self, **kwargs):
        _waits.append([self.name, self.config.delay, self.config.max_attempts,
                       kwargs.get("WaiterConfig")])
        return _wait(self, **kwargs)

    botocore.waiter.Waiter.wait = _recording_wait

    def _at_exit():
        sys.stdout.write("at exit: handler ran")
        with open(_AT_EXIT, "w") as report:
            json.dump({"frozen": gc.get_freeze_count() > 0, "waits": _waits}, report)

    atexit.register(_at_exit)

if _REFUSE or _ONLY_DESCRIBE or _INTERRUPT or _SHUTTING_DOWN:
    import signal

    import botocore.handlers
    from botocore.exceptions import ClientError

    def _refusal(operation, code):
        def refuse(**_):
            raise ClientError(
                {"Error": {"Code": code, "Message": "refused by the test"}}, operation)

        return refuse

    for _entry in filter(None, _REFUSE.split(",")):
        _operation, _code = _entry.split(":")
        botocore.handlers.BUILTIN_HANDLERS.append(
            ("before-call.ec2." + _operation, _refusal(_operation, _code)))

    if _ONLY_DESCRIBE:
        def _describe_only(model, **_):
            if not model.name.startswith("Describe"):
                _refusal(model.name, "TestOnlyDescribe")()

        botocore.handlers.BUILTIN_HANDLERS.append(("before-call.ec2", _describe_only))

    if _INTERRUPT:
        # As at a terminal, whatever the test run inherited: a job started in
        # the background has SIGINT ignored, and Python then leaves it so.
        signal.signal(signal.SIGINT, signal.default_int_handler)

        def _interrupt(**_):
            os.kill(os.getpid(), signal.SIGINT)

        botocore.handlers.BUILTIN_HANDLERS.append(("before-call.ec2." + _INTERRUPT, _interrupt))

    if _SHUTTING_DOWN:
        _instance_id, _group_id = _SHUTTING_DOWN.split(":")

        def _note_params(params, context, **_):
            context["skyrig_test_params"] = params

        def _add_shutting_down(parsed, context, **_):
            params = context.get("skyrig_test_params", {})
            filters = {f["Name"] for f in params.get("Filters", [])}
            if params.get("InstanceIds") or "tag:Name" in filters:
                return
            parsed.setdefault("Reservations", []).append({"Instances": [{
                "InstanceId": _instance_id,
                "State": {"Code": 32, "Name": "shutting-down"},
                "SecurityGroups": [{"GroupId": _group_id, "GroupName": "in use"}],
            }]})

        botocore.handlers.BUILTIN_HANDLERS.append(
            ("before-parameter-build.ec2.DescribeInstances", _note_params))
        botocore.handlers.BUILTIN_HANDLERS.append(
            ("after-call.ec2.DescribeInstances", _add_shutting_down))
