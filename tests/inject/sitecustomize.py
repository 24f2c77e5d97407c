"""Faults for a child process, put on its PYTHONPATH by tests/test_cli.py.

Everything goes through botocore's own event system, so the command under
test runs unchanged.  Environment variables choose the fault:

- SKYRIG_TEST_REFUSE="Operation:Code[:Message][,...]": that EC2 operation
  raises ClientError with that code (and message) instead of sending its
  request;
- SKYRIG_TEST_ONLY_DESCRIBE=1: every EC2 operation but Describe* is refused;
- SKYRIG_TEST_INTERRUPT=Operation: SIGINT to the process itself just before
  that operation, as a Ctrl-C would arrive;
- SKYRIG_TEST_SHUTTING_DOWN="instance-id:group-id": a listing of instances by
  state alone (no ids, no id or Name tag filter) also shows that instance in that
  group, shutting down, as the service shows one for a while after its
  termination;
- SKYRIG_TEST_WARN="Operation:text": a UserWarning with that text just before
  that operation;
- SKYRIG_TEST_ANSWER=JSON, a list of changes to the parsed answer of an
  operation before the command reads it: {"operation": ..., "path": [...],
  "value": ...} sets the value at that path ("delete": true removes the key
  instead); "*" in the path is every entry of a list; "after": an operation
  that must have been called first; "times": at most that many answers;
- SKYRIG_TEST_SLEEPS=FILE: time.sleep returns at once and appends its
  argument to FILE, one line each.
"""

import os

_REFUSE = os.environ.get("SKYRIG_TEST_REFUSE", "")
_ONLY_DESCRIBE = os.environ.get("SKYRIG_TEST_ONLY_DESCRIBE") == "1"
_INTERRUPT = os.environ.get("SKYRIG_TEST_INTERRUPT", "")
_SHUTTING_DOWN = os.environ.get("SKYRIG_TEST_SHUTTING_DOWN", "")
_WARN = os.environ.get("SKYRIG_TEST_WARN", "")
_ANSWER = os.environ.get("SKYRIG_TEST_ANSWER", "")
_SLEEPS = os.environ.get("SKYRIG_TEST_SLEEPS", "")

if _REFUSE or _ONLY_DESCRIBE or _INTERRUPT or _SHUTTING_DOWN or _WARN or _ANSWER or _SLEEPS:
    import signal

    import botocore.handlers
    from botocore.exceptions import ClientError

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

        botocore.handlers.BUILTIN_HANDLERS.append(("before-call.ec2." + _INTERRUPT, _interrupt))

    if _SHUTTING_DOWN:
        _instance_id, _group_id = _SHUTTING_DOWN.split(":")

        def _note_params(params, context, **_):
            context["skyrig_test_params"] = params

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

    if _WARN:
        import warnings

        _warn_operation, _warning = _WARN.split(":", 1)

        def _warn(**_):
            warnings.warn(_warning)

        botocore.handlers.BUILTIN_HANDLERS.append(("before-call.ec2." + _warn_operation, _warn))

    if _ANSWER:
        import copy
        import json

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
