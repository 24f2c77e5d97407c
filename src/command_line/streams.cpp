// The command's standard streams.  A command that provisions or removes must
// run to its end whatever happens to its output: a reader that went away
// (`skyrig | head -3`), a closed stream, a full disk.  So while the command
// runs, sys.stdout and sys.stderr are wrappers that drop what cannot be
// written, and a stream that failed once is pointed at /dev/null so that the
// text its buffer still holds can never fail again, at exit least of all
// (where the interpreter would turn it into exit status 120).
#include "command_line/streams.h"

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
    Ref builtins = import("builtins");
    Ref globals = dict_of({{"__builtins__", builtins}});
    Ref code = call(attr(builtins, "compile"),
                    {str(kStreamSource), str("<skyrig command streams>"), str("exec")});
    call(attr(builtins, "exec"), {code, globals});
    return item(globals, "Output");
}

// The stream's descriptor when it is that standard one, else -1: only the
// process's own standard descriptors are ever pointed at /dev/null.
long standard_descriptor(Handle stream, long expected) {
    Ref fileno = is_none(stream) ? Ref() : attr_if_any(stream, "fileno");
    if (!fileno) return -1;
    Ref number = try_call(fileno, {}, {});
    if (!number) {
        clear_error_of({PyExc_OSError, PyExc_ValueError});
        return -1;
    }
    return long_of(number) == expected ? expected : -1;
}

}  // namespace

StandardStreams::StandardStreams() {
    hold_closed_descriptors();
    Ref sys = import("sys");
    Ref output = output_class();
    for (std::size_t i = 0; i < 2; ++i) {
        originals_[i] = attr(sys, kStreamNames[i]);
        const long descriptor = standard_descriptor(originals_[i], 1 + static_cast<long>(i));
        wrappers_[i] = call(output, {originals_[i], integer(descriptor)});
    }
    for (std::size_t i = 0; i < 2; ++i) set_attr(sys, kStreamNames[i], wrappers_[i]);
}

StandardStreams::~StandardStreams() {
    const bool failing = PyErr_Occurred() != nullptr;
    PendingError pending = failing ? PendingError::take() : PendingError();
    // Nothing here may fail the command: a stream that cannot be flushed has
    // nothing left to say.
    for (std::size_t i = 0; i < 2; ++i) {
        if (!completes([&] {
                call_method(wrappers_[i], "flush");
                set_attr(import("sys"), kStreamNames[i], originals_[i]);
            })) {
            PyErr_Clear();
        }
    }
    if (failing) pending.restore();
}

Handle StandardStreams::output() const noexcept {
    return wrappers_[0];
}

Handle StandardStreams::errors() const noexcept {
    return wrappers_[1];
}

}  // namespace skyrig::cli
