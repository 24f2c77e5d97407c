// Owning and borrowed references to Python objects, and the one C++ exception
// that stands for "the Python error indicator is set".
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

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

[[noreturn]] inline void throw_error_set() {
    throw PyErrorSet{};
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
