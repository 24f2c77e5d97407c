/*
 * Keeps the adopted module reachable through two references: adopt() sets both, get() prefers the
 * strong one, and the exit handler drops only that one, leaving get() the weak one.
 */
#include "module/process.h"

#include "module/operations.h"
#include "module/traceback.h"

namespace skyrig::process {

InitialisedModule initialised_module;
PyInterpreterState* first_interpreter = nullptr;
ProcessRef builtins;
ProcessRef builtin_open;
ProcessRef function_type;

Handle InitialisedModule::get() const noexcept {
    if (held_) return held_;
    if (!weak_) return {};
    // A borrowed look-up: the caller holds the interpreter's lock and makes
    // no call that could free the module before it takes its own reference.
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* module = nullptr;
    if (PyWeakref_GetRef(weak_.get(), &module) < 0) {
        PyErr_Clear();
        return {};
    }
    // A dead module leaves the pointer null, so the result is an empty Handle.
    Ref alive = Ref::steal(module);
    return alive.get();
#else
    PyObject* module = PyWeakref_GetObject(weak_.get());
    return module == Py_None ? Handle() : Handle(module);
#endif
}

void InitialisedModule::adopt(Handle module) {
    // Made first because it can throw: on failure held_ is still unchanged.
    weak_.set(require(PyWeakref_NewRef(module.get(), nullptr)));
    held_.set(Ref::borrow(module));
}

void InitialisedModule::clear() noexcept {
    held_.clear();
    weak_.clear();
}

void InitialisedModule::release_at_exit() {
    if (release_registered_) return;
    // Static because the function object keeps a pointer to this definition.
    static PyMethodDef handler = {"release_skyrig_module", release, METH_NOARGS, nullptr};
    Ref function = require(PyCFunction_New(&handler, nullptr));
    call_method(import("atexit"), "register", {function});
    // Set only after registration succeeded, so a failed attempt can be repeated.
    release_registered_ = true;
}

PyObject* InitialisedModule::release(PyObject*, PyObject*) noexcept {
    initialised_module.held_.clear();
    forget_entry_frames();
    Py_RETURN_NONE;
}

}  // namespace skyrig::process
