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
- SKYRIG_TEST_CONSOLE=path: the console output of every instance is the
  text of that file, read at each GetConsoleOutput;
- SKYRIG_TEST_PENDING=1: the first listing of tagged instances shows them
  pending, as the service does right after a launch;
- SKYRIG_TEST_NO_PUBLIC_IP=1: no instance listed has a public address;
- SKYRIG_TEST_IMAGE=json: DescribeImages answers with that one image (a
  JSON object), or with no image for "null".
"""

import os

_REFUSE = os.environ.get("SKYRIG_TEST_REFUSE", "")
_ONLY_DESCRIBE = os.environ.get("SKYRIG_TEST_ONLY_DESCRIBE") == "1"
_INTERRUPT = os.environ.get("SKYRIG_TEST_INTERRUPT", "")
_SHUTTING_DOWN = os.environ.get("SKYRIG_TEST_SHUTTING_DOWN", "")
_CONSOLE = os.environ.get("SKYRIG_TEST_CONSOLE", "")
_PENDING = os.environ.get("SKYRIG_TEST_PENDING") == "1"
_NO_PUBLIC_IP = os.environ.get("SKYRIG_TEST_NO_PUBLIC_IP") == "1"
_IMAGE = os.environ.get("SKYRIG_TEST_IMAGE", "")

if (_REFUSE or _ONLY_DESCRIBE or _INTERRUPT or _SHUTTING_DOWN or _CONSOLE or _PENDING
        or _NO_PUBLIC_IP or _IMAGE):
    import json
    import signal

    import botocore.handlers
    from botocore.exceptions import ClientError

    def _note_params(params, context, **_):
        context["skyrig_test_params"] = params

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

    # botocore's own handler has decoded the output by then: this one runs
    # after it, as handlers run in the order they were added.
    if _CONSOLE:
        def _console(parsed, **_):
            with open(_CONSOLE, encoding="utf-8") as console:
                parsed["Output"] = console.read()

        botocore.handlers.BUILTIN_HANDLERS.append(("after-call.ec2.GetConsoleOutput", _console))

    def _instances(parsed):
        return [i for r in parsed.get("Reservations", []) for i in r.get("Instances", [])]

    if _PENDING:
        _listings = []

        def _pending(parsed, context, **_):
            filters = {f["Name"] for f in context.get("skyrig_test_params", {}).get("Filters", [])}
            if "tag:Name" not in filters or _listings:
                return
            _listings.append(True)
            for instance in _instances(parsed):
                instance["State"] = {"Code": 0, "Name": "pending"}
                instance.pop("PublicIpAddress", None)

        botocore.handlers.BUILTIN_HANDLERS.append(
            ("before-parameter-build.ec2.DescribeInstances", _note_params))
        botocore.handlers.BUILTIN_HANDLERS.append(("after-call.ec2.DescribeInstances", _pending))

    if _NO_PUBLIC_IP:
        def _no_public_ip(parsed, **_):
            for instance in _instances(parsed):
                instance.pop("PublicIpAddress", None)

        botocore.handlers.BUILTIN_HANDLERS.append(
            ("after-call.ec2.DescribeInstances", _no_public_ip))

    if _IMAGE:
        from botocore.awsrequest import AWSResponse

        _image = json.loads(_IMAGE)

        # Answered before any request: moto knows no image it was not given.
        def _describe_image(**_):
            return (AWSResponse("http://127.0.0.1/", 200, {}, None),
                    {"Images": [] if _image is None else [_image]})

        botocore.handlers.BUILTIN_HANDLERS.append(("before-call.ec2.DescribeImages", _describe_image))
