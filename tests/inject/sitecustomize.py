"""Faults for a child process, put on its PYTHONPATH by tests/test_cli.py.

Everything goes through botocore's own event system, so the command under
test runs unchanged.  Environment variables choose the fault:

- SKYRIG_TEST_REFUSE="Operation:Code[:Message][,...]": that EC2 operation
  raises ClientError with that code (and message) instead of sending its
  request;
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
  state alone (no ids, no id or Name tag filter) also shows that instance in that
  group, shutting down, as the service shows one for a while after its
  termination;
- SKYRIG_TEST_CONSOLE=path: the console output of every instance is the
  text of that file, read at each GetConsoleOutput;
- SKYRIG_TEST_PENDING=1: the first listing of tagged instances shows them
  pending, as the service does right after a launch;
- SKYRIG_TEST_NO_PUBLIC_IP=1: no instance listed has a public address;
- SKYRIG_TEST_IMAGE=json: DescribeImages answers with that one image (a
  JSON object), or with no image for "null";
- SKYRIG_TEST_WARN="Operation:text": a UserWarning with that text just before
  that operation;
- SKYRIG_TEST_ANSWER=JSON, a list of changes to the parsed answer of an
  operation before the command reads it: {"operation": ..., "path": [...],
  "value": ...} sets the value at that path ("delete": true removes the key
  instead); "*" in the path is every entry of a list; "after": an operation
  that must have been called first; "times": at most that many answers;
- SKYRIG_TEST_SLEEPS=FILE: time.sleep returns at once and appends its
  argument to FILE, one line each;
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
_CONSOLE = os.environ.get("SKYRIG_TEST_CONSOLE", "")
_PENDING = os.environ.get("SKYRIG_TEST_PENDING") == "1"
_NO_PUBLIC_IP = os.environ.get("SKYRIG_TEST_NO_PUBLIC_IP") == "1"
_IMAGE = os.environ.get("SKYRIG_TEST_IMAGE", "")
_WARN = os.environ.get("SKYRIG_TEST_WARN", "")
_ANSWER = os.environ.get("SKYRIG_TEST_ANSWER", "")
_SLEEPS = os.environ.get("SKYRIG_TEST_SLEEPS", "")
_TIMEOUT = os.environ.get("SKYRIG_TEST_TIMEOUT", "")
_RECORD = os.environ.get("SKYRIG_TEST_RECORD", "")
_OS_FAIL = os.environ.get("SKYRIG_TEST_OS_FAIL", "")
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

if (_REFUSE or _ONLY_DESCRIBE or _INTERRUPT or _SHUTTING_DOWN or _CONSOLE or _PENDING
        or _NO_PUBLIC_IP or _IMAGE or _WARN or _ANSWER or _SLEEPS or _TIMEOUT or _RECORD):
    import json
    import signal

    import botocore.handlers
    from botocore.exceptions import ClientError

    def _note_params(params, context, **_):
        context["skyrig_test_params"] = params

    def _refusal(operation, code, message="refused by the test"):
        def refuse(**_):
            raise ClientError({"Error": {"Code": code, "Message": message}}, operation)

        return refuse

    for _entry in filter(None, _REFUSE.split(",")):
        _operation, *_fields = _entry.split(":", 2)
        botocore.handlers.BUILTIN_HANDLERS.append(
            ("before-call.ec2." + _operation, _refusal(_operation, *_fields)))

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

        def _add_shutting_down(parsed, context, **_):
            params = context.get("skyrig_test_params", {})
            filters = {f["Name"] for f in params.get("Filters", [])}
            if params.get("InstanceIds") or filters & {"tag:Name", "instance-id"}:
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

    if _WARN:
        import warnings

        _warn_operation, _warning = _WARN.split(":", 1)

        def _warn(**_):
            warnings.warn(_warning)

        botocore.handlers.BUILTIN_HANDLERS.append(("before-call.ec2." + _warn_operation, _warn))

    if _ANSWER:
        import copy

        _changes = json.loads(_ANSWER)
        _called = set()

        def _note_call(model, **_):
            _called.add(model.name)

        def _change(node, path, change):
            key, rest = path[0], path[1:]
            if key == "*":
                keys = range(len(node)) if isinstance(node, list) else []
            else:
                keys = [key]
            for each in keys:
                if rest:
                    try:
                        _change(node[each], rest, change)
                    except (KeyError, IndexError, TypeError):
                        pass
                elif change.get("delete"):
                    node.pop(each, None)
                else:
                    node[each] = copy.deepcopy(change["value"])

        def _change_answer(parsed, model, **_):
            for change in _changes:
                if change["operation"] != model.name:
                    continue
                if change.get("after") and change["after"] not in _called:
                    continue
                if change.get("times") is not None:
                    if change["times"] == 0:
                        continue
                    change["times"] -= 1
                _change(parsed, change["path"], change)

        botocore.handlers.BUILTIN_HANDLERS.append(("before-call.ec2", _note_call))
        botocore.handlers.BUILTIN_HANDLERS.append(("after-call.ec2", _change_answer))

    if _SLEEPS:
        import time

        def _sleep(seconds):
            with open(_SLEEPS, "a") as sleeps:
                sleeps.write("%r\n" % (seconds,))

        time.sleep = _sleep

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
