// Owning and borrowed references to Python objects, and the one C++ exception
// that stands for "the Python error indicator is set".
//
// Rules of use:
// - A function's object parameters are Handle: the caller keeps them alive
//   for the length of the call.
// - What a function hands back, and every object a class or a local keeps,
//   is a Ref; a raw PyObject* is taken straight into one with steal()
//   (a new reference) or borrow() (a borrowed one), or through require().
// - What lives for the whole process is a ProcessRef, or a field of the
//   constant tables (constants.h); process.h says where each one is.
// - A reference is counted by hand only where the interpreter's C layout
//   asks for it: the fields of the function object, and the calls that
//   steal one (PyTuple_SET_ITEM, PyErr_Restore and the like).
// - A failed C API call throws PyErrorSet with the error indicator set:
//   require() and require_status() for the call's own result,
//   throw_error_set() after a check, raise_error() to set a new exception.
//   The function boundary (completes(), errors.h) turns it back into NULL.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cassert>
#include <cstdarg>
#include <utility>

#if PY_VERSION_HEX < 0x030A0000
inline PyObject* Py_NewRef(PyObject* object) {
    Py_INCREF(object);
    return object;
}
inline PyObject* Py_XNewRef(PyObject* object) {
    Py_XINCREF(object);
    return object;
}
#endif

namespace skyrig {

// Thrown after a C API call failed and left the error indicator set.  It holds
// nothing: the interpreter owns the exception, and the function boundary turns
// this back into a NULL return.
struct PyErrorSet {};

// Only after something set the error indicator: a PyErrorSet without an
// exception would surface as the boundary's SystemError instead of the
// failure it stands for.
[[noreturn]] inline void throw_error_set() {
    assert(PyErr_Occurred() != nullptr);
    throw PyErrorSet{};
}

// Sets a new exception of `type`, its message formatted as PyErr_Format
// does, and throws it on.
[[noreturn]] inline void raise_error(PyObject* type, const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    PyErr_FormatV(type, format, arguments);
    va_end(arguments);
    throw_error_set();
}

// A borrowed reference: valid only while somebody else owns the object.
class Handle {
public:
    constexpr Handle() noexcept = default;
    constexpr Handle(PyObject* object) noexcept : object_(object) {}

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    PyObject* object_ = nullptr;
};

// An owned (strong) reference.  Construction from a raw pointer is explicit
// about ownership: steal() adopts a new reference, borrow() takes one more.
class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref& other) noexcept : object_(other.object_) { Py_XINCREF(object_); }
    Ref(Ref&& other) noexcept : object_(other.release()) {}
    ~Ref() { Py_XDECREF(object_); }

    Ref& operator=(Ref other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }

    static Ref steal(PyObject* object) noexcept {
        Ref ref;
        ref.object_ = object;
        return ref;
    }
    static Ref borrow(Handle object) noexcept {
        Py_XINCREF(object.get());
        return steal(object.get());
    }
    static Ref none() noexcept { return borrow(Py_None); }

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    operator Handle() const noexcept { return object_; }

    // Gives up ownership without a decref, for returning to the interpreter.
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }

private:
    PyObject* object_ = nullptr;
};

// An owned reference held for the life of the process.  Unlike Ref it does not
// release its object on destruction: static destructors run after the
// interpreter has gone, when no object may be touched any more.
class ProcessRef {
public:
    constexpr ProcessRef() noexcept = default;
    ProcessRef(const ProcessRef&) = delete;
    ProcessRef& operator=(const ProcessRef&) = delete;

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    operator Handle() const noexcept { return object_; }

    // Replaces the held object, releasing the old one.
    void set(Ref object) noexcept {
        Ref old = Ref::steal(std::exchange(object_, object.release()));
    }
    void clear() noexcept { set(Ref()); }

private:
    PyObject* object_ = nullptr;
};

// Adopts the new reference a C API call returned, or throws if it failed.
inline Ref require(PyObject* result) {
    if (result == nullptr) throw_error_set();
    return Ref::steal(result);
}

// For C API calls that report failure as -1.
inline int require_status(int status) {
    if (status < 0) throw_error_set();
    return status;
}

}  // namespace skyrig
