// Standard error behind a mask: once the command holds the secret access key,
// sys.stderr becomes a stream that writes through to the one it replaces with
// every occurrence of the secret turned into "****".  Whatever reaches
// standard error passes there: the command's own error lines, the --debug
// traceback, warnings, botocore's log lines, the interpreter's report of an
// error nobody caught.
//
// Each write is masked on its own.  The secret holds no whitespace (the
// credentials check refuses it), so the texts written here (whole lines of a
// traceback, one warning, one argument of print) never split it.
#include "command_line/commands.h"


namespace skyrig::cli {

namespace {

struct MaskedStream {
    PyObject_HEAD
    PyObject* stream;  // owned: the stream written through to
    PyObject* secret;  // owned: a non-empty str
};

MaskedStream* as_masked(PyObject* self) {
    return reinterpret_cast<MaskedStream*>(self);
}

PyObject* masked_write(PyObject* self, PyObject* text) noexcept {
    MaskedStream* masked = as_masked(self);
    Ref out = Ref::borrow(text);
    if (PyUnicode_Check(text)) {
        Ref mask = Ref::steal(PyUnicode_FromString("****"));
        if (!mask) return nullptr;
        out = Ref::steal(PyUnicode_Replace(text, masked->secret, mask.get(), -1));
        if (!out) return nullptr;
    }
    return PyObject_CallMethod(masked->stream, "write", "O", out.get());
}

PyObject* masked_flush(PyObject* self, PyObject*) noexcept {
    return PyObject_CallMethod(as_masked(self)->stream, "flush", nullptr);
}

// Everything else (encoding, isatty, fileno, ...) is the stream's own.
PyObject* masked_getattro(PyObject* self, PyObject* name) noexcept {
    PyObject* found = PyObject_GenericGetAttr(self, name);
    if (found != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
    PyErr_Clear();
    return PyObject_GetAttr(as_masked(self)->stream, name);
}

int masked_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(as_masked(self)->stream);
    Py_VISIT(as_masked(self)->secret);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int masked_clear(PyObject* self) noexcept {
    Py_CLEAR(as_masked(self)->stream);
    Py_CLEAR(as_masked(self)->secret);
    return 0;
}

void masked_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    masked_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef masked_methods[] = {
    {"write", masked_write, METH_O, nullptr},
    {"flush", masked_flush, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot masked_slots[] = {
    {Py_tp_methods, masked_methods},
    {Py_tp_getattro, reinterpret_cast<void*>(masked_getattro)},
    {Py_tp_traverse, reinterpret_cast<void*>(masked_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(masked_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(masked_dealloc)},
    {0, nullptr},
};

PyType_Spec masked_spec = {
    "skyrig_cli.MaskedStream",
    sizeof(MaskedStream),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    masked_slots,
};

}  // namespace

void mask_in_stderr(Handle secret) {
    // An empty secret would mask between every two characters; there is
    // nothing to hide in it anyway.
    if (!PyUnicode_Check(secret.get()) || PyUnicode_GET_LENGTH(secret.get()) == 0) return;
    Ref sys = import("sys");
    Ref stream = attr(sys, "stderr");
    if (stream.get() == Py_None) return;
    // A type of its own for each mask: nothing of it outlives the streams.
    Ref type = require(PyType_FromSpec(&masked_spec));
    auto* masked = PyObject_GC_New(MaskedStream, reinterpret_cast<PyTypeObject*>(type.get()));
    if (masked == nullptr) throw_error_set();
    masked->stream = stream.release();
    masked->secret = Py_NewRef(secret.get());
    Ref mask = Ref::steal(reinterpret_cast<PyObject*>(masked));
    PyObject_GC_Track(mask.get());
    set_attr(sys, "stderr", mask);
}

}  // namespace skyrig::cli
