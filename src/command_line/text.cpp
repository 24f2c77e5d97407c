/*
 * Converts strings, paths and doubles between Python objects and C++ through the CPython API.
 * Strings are copied out by length, so the result outlives the Python object. Where a conversion
 * fails, the pending Python exception is turned into a C++ throw, so a caller that gets a value
 * back need not check for an error.
 */
#include "command_line/text.h"

#include <cerrno>
#include <cstring>

namespace skyrig::cli {

bool is_text(Handle object) noexcept {
    return PyUnicode_Check(object.get());
}

std::string text_of(Handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (data == nullptr) throw_error_set();
    return std::string(data, static_cast<std::size_t>(size));
}

Ref str_of(std::string_view text) {
    return require(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

std::string path_of(Handle path) {
    Ref bytes = call(attr(import("os"), "fsencode"), {path});
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) throw_error_set();
    // A system call would take the path only up to the first NUL.
    if (std::memchr(data, '\0', static_cast<std::size_t>(size)) != nullptr) {
        raise_error(PyExc_ValueError, "embedded null byte");
    }
    return std::string(data, static_cast<std::size_t>(size));
}

double double_of(Handle number) {
    const double value = PyFloat_AsDouble(number.get());
    // -1.0 is also a legitimate value, so only a pending exception marks it as a failure.
    if (value == -1.0 && PyErr_Occurred()) throw_error_set();
    return value;
}

Ref floating(double value) {
    return require(PyFloat_FromDouble(value));
}

void raise_os_error(int error, const std::string& path) {
    // The next call builds the exception from errno, so nothing may run in between.
    errno = error;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw_error_set();
}

}  // namespace skyrig::cli
