/*
 * Moves exceptions between the interpreter's thread state and owned references. PendingError takes
 * one off the error indicator and puts it back, raise_again raises one the caller keeps, and
 * HandlingScope swaps the handled exception.
 */
#include "module/errors.h"

namespace skyrig {

PendingError PendingError::take() noexcept {
    PendingError pending;
#if PY_VERSION_HEX >= 0x030C0000
    pending.value_ = Ref::steal(PyErr_GetRaisedException());
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    // The traceback now travels only inside the value, so it is attached before its own reference
    // is dropped.
    if (traceback != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    pending.value_ = Ref::steal(value);
#endif
    return pending;
}

void PendingError::restore() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(value_.release());
#else
    PyObject* value = value_.release();
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    // PyErr_Restore steals three references, but Py_TYPE only borrows.
    Py_INCREF(type);
    PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

void PendingError::raise() noexcept(false) {
    restore();
    throw_error_set();
}

void raise_again(Handle exception) {
    PyObject* value = exception.get();
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    Py_INCREF(type);
    // The handle is borrowed, and PyErr_Restore steals.
    Py_INCREF(value);
    PyErr_Restore(type, value, PyException_GetTraceback(value));
    throw_error_set();
}

HandlingScope::HandlingScope(Handle exception) noexcept {
    PyErr_GetExcInfo(&type_, &value_, &traceback_);
    PyObject* value = exception.get();
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    Py_INCREF(type);
    Py_INCREF(value);
    PyErr_SetExcInfo(type, value, PyException_GetTraceback(value));
}

HandlingScope::~HandlingScope() {
    // Gives back the references that PyErr_GetExcInfo handed out, so nothing is released here.
    PyErr_SetExcInfo(type_, value_, traceback_);
}

}  // namespace skyrig
