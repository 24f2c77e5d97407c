// The command's standard streams.  A command that provisions or removes must
// run to its end whatever happens to its output: a reader that went away
// (`skyrig | head -3`), a closed stream, a full disk.  So while the command
// runs, sys.stdout and sys.stderr are wrappers that drop what cannot be
// written, and a stream that failed once is pointed at /dev/null so that the
// text its buffer still holds can never fail again, at exit least of all
// (where the interpreter would turn it into exit status 120).
#include "command/cli/streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "module/errors.h"

namespace skyrig::cli {

namespace {

// One class, kept as Python source: the stream protocol print(), input(),
// argparse and the traceback module use is a Python one.  `passing` is where
// every text bound for the stream goes through first.
constexpr const char kStreamSource[] = R"(
import os


class Output:
    def __init__(self, stream, descriptor):
        self._stream = stream
        self._descriptor = descriptor
        self.at_line_start = True

    def passing(self, text):
        return text

    def write(self, text):
        text = self.passing(text)
        if self._stream is not None:
            try:
                self._stream.write(text)
            except (OSError, ValueError) as error:
                self._lost(error)
        if text:
            self.at_line_start = text.endswith("\n")
        return len(text)

    def flush(self):
        if self._stream is not None:
            try:
                self._stream.flush()
            except (OSError, ValueError) as error:
                self._lost(error)

    def _lost(self, error):
        stream, self._stream = self._stream, None
        # A closed stream object (ValueError) may have given its descriptor
        # away already: only a descriptor that failed to write is replaced.
        if self._descriptor < 0 or not isinstance(error, OSError):
            return
        null = os.open(os.devnull, os.O_WRONLY | os.O_CLOEXEC)
        try:
            os.dup2(null, self._descriptor, inheritable=False)
        finally:
            os.close(null)
        try:
            stream.flush()
        except (OSError, ValueError):
            pass

    def __getattr__(self, name):
        if self._stream is None:
            raise AttributeError(name)
        return getattr(self._stream, name)
)";

constexpr const char* kStreamNames[] = {"stdout", "stderr"};

// A standard descriptor that is closed at the start would be handed to the
// next file or socket opened, and whatever is meant for the stream (from this
// process or a child) would land in it: /dev/null holds the place instead.
void hold_closed_descriptors() {
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
        const int null = open("/dev/null", descriptor == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != descriptor) {
            dup2(null, descriptor);
            close(null);
        }
    }
}

Ref output_class() {
    Ref globals = require(PyDict_New());
    require_status(PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()));
    Ref code = require(Py_CompileString(kStreamSource, "<skyrig command streams>", Py_file_input));
    require(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
    return item(globals, "Output");
}

// The stream's descriptor when it is that standard one, else -1: only the
// process's own standard descriptors are ever pointed at /dev/null.
long standard_descriptor(Handle stream, long expected) {
    if (stream.get() == Py_None) return -1;
    Ref number = Ref::steal(PyObject_CallMethod(stream.get(), "fileno", nullptr));
    if (!number) {
        PyErr_Clear();
        return -1;
    }
    const long value = PyLong_AsLong(number.get());
    if (value == -1 && PyErr_Occurred()) PyErr_Clear();
    return value == expected ? value : -1;
}

}  // namespace

StandardStreams::StandardStreams() {
    hold_closed_descriptors();
    Ref sys = import("sys");
    Ref output = output_class();
    for (std::size_t i = 0; i < 2; ++i) {
        originals_[i] = attr(sys, kStreamNames[i]);
        Ref descriptor = require(PyLong_FromLong(standard_descriptor(originals_[i], 1 + long(i))));
        wrappers_[i] = call(output, {originals_[i], descriptor});
    }
    for (std::size_t i = 0; i < 2; ++i) set_attr(sys, kStreamNames[i], wrappers_[i]);
}

StandardStreams::~StandardStreams() {
    const bool failing = PyErr_Occurred() != nullptr;
    PendingError pending = failing ? PendingError::take() : PendingError();
    Ref sys = Ref::steal(PyImport_ImportModule("sys"));
    for (std::size_t i = 0; i < 2; ++i) {
        if (wrappers_[i]) {
            Ref done = Ref::steal(PyObject_CallMethod(wrappers_[i].get(), "flush", nullptr));
            if (!done) PyErr_Clear();
        }
        if (sys && originals_[i] &&
            PyObject_SetAttrString(sys.get(), kStreamNames[i], originals_[i].get()) < 0) {
            PyErr_Clear();
        }
    }
    if (!sys) PyErr_Clear();
    if (failing) pending.restore();
}

Handle StandardStreams::output() const noexcept {
    return wrappers_[0];
}

Handle StandardStreams::errors() const noexcept {
    return wrappers_[1];
}

}  // namespace skyrig::cli
