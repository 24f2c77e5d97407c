"""Faults for a child process, put on its PYTHONPATH by tests/test_cli.py.

Everything goes through botocore's own event system, so the command under
test runs unchanged.  Environment variables choose the fault:

- SKYRIG_TEST_REFUSE="Operation:Code[,Operation:Code...]": that EC2 operation
  raises ClientError with that code instead of sending its request;
- SKYRIG_TEST_ONLY_DESCRIBE=1: every EC2 operation but Describe* is refused;
- SKYRIG_TEST_INTERRUPT=Operation: SIGINT to the process itself just before
  that operation, as a Ctrl-C would arrive; "parse" sends it as the command
  line is parsed, and "none" only lets a SIGINT from outside act as at a
  terminal;
- SKYRIG_TEST_TIMEOUT=Operation: every attempt to send that operation's
  request ends as a read time-out would;
- SKYRIG_TEST_RECORD=path: one JSON line per EC2 call (its client's time-outs
  and retry settings) and per request sent, appended to that file;
- SKYRIG_TEST_OS_FAIL="call:ERRNO": os.<call> (open or fsync) fails with that
  errno for the key file's temporary file;
- SKYRIG_TEST_SHUTTING_DOWN="instance-id:group-id": a listing of instances by
  state alone (no ids, no Name tag filter) also shows that instance in that
  group, shutting down, as the service shows one for a while after its
  termination.
"""

import os

_REFUSE = os.environ.get("SKYRIG_TEST_REFUSE", "")
_ONLY_DESCRIBE = os.environ.get("SKYRIG_TEST_ONLY_DESCRIBE") == "1"
_INTERRUPT = os.environ.get("SKYRIG_TEST_INTERRUPT", "")
_SHUTTING_DOWN = os.environ.get("SKYRIG_TEST_SHUTTING_DOWN", "")
_TIMEOUT = os.environ.get("SKYRIG_TEST_TIMEOUT", "")
_RECORD = os.environ.get("SKYRIG_TEST_RECORD", "")
_OS_FAIL = os.environ.get("SKYRIG_TEST_OS_FAIL", "")

if _REFUSE or _ONLY_DESCRIBE or _INTERRUPT or _SHUTTING_DOWN or _TIMEOUT or _RECORD:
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

        if _INTERRUPT == "parse":
            import argparse

            _parse_args = argparse.ArgumentParser.parse_args

            def _interrupted_parse(self, *args, **kwargs):
                _interrupt()
                return _parse_args(self, *args, **kwargs)

            argparse.ArgumentParser.parse_args = _interrupted_parse
        elif _INTERRUPT != "none":
            botocore.handlers.BUILTIN_HANDLERS.append(
                ("before-call.ec2." + _INTERRUPT, _interrupt))

    if _RECORD:
        import json

        def _append(entry):
            with open(_RECORD, "a") as record:
                record.write(json.dumps(entry) + "\n")

        def _note_call(model, context, **_):
            config = context["client_config"]
            _append({"call": model.name, "connect_timeout": config.connect_timeout,
                     "read_timeout": config.read_timeout, "retries": config.retries})

        def _note_send(request, **_):
            _append({"sent": request.url})

        botocore.handlers.BUILTIN_HANDLERS.append(("before-call.ec2", _note_call))
        botocore.handlers.BUILTIN_HANDLERS.append(("before-send.ec2", _note_send))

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
    if _TIMEOUT:
        from botocore.exceptions import ReadTimeoutError

        def _time_out(request, **_):
            # Runs before the recording of the send, which is for any operation.
            if _RECORD:
                _append({"sent": request.url})
            raise ReadTimeoutError(endpoint_url=request.url, error="read timed out (test)")

        botocore.handlers.BUILTIN_HANDLERS.append(("before-send.ec2." + _TIMEOUT, _time_out))


if _OS_FAIL:
    import errno

    _call, _code = _OS_FAIL.split(":")
    _number = getattr(errno, _code)
    _real = getattr(os, _call)
    _temporary = set()

    def _failing(target, *args, **kwargs):
        if _call == "open" and ".skyrig-" in str(target) or target in _temporary:
            raise OSError(_number, os.strerror(_number), str(target))
        return _real(target, *args, **kwargs)

    if _call == "fsync":
        _open = os.open

        def _noting_open(path, *args, **kwargs):
            descriptor = _open(path, *args, **kwargs)
            if ".skyrig-" in str(path):
                _temporary.add(descriptor)
            return descriptor

        os.open = _noting_open
    setattr(os, _call, _failing)
