#include "command_line/short_process.h"

#include "module/errors.h"

namespace skyrig::cli {

namespace {

constexpr long kPollSeconds = 2;

// The attempts that keep `delay` times `attempts` seconds at 2-second polls.
long attempts_at_two_seconds(long delay, long attempts) {
    const long bound = delay * attempts;
    const long polls = (bound + kPollSeconds - 1) / kPollSeconds;
    return polls > 0 ? polls : 1;
}

// An interrupt or an exit is never swallowed by a fall-back.
bool must_go_on(const PendingError& error) {
    return is_instance(error.value(), PyExc_KeyboardInterrupt) ||
           is_instance(error.value(), PyExc_SystemExit);
}

// Sets AWS_DATA_PATH to `path`, or removes it when `path` is None.
void set_data_path(Handle path) {
    Ref environ = attr(import("os"), "environ");
    if (is_none(path)) {
        call_method(environ, "pop", {name("AWS_DATA_PATH"), Ref::none()});
    } else {
        call_method(environ, "update", {}, {{"AWS_DATA_PATH", path}});
    }
}

// Writes `text` to a file made here, that nobody else can have planted.
void write_new_file(Handle file_name, Handle text) {
    Ref written = call(attr(import("builtins"), "open"), {file_name, str("x")},
                       {{"encoding", str("utf-8")}});
    try {
        call_method(written, "write", {text});
    } catch (const PyErrorSet&) {
        PendingError error = PendingError::take();
        report_if_fails([&] { call_method(written, "close"); }, written);
        error.raise();
    }
    call_method(written, "close");
}

}  // namespace

void settle_loaded_modules() {
    call_method(import("gc"), "freeze");
}

void prepare_exit() noexcept {
    Ref sys;
    if (!completes([&] { sys = import("sys"); })) {
        PyErr_Clear();
        return;
    }
    for (const char* stream_name : {"stdout", "stderr"}) {
        // A flush that fails is left for the interpreter's flush at exit.
        if (!completes([&] {
                Ref stream = attr(sys, stream_name);
                if (!is_none(stream)) call_method(stream, "flush");
            })) {
            PyErr_Clear();
        }
    }
    if (!completes(settle_loaded_modules)) PyErr_Clear();
}

Ref two_second_polls(Handle waiter) {
    Ref config = attr(waiter, "config");
    const long attempts =
        attempts_at_two_seconds(long_of(attr(config, "delay")), long_of(attr(config, "max_attempts")));
    return dict_of({{"Delay", integer(kPollSeconds)}, {"MaxAttempts", integer(attempts)}});
}

QuickRunWaits::QuickRunWaits() noexcept(false) {
    try {
        set_up();
    } catch (const PyErrorSet&) {
        PendingError error = PendingError::take();
        undo();
        if (must_go_on(error)) error.raise();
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
    previous_ = item_or_none(attr(import("os"), "environ"), "AWS_DATA_PATH");
    // The loader the SDK's sessions make, on the same data path.
    Ref loader = call(attr(import("botocore.loaders"), "create_loader"), {previous_});
    Ref version = call_method(loader, "determine_latest_version", {str("ec2"), str("service-2")});
    Ref model = call_method(loader, "load_service_model", {str("ec2"), str("waiters-2"), version});
    Ref waiter = item(item(model, "waiters"), "InstanceRunning");
    const long attempts = attempts_at_two_seconds(long_of(item(waiter, "delay")),
                                                  long_of(item(waiter, "maxAttempts")));
    call_method(waiter, "update", {},
                {{"delay", integer(kPollSeconds)}, {"maxAttempts", integer(attempts)}});

    // mkdtemp: a new folder, mode 0700, that nobody else can have planted.
    folder_ = call(attr(import("tempfile"), "mkdtemp"), {}, {{"prefix", str("skyrig-waiters-")}});
    Ref os_path = import("os.path");
    Ref model_folder = call_method(os_path, "join", {folder_, str("ec2"), version});
    call_method(import("os"), "makedirs", {model_folder}, {{"mode", integer(0700)}});
    write_new_file(call_method(os_path, "join", {model_folder, str("waiters-2.json")}),
                   call_method(import("json"), "dumps", {model}));

    Ref search_path = is_none(previous_)
                          ? folder_
                          : concat(concat(folder_, attr(import("os"), "pathsep")), previous_);
    set_data_path(search_path);
    path_set_ = true;
}

void QuickRunWaits::undo() noexcept {
    if (path_set_) {
        report_if_fails([&] { set_data_path(previous_); }, Handle());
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
