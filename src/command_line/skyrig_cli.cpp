// The module behind the `skyrig` console script: main() parses the command
// line, rebinds the skyrig module's settings and runs one command, turning
// failures into short messages and an exit status.
#include "command_line/account.h"
#include "command_line/commands.h"
#include "command_line/short_process.h"
#include "module/errors.h"

namespace skyrig::cli {

namespace {

ExitStatus handle_failure(bool debug, Handle skyrig) {
    PendingError error = PendingError::take();
    if (is_instance(error.value(), PyExc_SystemExit)) error.raise();
    if (is_instance(error.value(), PyExc_KeyboardInterrupt)) {
        print_to_stderr(str("skyrig: interrupted"));
        return ExitStatus::interrupted;
    }
    if (debug) {
        Handle value = error.value();
        Handle type = reinterpret_cast<PyObject*>(error.type());
        call_method(import("traceback"), "print_exception",
                    {type, value, attr(value, "__traceback__")});
    } else {
        report_failure(error.value(), skyrig);
    }
    return ExitStatus::failure;
}

ExitStatus run_command(Handle args) {
    const bool debug = flag_given(args, "debug");
    Ref skyrig;
    try {
        skyrig = import("skyrig");
        settle_loaded_modules();
        apply_settings(skyrig, args);
        Ref command = attr_if_any(args, "command");
        if (command && is_str(command, "status")) return run_status(skyrig, args);
        if (command && is_str(command, "destroy")) return run_destroy(skyrig, args);
        if (command && is_str(command, "ssh")) return run_ssh(skyrig, args);
        if (command && is_str(command, "ssh-config")) return run_ssh_config(skyrig, args);
        // Without a command, and for "up": a run of the module's main(),
        // once the keys passed the check.
        check_credentials_of_the_run(skyrig);
        QuickRunWaits quick_waits;
        call(attr(skyrig, "main"));
        return ExitStatus::success;
    } catch (const PyErrorSet&) {
        return handle_failure(debug, skyrig);
    }
}

PyObject* main(PyObject*, PyObject*) noexcept {
    Ref status;
    const bool done = completes([&] {
        Ref args = parse_arguments();
        status = integer(static_cast<long>(run_command(args)));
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
    "The skyrig command line: `skyrig [up|status|destroy|ssh|ssh-config] [options]`.",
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
    return PyModuleDef_Init(&skyrig::cli::definition);
}
