#include "command/cli/short_process.h"

#include "module/errors.h"

namespace skyrig::cli {

namespace {

constexpr long kPollSeconds = 2;

long as_long(Handle number) {
    const long value = PyLong_AsLong(number.get());
    if (value == -1 && PyErr_Occurred()) throw_error_set();
    return value;
}

}  // namespace

void settle_loaded_modules() {
    call_method(import("gc"), "freeze");
}

void prepare_exit() noexcept {
    if (!completes([] {
            for (const char* name : {"stdout", "stderr"}) {
                Ref stream = attr(import("sys"), name);
                if (stream.get() == Py_None) continue;
                Ref flushed = Ref::steal(PyObject_CallMethod(stream.get(), "flush", nullptr));
                if (!flushed) PyErr_Clear();
            }
            call_method(import("gc"), "freeze");
        })) {
        PyErr_Clear();
    }
}

Ref two_second_polls(Handle waiter) {
    Ref config = attr(waiter, "config");
    const long bound = as_long(attr(config, "delay")) * as_long(attr(config, "max_attempts"));
    const long attempts = (bound + kPollSeconds - 1) / kPollSeconds;
    return dict_of({{"Delay", require(PyLong_FromLong(kPollSeconds))},
                    {"MaxAttempts", require(PyLong_FromLong(attempts > 0 ? attempts : 1))}});
}

}  // namespace skyrig::cli
