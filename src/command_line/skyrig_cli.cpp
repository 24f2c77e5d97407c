// The module behind the `skyrig` console script: main() parses the command
// line, rebinds the skyrig module's settings and runs one command, turning
// failures into short messages and an exit status.
#include "command_line/account.h"
#include "command_line/commands.h"
#include "command_line/key_file.h"
#include "command_line/short_process.h"
#include "command_line/streams.h"
#include "module/errors.h"

namespace skyrig::cli {

namespace {

// What a failure report draws on; each part is empty until that step began.
struct Run {
    Ref args;
    Ref skyrig;
    // What a run launched and has not tagged yet.
    Ref launched;
    // A key pair the run could not delete again, told after its failure.
    KeyPairReports reports;
};

// A Ctrl-C may come at any moment, the argument parsing included.  The line
// starts on a line of its own: after a prompt or a half line on standard
// output, and after the "^C" a terminal shows where its cursor was.
void print_interrupted(const StandardStreams& streams, const Run& run) {
    report_if_fails(
        [&] {
            Ref isatty = attr_if_any(streams.errors(), "isatty");
            if (isatty && truth(call(isatty))) {
                call_method(streams.errors(), "write", {str("\n")});
            } else if (!truth(attr(streams.output(), "at_line_start"))) {
                print(str(""));
            }
            print_to_stderr(str("skyrig: interrupted"));
            if (!run.args) return;
            report_untagged(run.skyrig, run.launched);
            if (!is_str(command_name(run.args), "status")) {
                print_to_stderr(format("skyrig: `%S` shows what exists now",
                                       command_line(run.args, "status").get()));
            }
        },
        Handle());
}

void print_traceback(const PendingError& error) {
    Handle value = error.value();
    Handle type = reinterpret_cast<PyObject*>(error.type());
    call_method(import("traceback"), "print_exception", {type, value, attr(value, "__traceback__")});
}

ExitStatus handle_failure(const StandardStreams& streams, const Run& run) {
    PendingError error = PendingError::take();
    if (is_instance(error.value(), PyExc_SystemExit)) error.raise();
    if (!is_instance(error.value(), PyExc_KeyboardInterrupt)) {
        try {
            if (run.args && flag_given(run.args, "debug")) {
                print_traceback(error);
            } else {
                report_failure(error.value(), run.skyrig, run.reports.any());
            }
            report_untagged(run.skyrig, run.launched);
            run.reports.say();
            return ExitStatus::failure;
        } catch (const PyErrorSet&) {
            clear_error_of({PyExc_KeyboardInterrupt});
        }
    }
    print_interrupted(streams, run);
    run.reports.say();
    return ExitStatus::interrupted;
}

ExitStatus run_command(Run& run) {
    run.skyrig = import("skyrig");
    settle_loaded_modules();
    apply_settings(run.skyrig, run.args);
    Ref command = command_name(run.args);
    if (is_str(command, "status")) return run_status(run.skyrig, run.args);
    if (is_str(command, "destroy")) return run_destroy(run.skyrig, run.args);
    if (is_str(command, "ssh")) return run_ssh(run.skyrig, run.args);
    if (is_str(command, "ssh-config")) return run_ssh_config(run.skyrig, run.args);
    // "up", named or not: a run of the module's main(), once the keys
    // passed the check.
    check_credentials_of_the_run(run.skyrig);
    run.reports.hold(attr(run.skyrig, "KEY_NAME"));
    QuickRunWaits quick_waits;
    run_watching_launches(run.skyrig, run.launched);
    warn_unless_key_file_fits(run.skyrig);
    return ExitStatus::success;
}

ExitStatus run_guarded(const StandardStreams& streams) {
    Run run;
    try {
        run.args = parse_arguments();
        return run_command(run);
    } catch (const PyErrorSet&) {
        return handle_failure(streams, run);
    }
}

PyObject* main(PyObject*, PyObject*) noexcept {
    Ref status;
    const bool done = completes([&] {
        StandardStreams streams;
        status = integer(static_cast<long>(run_guarded(streams)));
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
