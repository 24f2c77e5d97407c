#include "module/errors.h"

#include <frameobject.h>

namespace skyrig {

namespace {

// The file name traceback entries give; the lines are those of the C++
// statements that failed.
constexpr const char kSourceFile[] = "skyrig.cpp";

// The frame of an entry, kept per function, line and globals: making its
// code object and frame costs more than the rest of an except block, and the
// same few statements fail again and again.  A kept frame never runs, so
// every entry of one statement can name the same one.  Function names are
// string literals, so their addresses tell them apart; the kept frame holds
// its globals, so no other dict can come to share their address.  Past the
// last slot, frames are made afresh.
class EntryFrames {
public:
    Ref get(const char* function, int line, Handle globals) {
        for (std::size_t i = 0; i < used_; ++i) {
            const Slot& slot = slots_[i];
            if (slot.function == function && slot.line == line && slot.globals == globals.get()) {
                return Ref::borrow(slot.frame);
            }
        }
        Ref code =
            Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(kSourceFile, function, line)));
        if (!code) return {};
        Ref frame = Ref::steal(reinterpret_cast<PyObject*>(
            PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()),
                        globals.get(), nullptr)));
        // Python code run meanwhile may have kept a frame for the same entry;
        // a second slot for it is harmless.
        if (frame && used_ < kSlots) {
            slots_[used_++] = {function, line, globals.get(), Py_NewRef(frame.get())};
        }
        return frame;
    }

private:
    static constexpr std::size_t kSlots = 64;
    struct Slot {
        const char* function;
        int line;
        PyObject* globals;
        PyObject* frame;  // held for the life of the process
    };
    Slot slots_[kSlots] = {};
    std::size_t used_ = 0;
};

EntryFrames entry_frames;

}  // namespace

PendingError PendingError::take() noexcept {
    PendingError pending;
#if PY_VERSION_HEX >= 0x030C0000
    pending.value_ = Ref::steal(PyErr_GetRaisedException());
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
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
    PyErr_SetExcInfo(type_, value_, traceback_);
}

void add_traceback_entry(const char* function, int line, Handle globals) noexcept {
    // Making the code object and frame may run Python code (the file system
    // codec), which must not see the exception being raised.
    PendingError raised = PendingError::take();
    Ref frame = entry_frames.get(function, line, globals);
    if (!frame) PyErr_Clear();
    raised.restore();
    if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace skyrig
