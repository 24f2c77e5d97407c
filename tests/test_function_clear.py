"""A module function that the cyclic collector has cleared is still whole.

The collector clears each object of a garbage cycle (tp_clear) before it
frees any, and code that runs in between (a finalizer, a weakref callback, a
dict's clear dropping the last reference to something) can still reach a
cleared function.  The tests call the type's own tp_clear through ctypes on
functions that take part in cycles, in a fresh interpreter, and then use
every part of them.
"""

import pytest

from subprocess_helpers import run_python

CLEAR_THEN_USE = r"""
import ctypes, gc, inspect, pickle, sys
import skyrig

Py_tp_clear = 51  # typeslots.h
get_slot = ctypes.pythonapi.PyType_GetSlot
get_slot.argtypes = [ctypes.py_object, ctypes.c_int]
get_slot.restype = ctypes.c_void_p
# PYFUNCTYPE: called with the interpreter's lock held, as the collector does.
tp_clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(
    get_slot(type(skyrig.main), Py_tp_clear))


class Name(str):
    '''A str subclass that can hold the function it names: a cycle.'''


functions = {
    "main": skyrig.main,
    "read_credentials_file": skyrig.read_credentials_file,
    "create_instance": skyrig.create_instance,
    "__init__": vars(skyrig.Credentials)["__init__"],
}
signatures = {key: str(inspect.signature(f)) for key, f in functions.items()}
for f in functions.values():
    # Cycles through the attribute dict, the annotations and the name.
    f.me = f
    f.__annotations__["return"] = f
    name = Name(f.__name__)
    name.function = f
    f.__name__ = name
    f.__qualname__ = name
    assert tp_clear(f) == 0
gc.collect()

seen = {}
for key, f in functions.items():
    seen[key] = dict(
        repr=repr(f).startswith("<function "),
        name=f.__name__,
        qualname=f.__qualname__,
        module=f.__module__,
        doc=f.__doc__,
        dict=dict(vars(f)),
        annotations=f.__annotations__,
        code_name=f.__code__.co_name,
        globals_is_module=f.__globals__ is vars(skyrig),
        signature=str(inspect.signature(f)) == signatures[key],
        reduces_to=f.__reduce__(),
    )
    f.__name__ = "renamed"
    seen[key]["renamed"] = f.__name__

outcomes = {}
def outcome(key, call):
    try:
        call()
    except BaseException as error:
        tb = error.__traceback__
        names = []
        while tb is not None:
            code = tb.tb_frame.f_code
            if code.co_filename == "skyrig.cpp":
                names.append([code.co_name, tb.tb_frame.f_globals is vars(skyrig)])
            tb = tb.tb_next
        outcomes[key] = [type(error).__name__, str(error), names]
    else:
        outcomes[key] = None

outcome("main(1)", lambda: skyrig.main(1))
outcome("main(x=1)", lambda: skyrig.main(x=1))
outcome("create_instance()", lambda: skyrig.create_instance())
outcome("create_instance(None)", lambda: skyrig.create_instance(None))
# No credentials file in the child's directory.
outcome("read_credentials_file()", lambda: skyrig.read_credentials_file())
outcome("main()", lambda: skyrig.main())
record = skyrig.Credentials("AKID", "SECRET")
report(seen=seen, outcomes=outcomes,
       record=[record.aws_access_key_id, record.aws_secret_access_key],
       pickled=pickle.loads(pickle.dumps(skyrig.main)) is skyrig.main)
"""


@pytest.fixture(scope="module")
def cleared(tmp_path_factory):
    return run_python(CLEAR_THEN_USE, cwd=tmp_path_factory.mktemp("cleared")).report


ENTRY_NAMES = {
    "main": ("main", "main"),
    "read_credentials_file": ("read_credentials_file", "read_credentials_file"),
    "create_instance": ("create_instance", "create_instance"),
    "__init__": ("__init__", "Credentials.__init__"),
}


@pytest.mark.parametrize("key", sorted(ENTRY_NAMES))
def test_cleared_function_keeps_its_code_globals_and_signature(cleared, key):
    seen = cleared["seen"][key]
    name, qualname = ENTRY_NAMES[key]
    assert seen["repr"] is True
    # As for the interpreter's own functions: the names become "", never NULL.
    assert seen["name"] == "" and seen["qualname"] == ""
    assert seen["module"] is None and seen["doc"] is None
    assert seen["dict"] == {} and seen["annotations"] == {}
    assert seen["code_name"] == name
    assert seen["globals_is_module"] is True
    assert seen["signature"] is True
    assert seen["reduces_to"] == qualname
    assert seen["renamed"] == "renamed"


NO_FILE = "[Errno 2] No such file or directory: 'rootkey.csv'"
OUTCOMES = {
    "main(1)": ["TypeError", "main() takes no arguments (1 given)", []],
    "main(x=1)": ["TypeError", "main() takes no keyword arguments", []],
    "create_instance()": [
        "TypeError", "create_instance() takes exactly one argument (0 given)", []
    ],
    "create_instance(None)": [
        "AttributeError",
        "'NoneType' object has no attribute 'aws_access_key_id'",
        [["skyrig.create_instance", True]],
    ],
    "read_credentials_file()": [
        "FileNotFoundError", NO_FILE, [["skyrig.read_credentials_file", True]]
    ],
    "main()": [
        "FileNotFoundError",
        NO_FILE,
        [["skyrig.main", True], ["skyrig.read_credentials_file", True]],
    ],
}


@pytest.mark.parametrize("call", sorted(OUTCOMES))
def test_cleared_function_is_called_by_its_entry(cleared, call):
    assert cleared["outcomes"][call] == OUTCOMES[call]


def test_cleared_init_and_pickling_still_work(cleared):
    assert cleared["record"] == ["AKID", "SECRET"]
    assert cleared["pickled"] is True
