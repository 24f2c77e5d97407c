/*
 * Makes EC2 waiters poll every two seconds while covering at least the total time they had before,
 * and takes work off the garbage collector. two_second_polls computes such settings for one waiter
 * in hand, while a QuickRunWaits object reaches waiters made elsewhere: it writes an altered copy
 * of botocore's waiter model to a temporary folder and puts that folder first in AWS_DATA_PATH.
 * The object must therefore exist before a loader reads that variable. Its destructor puts the
 * variable back and removes the folder. A failed set-up is undone and dropped, unless it was an
 * interrupt or an exit.
 */
#include "command/cli/short_process.h"

#include "module/errors.h"

namespace skyrig::cli {

namespace {

constexpr long kPollSeconds = 2;

long as_long(Handle number) {
    const long value = PyLong_AsLong(number.get());
    // -1 is also a valid result, so only a pending Python error tells a failed conversion from a
    // real -1.
    if (value == -1 && PyErr_Occurred()) throw_error_set();
    return value;
}

Ref number(long value) {
    return require(PyLong_FromLong(value));
}

// The attempts that keep `delay` times `attempts` seconds at 2-second polls.
long attempts_at_two_seconds(long delay, long attempts) {
    // Rounds up, so the new bound is never shorter: 15 s times 40 is 600 s, giving 300 polls, and
    // 5 s times 3 is 15 s, giving 8. A product of 0 still gives one poll.
    const long bound = delay * attempts;
    const long polls = (bound + kPollSeconds - 1) / kPollSeconds;
    return polls > 0 ? polls : 1;
}

// An interrupt or an exit is never swallowed by a fall-back.
bool must_go_on() {
    // Reads the pending error, so it must run before that error is taken or cleared.
    return PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) ||
           PyErr_ExceptionMatches(PyExc_SystemExit);
}

}  // namespace

void settle_loaded_modules() {
    // gc.freeze moves the objects tracked so far to a permanent generation, which later
    // collections skip.
    call_method(import("gc"), "freeze");
}

void prepare_exit() noexcept {
    if (!completes([] {
            for (const char* name : {"stdout", "stderr"}) {
                Ref stream = attr(import("sys"), name);
                if (stream.get() == Py_None) continue;
                Ref flushed = Ref::steal(PyObject_CallMethod(stream.get(), "flush", nullptr));
                // Cleared for each stream, so that a failing stdout does not keep stderr from
                // being flushed.
                if (!flushed) PyErr_Clear();
            }
            call_method(import("gc"), "freeze");
        })) {
        PyErr_Clear();
    }
}

Ref two_second_polls(Handle waiter) {
    Ref config = attr(waiter, "config");
    const long attempts =
        attempts_at_two_seconds(as_long(attr(config, "delay")), as_long(attr(config, "max_attempts")));
    return dict_of({{"Delay", number(kPollSeconds)}, {"MaxAttempts", number(attempts)}});
}

QuickRunWaits::QuickRunWaits() noexcept(false) {
    try {
        set_up();
    } catch (const PyErrorSet&) {
        if (must_go_on()) {
            // A constructor that throws gets no destructor call, so the undoing happens here. The
            // error is set aside first because undo calls into Python.
            PendingError error = PendingError::take();
            undo();
            error.raise();
        }
        PyErr_Clear();
        undo();
    }
}

QuickRunWaits::~QuickRunWaits() {
    if (!folder_ && !path_set_) return;
    // The run's own exception, if any, waits while the folder goes.
    const bool failing = PyErr_Occurred() != nullptr;
    PendingError error;
    if (failing) error = PendingError::take();
    undo();
    if (failing) error.restore();
}

void QuickRunWaits::set_up() {
    Ref environ = attr(import("os"), "environ");
    previous_ = get(environ, "AWS_DATA_PATH");
    // The loader the SDK's sessions make, on the same data path.
    Ref loader = call(attr(import("botocore.loaders"), "create_loader"), {previous_});
    Ref version = call_method(loader, "determine_latest_version", {str("ec2"), str("service-2")});
    Ref model = call_method(loader, "load_service_model", {str("ec2"), str("waiters-2"), version});
    Ref waiter = item(item(model, "waiters"), "InstanceRunning");
    // Both numbers are read before the lines below overwrite them in the same dictionary.
    const long attempts = attempts_at_two_seconds(as_long(item(waiter, "delay")),
                                                  as_long(item(waiter, "maxAttempts")));
    require_status(PyObject_SetItem(waiter.get(), str("delay").get(), number(kPollSeconds).get()));
    require_status(PyObject_SetItem(waiter.get(), str("maxAttempts").get(), number(attempts).get()));

    // mkdtemp: a new folder, mode 0700, that nobody else can have planted.
    folder_ = call(attr(import("tempfile"), "mkdtemp"), {}, {{"prefix", str("skyrig-waiters-")}});
    Ref os_path = import("os.path");
    Ref model_folder = call_method(os_path, "join", {folder_, str("ec2"), version});
    call_method(import("os"), "makedirs", {model_folder}, {{"mode", number(0700)}});
    Ref file_name = call_method(os_path, "join", {model_folder, str("waiters-2.json")});
    Ref text = call_method(import("json"), "dumps", {model});
    Ref written = call(attr(import("builtins"), "open"), {file_name, str("x")},
                    {{"encoding", str("utf-8")}});
    try {
        call_method(written, "write", {text});
    } catch (const PyErrorSet&) {
        // Set aside so that a close that fails as well cannot replace the write's error.
        PendingError error = PendingError::take();
        report_if_fails([&] { call_method(written, "close"); }, written);
        error.raise();
    }
    call_method(written, "close");

    Ref search_path = previous_.get() == Py_None
                          ? folder_
                          : concat(concat(folder_, attr(import("os"), "pathsep")), previous_);
    // Comes last, so the variable never names a folder whose model file is incomplete.
    require_status(PyObject_SetItem(environ.get(), str("AWS_DATA_PATH").get(), search_path.get()));
    path_set_ = true;
}

void QuickRunWaits::undo() noexcept {
    // Each part resets its own mark, so a second call does nothing. The variable is restored
    // before the folder it names is removed.
    if (path_set_) {
        report_if_fails([&] {
            Ref environ = attr(import("os"), "environ");
            if (previous_.get() == Py_None) {
                call_method(environ, "pop", {str("AWS_DATA_PATH"), Ref::none()});
            } else {
                require_status(PyObject_SetItem(environ.get(), str("AWS_DATA_PATH").get(),
                                                previous_.get()));
            }
        }, Handle());
        path_set_ = false;
    }
    if (folder_) {
        report_if_fails([&] {
            call(attr(import("shutil"), "rmtree"), {folder_}, {{"ignore_errors", boolean(true)}});
        }, Handle());
        folder_ = Ref();
    }
}

}  // namespace skyrig::cli
