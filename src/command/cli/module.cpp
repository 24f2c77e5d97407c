// The module behind the `skyrig` console script: main() parses the command
// line, rebinds the skyrig module's settings and runs one command, turning
// failures into short messages and an exit status.
#include "command/cli/command.h"
#include "command/cli/short_process.h"
#include "module/errors.h"

namespace skyrig::cli {

namespace {

// Called from a catch clause while the Python error is still set: take() moves it out of the
// interpreter, so the imports and calls below start without a pending error. `skyrig` is empty
// when the import of the module itself failed; report_failure() tests for that.
Status handle_failure(bool debug, Handle skyrig) {
    PendingError error = PendingError::take();
    // SystemExit is no failure to report: raised again, it leaves run_command() and makes main()
    // return null, so the interpreter ends with the status it carries, also under --debug.
    if (PyErr_GivenExceptionMatches(error.value().get(), PyExc_SystemExit)) error.raise();
    if (PyErr_GivenExceptionMatches(error.value().get(), PyExc_KeyboardInterrupt)) {
        complain(str("skyrig: interrupted"));
        return interrupted;
    }
    if (debug) {
        Ref traceback = import("traceback");
        Handle value = error.value();
        Ref tb = attr(value, "__traceback__");
        call_method(traceback, "print_exception",
                    {Handle(reinterpret_cast<PyObject*>(error.type())), value, tb});
    } else {
        report_failure(error.value(), skyrig);
    }
    return failure;
}

Status run_command(Handle args) {
    const bool debug = [&] {
        Ref value = option(args, "debug");
        return value && truth(value);
    }();
    Ref skyrig;
    try {
        skyrig = import("skyrig");
        settle_loaded_modules();
        // Before any command runs, since the failure reports and the commands read the settings
        // from the module.
        apply_settings(skyrig, args);
        Ref command = option(args, "command");
        Ref name = command && command.get() != Py_None ? command : str("up");
        if (PyUnicode_CompareWithASCIIString(name.get(), "status") == 0) {
            return run_status(skyrig, args);
        }
        if (PyUnicode_CompareWithASCIIString(name.get(), "destroy") == 0) {
            return run_destroy(skyrig, args);
        }
        QuickRunWaits quick_waits;
        call(attr(skyrig, "main"));
        return success;
    } catch (const PyErrorSet&) {
        return handle_failure(debug, skyrig);
    }
}

PyObject* main(PyObject*, PyObject*) noexcept {
    Ref status;
    // parse_arguments() stays outside run_command(): the SystemExit argparse raises for --help or
    // a usage error goes straight to the interpreter and keeps argparse's own status, such as 2
    // for an unknown option.
    const bool done = completes([&] {
        Ref args = parse_arguments();
        status = require(PyLong_FromLong(run_command(args)));
    });
    if (!done) return nullptr;
    prepare_exit();
    return status.release();
}

PyMethodDef methods[] = {
    {"main", main, METH_NOARGS,
     "main()\n--\n\nRun the skyrig command line on sys.argv; returns the exit status."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "skyrig_cli",
    "The skyrig command line: `skyrig [up|status|destroy] [options]`.",
    0,
    methods,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace skyrig::cli

PyMODINIT_FUNC PyInit_skyrig_cli() {
    // Multi-phase initialisation: the definition is handed back instead of a module, and the
    // interpreter builds the module from it.
    return PyModuleDef_Init(&skyrig::cli::definition);
}
