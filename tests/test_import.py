"""What `import skyrig` does, each case in a fresh interpreter."""

import os
import shutil
import subprocess
import sys

import pytest

from subprocess_helpers import MODULE_FILE, build_variant, run_python
from support import DEFAULT_SETTINGS, READER_DOC, ROOTKEY, SETTINGS

RUNNING = "%d.%d" % sys.version_info[:2]

# The module's own names, in the order initialisation binds them.
OWN_NAMES = [
    "__builtins__",
    "os",
    "boto3",
    "csv",
    "ClientError",
    *SETTINGS,
    "Credentials",
    "read_credentials_file",
    "create_instance",
    "main",
    "__test__",
]


def test_namespace_holds_exactly_the_module_names_in_binding_order(tmp_path):
    child = run_python(
        """
        import builtins, sys
        import skyrig
        import botocore.exceptions

        names = list(vars(skyrig))
        start = names.index("__builtins__")
        report(
            interpreter_names=names[:start],
            own_names=names[start:],
            imported=[getattr(skyrig, n) is sys.modules[n] for n in ("os", "boto3", "csv")],
            client_error=skyrig.ClientError is botocore.exceptions.ClientError,
            builtins=skyrig.__builtins__ is builtins,
            settings={n: getattr(skyrig, n) for n in names if n.isupper()},
            setting_types=sorted({type(getattr(skyrig, n)).__name__ for n in names if n.isupper()}),
            doc=skyrig.__doc__,
            credentials_doc=skyrig.Credentials.__doc__,
            test_dict=[type(skyrig.__test__) is dict, skyrig.__test__ == {}],
            reader_doc=skyrig.read_credentials_file.__doc__,
            main_doc=skyrig.main.__doc__,
            in_modules=sys.modules.get("skyrig") is skyrig,
        )
        """,
        cwd=tmp_path,
    )
    got = child.report
    assert got["own_names"] == OWN_NAMES
    # Only what the interpreter gives every module comes before them.
    assert sorted(got["interpreter_names"]) == sorted(
        ["__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"]
    )
    assert got["imported"] == [True, True, True]
    assert got["client_error"] is True
    assert got["builtins"] is True
    assert got["settings"] == DEFAULT_SETTINGS
    assert got["setting_types"] == ["str"]
    assert got["doc"] is None
    assert got["credentials_doc"] is None
    assert got["test_dict"] == [True, True]
    assert got["reader_doc"] == READER_DOC and len(got["reader_doc"]) == 68
    assert got["main_doc"] is None
    assert got["in_modules"] is True


def test_import_prints_nothing_warns_nothing_and_opens_no_file(tmp_path):
    (tmp_path / "rootkey.csv").write_text(ROOTKEY)
    child = run_python(
        """
        import sys, warnings
        # What the module imports is loaded first: from here on nothing needs
        # a file, so any file opened belongs to the module itself.
        import os, csv, boto3, botocore.exceptions

        events = []

        def hook(event, args):
            if event == "open" or event.startswith("socket."):
                events.append([event, repr(args)])

        sys.addaudithook(hook)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import skyrig
        seen = list(events)
        report(events=seen, warnings=[str(w.message) for w in caught])
        """,
        cwd=tmp_path,
    )
    assert child.report == {"events": [], "warnings": []}
    assert child.stdout == ""
    assert child.stderr == ""


def test_second_import_and_reload_give_the_same_module_and_run_nothing(tmp_path):
    child = run_python(
        """
        import importlib, sys
        import skyrig

        first = skyrig
        before = dict(vars(skyrig))
        skyrig.REGION_NAME = "us-west-2"
        del skyrig.KEY_NAME
        # Were initialisation to run again, it would import these anew.
        del sys.modules["boto3"], sys.modules["csv"]

        del sys.modules["skyrig"]
        import skyrig as again
        reloaded = importlib.reload(again)

        start = list(before).index("__builtins__")
        unchanged = [n for n in list(before)[start:]
                     if n not in ("REGION_NAME", "KEY_NAME") and vars(first).get(n) is before[n]]
        report(
            again=again is first,
            reloaded=reloaded is first,
            region=first.REGION_NAME,
            key_name_back="KEY_NAME" in vars(first),
            reimported=[n for n in ("boto3", "csv") if n in sys.modules],
            unchanged=unchanged,
        )
        """,
        cwd=tmp_path,
    )
    got = child.report
    assert got["again"] is True
    assert got["reloaded"] is True
    assert got["region"] == "us-west-2"
    assert got["key_name_back"] is False
    assert got["reimported"] == []
    assert got["unchanged"] == [n for n in OWN_NAMES if n not in ("REGION_NAME", "KEY_NAME")]


def test_import_after_every_reference_is_gone_finds_the_same_namespace(tmp_path):
    (tmp_path / "rootkey.csv").write_text(ROOTKEY)
    child = run_python(
        """
        import gc, sys
        import skyrig

        skyrig.KEY_NAME = "kept_key"
        read = skyrig.read_credentials_file
        del sys.modules["skyrig"], skyrig
        gc.collect()
        # What a caller kept still runs on its own namespace.
        record = read()
        import skyrig

        report(same_function=skyrig.read_credentials_file is read,
               key_name=skyrig.KEY_NAME, record_type=type(record) is skyrig.Credentials)
        """,
        cwd=tmp_path,
    )
    assert child.report == {"same_function": True, "key_name": "kept_key", "record_type": True}


# The interpreter's last clean-up wipes, one by one, the modules that are still
# alive after it emptied sys.modules and collected; an imported skyrig must
# not keep itself, or boto3 and botocore, among them.
@pytest.mark.parametrize("traceback_kept", [False, True], ids=["no-failure", "after-a-failure"])
def test_shutdown_frees_the_namespace_with_the_normal_module_clean_up(tmp_path, traceback_kept):
    code = "import skyrig\n"
    if traceback_kept:
        # A failure keeps a frame for its traceback entry, on the namespace.
        code += "try:\n    skyrig.read_credentials_file()\nexcept OSError:\n    pass\n"
    wiped = _wiped_at_exit(tmp_path, code)
    assert wiped, "the interpreter's verbose clean-up lines changed"
    assert [n for n in wiped if n.split(".")[0] == "skyrig"] == []
    # What the SDK keeps of itself (some of its releases hold their own
    # modules to the end) is wiped with or without skyrig; skyrig adds none.
    alone = _wiped_at_exit(tmp_path, "import os, csv, boto3\nfrom botocore.exceptions import ClientError\n")
    sdk = ("boto3", "botocore")
    assert {n for n in wiped if n.split(".")[0] in sdk} <= {n for n in alone if n.split(".")[0] in sdk}


def _wiped_at_exit(cwd, code):
    """The modules the interpreter's last clean-up wipes one by one after
    running ``code``."""
    done = subprocess.run([sys.executable, "-v", "-c", code], cwd=cwd, capture_output=True,
                          text=True, env=dict(os.environ, PYTHONPATH=os.path.dirname(MODULE_FILE)))
    assert done.returncode == 0, done.stderr
    return [line.split()[-1] for line in done.stderr.splitlines() if "wiping" in line]


def test_exit_handlers_run_and_can_still_call_the_module(tmp_path):
    (tmp_path / "rootkey.csv").write_text(ROOTKEY)
    child = run_python(
        """
        import atexit, sys

        calls = []

        def before():
            # Registered first, so run after the module's own handler.
            record = read()
            calls.append(["before", record.aws_access_key_id == first_key])
            report(calls=calls)

        atexit.register(before)
        import skyrig

        read = skyrig.read_credentials_file
        first_key = skyrig.read_credentials_file().aws_access_key_id
        atexit.register(lambda: calls.append(["after", skyrig.KEY_NAME]))
        """,
        cwd=tmp_path,
    )
    assert child.report == {"calls": [["after", "norv_tuto_key"], ["before", True]]}


# --- failed initialisation -------------------------------------------------

HIDE_BOTO3 = """
class HideBoto3:
    def find_spec(self, name, path=None, target=None):
        if name == "boto3":
            raise ModuleNotFoundError("No module named 'boto3'", name="boto3")
        return None

hider = HideBoto3()
sys.meta_path.insert(0, hider)
"""
SHOW_BOTO3 = "sys.meta_path.remove(hider)"

DROP_CLIENT_ERROR = """
import boto3  # loaded first: boto3 itself needs ClientError
import botocore.exceptions
saved = botocore.exceptions.ClientError
del botocore.exceptions.ClientError
"""
RESTORE_CLIENT_ERROR = "botocore.exceptions.ClientError = saved"

DROP_OPEN = """
import builtins
saved = builtins.open
del builtins.open
"""
RESTORE_OPEN = "builtins.open = saved"

FAILED_IMPORTS = [
    pytest.param(
        HIDE_BOTO3,
        SHOW_BOTO3,
        "ModuleNotFoundError",
        "No module named 'boto3'",
        ["__builtins__", "os"],
        id="boto3-missing",
    ),
    pytest.param(
        DROP_CLIENT_ERROR,
        RESTORE_CLIENT_ERROR,
        "ImportError",
        "cannot import name ClientError",
        ["__builtins__", "os", "boto3", "csv"],
        id="no-ClientError",
    ),
    pytest.param(
        DROP_OPEN,
        RESTORE_OPEN,
        "NameError",
        "name 'open' is not defined",
        ["__builtins__"],
        id="no-builtin-open",
    ),
]


@pytest.mark.parametrize("break_it, repair_it, error_type, message, half_built", FAILED_IMPORTS)
def test_failed_import_reports_init_entry_and_a_later_import_starts_again(
    tmp_path, break_it, repair_it, error_type, message, half_built
):
    child = run_python(
        "import sys\n"
        + break_it
        + """
try:
    import skyrig
except BaseException as exc:
    error = exc
else:
    raise SystemExit("the import did not fail")
found = entries(error)
init = [(n, f, g) for n, f, g in found if n == "init skyrig"]
namespace = init[0][2] if init else {}
names = list(namespace)
start = names.index("__builtins__") if "__builtins__" in names else len(names)
left_in_modules = "skyrig" in sys.modules
"""
        + repair_it
        + """
import skyrig
report(
    error_type=type(error).__name__,
    message=str(error),
    init=[[n, f] for n, f, g in init],
    init_globals_name=namespace.get("__name__"),
    half_built=names[start:],
    left_in_modules=left_in_modules,
    new_module=vars(skyrig) is not namespace,
    complete=list(vars(skyrig))[-1],
)
""",
        cwd=tmp_path,
    )
    got = child.report
    assert (got["error_type"], got["message"]) == (error_type, message)
    assert got["init"] == [["init skyrig", "skyrig.cpp"]]
    assert got["init_globals_name"] == "skyrig"
    assert got["half_built"] == half_built
    assert got["left_in_modules"] is False
    assert got["new_module"] is True
    assert got["complete"] == "__test__"


def test_boto3_failure_entry_sits_between_the_importer_and_the_finder(tmp_path):
    child = run_python(
        "import sys\n"
        + HIDE_BOTO3
        + """
try:
    import skyrig
except ImportError as exc:
    report(names=[n for n, f, g in entries(exc)])
""",
        cwd=tmp_path,
    )
    names = child.report["names"]
    assert names.count("init skyrig") == 1
    assert names.index("init skyrig") < names.index("find_spec")


# --- one interpreter per process ---------------------------------------------

SUBINTERPRETER_IMPORT = '''
import json
try:
    import skyrig
except BaseException as exc:
    outcome = [type(exc).__name__, str(exc)]
else:
    outcome = ["ok", ""]
with open(%r, "w") as file:
    json.dump(outcome, file)
'''


@pytest.mark.parametrize("first_import", ["succeeded", "failed"])
def test_import_in_a_second_interpreter_is_refused(tmp_path, first_import):
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "run_in_subinterp"):
        pytest.skip("this interpreter cannot run a sub-interpreter from Python")
    outcome_file = str(tmp_path / "outcome.json")
    first = "import skyrig\n" if first_import == "succeeded" else (
        "import sys\n" + HIDE_BOTO3 + "try:\n    import skyrig\nexcept ImportError:\n    pass\n"
        + SHOW_BOTO3 + "\n"
    )
    child = run_python(
        first
        + """
import json, sys, _testcapi
status = _testcapi.run_in_subinterp(%r)
with open(%r) as file:
    outcome = json.load(file)
import skyrig
report(status=status, outcome=outcome, main_still_works=callable(skyrig.main))
"""
        % (SUBINTERPRETER_IMPORT % outcome_file, outcome_file),
        cwd=tmp_path,
    )
    assert child.report == {
        "status": 0,
        "outcome": [
            "ImportError",
            "Interpreter change detected - this module can only be loaded into one "
            "interpreter per process.",
        ],
        "main_still_works": True,
    }


# --- the import spec ------------------------------------------------------------

# The interpreter's own multi-phase creation, driven with any spec object:
# importlib cannot load an extension whose spec has no origin.
CREATE_FROM_SPEC = """
import ctypes, sys, types
library = ctypes.PyDLL(module_file)
library.PyInit_skyrig.restype = ctypes.c_void_p
definition = library.PyInit_skyrig()
api = ctypes.pythonapi
api.PyModule_FromDefAndSpec2.restype = ctypes.py_object
api.PyModule_FromDefAndSpec2.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]

def create(spec):
    return api.PyModule_FromDefAndSpec2(definition, spec, sys.api_version)
"""

FROM_FILE_LOCATION = """
import importlib.util

def make_spec(**extra):
    return importlib.util.spec_from_file_location("skyrig", module_file, **extra)

def create(spec):
    return importlib.util.module_from_spec(spec)
"""

SENTINEL_SPEC = """
class Spec:
    name = "skyrig"
    loader = object()
    origin = "/nowhere/skyrig.so"
    parent = "somewhere"
    submodule_search_locations = ["/nowhere"]
spec = Spec()
"""

RAISING_SPEC = """
class Spec:
    name = "skyrig"
    loader = None
    @property
    def origin(self):
        raise {error}("origin unreadable")
    parent = None
    submodule_search_locations = None
spec = Spec()
"""

SPEC_CASES = [
    pytest.param(
        FROM_FILE_LOCATION + "spec = make_spec()",
        {"__loader__": "same", "__file__": "same", "__package__": "same", "__path__": "absent"},
        id="file-location-no-search-locations",
    ),
    pytest.param(
        FROM_FILE_LOCATION + "spec = make_spec(submodule_search_locations=[module_dir])",
        {"__loader__": "same", "__file__": "same", "__package__": "same", "__path__": "same"},
        id="file-location-with-search-locations",
    ),
    pytest.param(
        CREATE_FROM_SPEC
        + "spec = types.SimpleNamespace(name='skyrig', loader=None, origin=None,"
        " parent=None, submodule_search_locations=None)",
        {"__loader__": "None", "__file__": "None", "__package__": "None", "__path__": "absent"},
        id="all-none",
    ),
    pytest.param(
        CREATE_FROM_SPEC + SENTINEL_SPEC,
        {"__loader__": "same", "__file__": "same", "__package__": "same", "__path__": "same"},
        id="values-copied-as-they-are",
    ),
    pytest.param(
        CREATE_FROM_SPEC + "spec = types.SimpleNamespace(name='skyrig')",
        {"__loader__": "None", "__file__": "absent", "__package__": "None", "__path__": "absent"},
        id="attributes-missing",
    ),
    pytest.param(
        CREATE_FROM_SPEC + RAISING_SPEC.format(error="AttributeError"),
        {"__loader__": "None", "__file__": "absent", "__package__": "None", "__path__": "absent"},
        id="attribute-error-skips",
    ),
    pytest.param(
        CREATE_FROM_SPEC + RAISING_SPEC.format(error="ValueError"),
        {"error": ["ValueError", "origin unreadable"]},
        id="other-error-fails",
    ),
]

SPEC_ATTRIBUTES = {
    "__loader__": "loader",
    "__file__": "origin",
    "__package__": "parent",
    "__path__": "submodule_search_locations",
}


@pytest.mark.parametrize("make, expected", SPEC_CASES)
def test_create_step_copies_spec_attributes(tmp_path, make, expected):
    child = run_python(
        make
        + """
attributes = %r
try:
    module = create(spec)
except Exception as exc:
    report(error=[type(exc).__name__, str(exc)])
else:
    found = {}
    for attribute, source in attributes.items():
        if attribute not in vars(module):
            found[attribute] = "absent"
        elif vars(module)[attribute] is None:
            found[attribute] = "None"
        elif vars(module)[attribute] is getattr(spec, source, object()):
            found[attribute] = "same"
        else:
            found[attribute] = repr(vars(module)[attribute])
    report(**found)
"""
        % SPEC_ATTRIBUTES,
        cwd=tmp_path,
    )
    assert child.report == expected


def test_exec_on_another_module_object_after_import_is_refused(tmp_path):
    child = run_python(
        CREATE_FROM_SPEC
        + """
import skyrig
api.PyModule_ExecDef.restype = ctypes.c_int
api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
stranger = types.ModuleType("skyrig")
try:
    api.PyModule_ExecDef(stranger, definition)
except BaseException as exc:
    outcome = [type(exc).__name__, str(exc), [n for n, f, g in entries(exc)]]
again = create(types.SimpleNamespace(name="other", loader=None, origin=None, parent=None,
                                     submodule_search_locations=None))
report(outcome=outcome, stranger=sorted(vars(stranger)), create_gives_module=again is skyrig)
""",
        cwd=tmp_path,
    )
    assert child.report["outcome"] == [
        "RuntimeError",
        "Module 'skyrig' has already been imported. Re-initialisation is not supported.",
        ["<module>"],
    ]
    assert child.report["stranger"] == sorted(vars(type(sys)("skyrig")))
    assert child.report["create_gives_module"] is True


@pytest.mark.parametrize("placeholder", [False, True], ids=["skyrig-absent", "skyrig-present"])
def test_import_under_another_name_adds_skyrig_entry_only_when_absent(tmp_path, placeholder):
    package = tmp_path / "pkg"
    package.mkdir()
    (package / "__init__.py").write_text("")
    shutil.copy(MODULE_FILE, package / os.path.basename(MODULE_FILE))
    child = run_python(
        """
        import sys, types
        placeholder = types.ModuleType("placeholder")
        if %r:
            sys.modules["skyrig"] = placeholder
        import pkg.skyrig
        module = sys.modules["pkg.skyrig"]
        report(
            name=module.__name__,
            package=module.__package__,
            complete=list(vars(module))[-1],
            skyrig_entry="module" if sys.modules.get("skyrig") is module
            else "placeholder" if sys.modules.get("skyrig") is placeholder else "other",
        )
        """
        % placeholder,
        path=str(tmp_path),
        cwd=tmp_path,
    )
    assert child.report == {
        "name": "pkg.skyrig",
        "package": "pkg",
        "complete": "__test__",
        "skyrig_entry": "placeholder" if placeholder else "module",
    }



def test_failed_import_under_another_name_leaves_no_skyrig_entry(tmp_path):
    package = tmp_path / "pkg"
    package.mkdir()
    (package / "__init__.py").write_text("")
    shutil.copy(MODULE_FILE, package / os.path.basename(MODULE_FILE))
    child = run_python(
        "import sys\n"
        + HIDE_BOTO3
        + """
try:
    import pkg.skyrig
except ModuleNotFoundError:
    pass
left = sorted(name for name in ("skyrig", "pkg.skyrig") if name in sys.modules)
"""
        + SHOW_BOTO3
        + """
import pkg.skyrig
module = sys.modules["pkg.skyrig"]
report(left=left, complete=list(vars(module))[-1], entry=sys.modules.get("skyrig") is module)
""",
        path=str(tmp_path),
        cwd=tmp_path,
    )
    assert child.report == {"left": [], "complete": "__test__", "entry": True}


# Each attempt lets `start` allocations through and fails every one after
# them, from the create step to the end of the exec step, as the extension
# loader runs them; the first attempt that completes ends the sweep.
MEMORY_SWEEP = """
import sys, _imp, importlib.util, boto3, botocore.exceptions, csv
import _testcapi

spec = importlib.util.find_spec("skyrig")

def attempt(start):
    _testcapi.set_nomemory(start, 0)
    try:
        _imp.exec_dynamic(_imp.create_dynamic(spec))
    except BaseException as error:
        _testcapi.remove_mem_hooks()
        return error
    _testcapi.remove_mem_hooks()
    return None

kinds, stale = set(), 0
for start in range(100000):
    error = attempt(start)
    if error is None:
        break
    kinds.add(type(error).__name__)
    stale += "skyrig" in sys.modules
import skyrig
report(failed=start, kinds=sorted(kinds), stale=stale, names=list(vars(skyrig))[-4:],
       works=skyrig.Credentials("a", "b").aws_secret_access_key)
"""


def test_import_fails_cleanly_wherever_memory_runs_out(tmp_path):
    pytest.importorskip("_testcapi")
    got = run_python(MEMORY_SWEEP, cwd=tmp_path).report
    # The module's own steps allocate well over a hundred times.
    assert got["failed"] > 100
    assert got["kinds"] == ["MemoryError"]
    assert got["stale"] == 0
    assert got["names"] == ["read_credentials_file", "create_instance", "main", "__test__"]
    assert got["works"] == "b"


# --- the version check -------------------------------------------------------


@pytest.fixture(scope="session")
def build_claiming_3_6(tmp_path_factory):
    """The module built to report 3.6 as its build version (takes a few seconds)."""
    return build_variant(tmp_path_factory.mktemp("skyrig-claiming-3.6"),
                         "-DSKYRIG_BUILT_VERSION=3.6")


MISMATCH = "compiletime version 3.6 of module 'skyrig' does not match runtime version " + RUNNING


@pytest.mark.any_interpreter
def test_version_mismatch_warns_once_and_import_goes_on(tmp_path, build_claiming_3_6):
    child = run_python(
        """
        import sys, warnings

        def attempt():
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                import skyrig
            return [[w.category.__name__, str(w.message)] for w in caught], skyrig

        first, module = attempt()
        del sys.modules["skyrig"]
        second, again = attempt()
        report(first=first, second=second, same=again is module, file=module.__file__,
               complete=list(vars(module))[-1])
        """,
        path=build_claiming_3_6,
        cwd=tmp_path,
    )
    got = child.report
    assert os.path.dirname(got["file"]) == build_claiming_3_6
    assert got["first"] == [["RuntimeWarning", MISMATCH]]
    assert got["second"] == []
    assert got["same"] is True
    assert got["complete"] == "__test__"


@pytest.mark.any_interpreter
def test_version_mismatch_as_error_fails_each_attempt_without_init_entry(
    tmp_path, build_claiming_3_6
):
    child = run_python(
        """
        import sys, warnings

        failures = []
        for _ in range(2):
            try:
                import skyrig
            except Exception as exc:
                failures.append([type(exc).__name__, str(exc),
                                 [n for n, f, g in entries(exc)], "skyrig" in sys.modules])
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import skyrig
        report(failures=failures, then=[str(w.message) for w in caught],
               complete=list(vars(skyrig))[-1])
        """,
        path=build_claiming_3_6,
        cwd=tmp_path,
        options=["-W", "error::RuntimeWarning"],
    )
    got = child.report
    assert got["failures"] == [["RuntimeWarning", MISMATCH, ["<module>"], False]] * 2
    assert got["then"] == [MISMATCH]
    assert got["complete"] == "__test__"
