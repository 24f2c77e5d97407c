// The module behind the `skyrig` console script: main() parses the command
// line, rebinds the skyrig module's settings and runs one command, turning
// failures into short messages and an exit status.
#include "command/cli/command.h"
#include "command/cli/streams.h"
#include "module/errors.h"

namespace skyrig::cli {

namespace {

// A Ctrl-C may come at any moment, the argument parsing included.  The line
// starts on a line of its own: after a prompt or a half line on standard
// output, and after the "^C" a terminal shows where its cursor was.
void say_interrupted(const StandardStreams& streams, Handle args) {
    report_if_fails(
        [&] {
            Ref isatty = attr_if_any(streams.errors(), "isatty");
            if (isatty && truth(call(isatty))) {
                call_method(streams.errors(), "write", {str("\n")});
            } else if (!truth(attr(streams.output(), "at_line_start"))) {
                say("");
            }
            complain(str("skyrig: interrupted"));
            if (!args) return;
            Ref name = command_name(args);
            if (PyUnicode_CompareWithASCIIString(name.get(), "status") != 0) {
                complain(format("skyrig: `%S` shows what exists now",
                                command_line(args, "status").get()));
            }
        },
        Handle());
}

void print_traceback(const PendingError& error) {
    Ref traceback = import("traceback");
    Handle value = error.value();
    Ref tb = attr(value, "__traceback__");
    call_method(traceback, "print_exception",
                {Handle(reinterpret_cast<PyObject*>(error.type())), value, tb});
}

bool debugging(Handle args) {
    if (!args) return false;
    Ref value = option(args, "debug");
    return value && truth(value);
}

Status handle_failure(const StandardStreams& streams, Handle args, Handle skyrig) {
    PendingError error = PendingError::take();
    if (PyErr_GivenExceptionMatches(error.value().get(), PyExc_SystemExit)) error.raise();
    if (!PyErr_GivenExceptionMatches(error.value().get(), PyExc_KeyboardInterrupt)) {
        try {
            if (debugging(args)) {
                print_traceback(error);
            } else {
                report_failure(error.value(), skyrig);
            }
            return failure;
        } catch (const PyErrorSet&) {
            if (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) throw;
            PyErr_Clear();
        }
    }
    say_interrupted(streams, args);
    return interrupted;
}

Status run_command(Handle args, Ref& skyrig) {
    skyrig = import("skyrig");
    apply_settings(skyrig, args);
    Ref name = command_name(args);
    if (PyUnicode_CompareWithASCIIString(name.get(), "status") == 0) return run_status(skyrig, args);
    if (PyUnicode_CompareWithASCIIString(name.get(), "destroy") == 0) {
        return run_destroy(skyrig, args);
    }
    call(attr(skyrig, "main"));
    return success;
}

Status run(const StandardStreams& streams) {
    Ref args;
    Ref skyrig;
    try {
        args = parse_arguments();
        return run_command(args, skyrig);
    } catch (const PyErrorSet&) {
        return handle_failure(streams, args, skyrig);
    }
}

PyObject* main(PyObject*, PyObject*) noexcept {
    Ref status;
    const bool done = completes([&] {
        StandardStreams streams;
        status = require(PyLong_FromLong(run(streams)));
    });
    return done ? status.release() : nullptr;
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
    return PyModuleDef_Init(&skyrig::cli::definition);
}
