#include "module/body.h"

#include "module/constants.h"
#include "module/process.h"

namespace skyrig {

namespace {

// The type's own namespace, as a new reference.
Ref type_dict(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(PyType_GetDict(type));
#else
    return Ref::borrow(type->tp_dict);
#endif
}

// The attribute `name` found on the type of `object` and bound to `object`,
// as the interpreter looks up special methods: the instance dict and the
// metatype are not consulted.  Empty when the type has no such attribute.
//
// A key's __eq__ runs inside the dict look-ups and may rebind the type's
// __bases__ or the object's __class__, which replaces the MRO: the walk holds
// the type and the MRO it started with, and the attribute it found.
Ref lookup_special(Handle object, Handle name) {
    Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(object.get())));
    Ref mro = Ref::borrow(reinterpret_cast<PyTypeObject*>(type.get())->tp_mro);
    const Py_ssize_t count = mro ? PyTuple_GET_SIZE(mro.get()) : 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), i));
        Ref dict = type_dict(base);
        PyObject* found = dict ? PyDict_GetItemWithError(dict.get(), name.get()) : nullptr;
        if (found == nullptr) {
            if (PyErr_Occurred()) throw_error_set();
            continue;
        }
        Ref attribute = Ref::borrow(found);
        descrgetfunc get = Py_TYPE(found)->tp_descr_get;
        if (get == nullptr) return attribute;
        return require(get(attribute.get(), object.get(), type.get()));
    }
    return {};
}

Ref require_special(Handle object, Handle name) {
    Ref bound = lookup_special(object, name);
    if (!bound) {
        PyErr_SetObject(PyExc_AttributeError, name.get());
        throw_error_set();
    }
    return bound;
}

// How an except clause naming `clause` decides: the very object, a
// superclass that is an exception class, or such an element of a tuple.
// Subclass hooks are not consulted.  Written out rather than left to
// PyErr_GivenExceptionMatches, which also searches tuples nested in the
// tuple: here such an element is not an exception class and is skipped.
bool matches_one(PyTypeObject* raised, PyObject* clause) {
    if (reinterpret_cast<PyObject*>(raised) == clause) return true;
    return PyExceptionClass_Check(clause) &&
           PyType_IsSubtype(raised, reinterpret_cast<PyTypeObject*>(clause));
}

bool matches(PyTypeObject* raised, Handle clause) {
    if (!PyTuple_Check(clause.get())) return matches_one(raised, clause.get());
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(clause.get()); ++i) {
        if (matches_one(raised, PyTuple_GET_ITEM(clause.get(), i))) return true;
    }
    return false;
}

}  // namespace

Ref Body::global(Handle name, int line) {
    at(line);
    if (PyObject* value = PyDict_GetItemWithError(globals_.get(), name.get())) {
        return Ref::borrow(value);
    }
    if (PyErr_Occurred()) throw_error_set();
    if (Ref value = Ref::steal(PyObject_GetAttr(process::builtins.get(), name.get()))) {
        return value;
    }
    PyErr_Clear();
    raise_error(PyExc_NameError, "name '%U' is not defined", name.get());
}

Ref Body::attr(Handle object, Handle name, int line) {
    at(line);
    return skyrig::attr(object, name);
}

Ref Body::item(Handle object, Handle key, int line) {
    at(line);
    return skyrig::item(object, key);
}

Ref Body::call(Handle callable, std::initializer_list<Handle> args, int line) {
    return call(callable, args, {}, line);
}

Ref Body::call(Handle callable, std::initializer_list<Handle> args,
               std::initializer_list<Keyword> keywords, int line) {
    at(line);
    return skyrig::call(callable, args, keywords);
}

Ref Body::try_call(Handle callable, std::initializer_list<Handle> args,
                   std::initializer_list<Keyword> keywords, int line) {
    at(line);
    return skyrig::try_call(callable, args, keywords);
}

Ref Body::call_method(Handle object, Handle name, int line) {
    at(line);
    return skyrig::call_method(object, name);
}

Ref Body::concat(Handle left, Handle right, int line) {
    at(line);
    return skyrig::concat(left, right);
}

Ref Body::list_of(std::initializer_list<Handle> items, int line) {
    at(line);
    return skyrig::list_of(items);
}

Ref Body::dict_of(std::initializer_list<Keyword> items, int line) {
    at(line);
    return skyrig::dict_of(items);
}

Ref Body::list(Handle iterable, int line) {
    at(line);
    return skyrig::list(iterable);
}

bool Body::equals(Handle left, Handle right, int line) {
    at(line);
    return skyrig::equals(left, right);
}

void Body::print(Handle text, int line) {
    at(line);
    skyrig::print(text);
}

Handle Body::bound(const Ref& local, const char* name, int line) {
    at(line);
    if (!local) {
        raise_error(PyExc_UnboundLocalError, "local variable '%s' referenced before assignment",
                    name);
    }
    return local;
}

void Body::reraise_unless_code(Handle error, Handle expected, int line) {
    at(line);
    Ref code = error_code(error);
    if (code && PyUnicode_Compare(code.get(), expected.get()) != 0) raise_again(error);
}

Body::Context Body::enter_context(Handle manager) {
    Ref exit = require_special(manager, py_name.__exit__);
    Ref enter = require_special(manager, py_name.__enter__);
    Ref value = require(PyObject_CallNoArgs(enter.get()));
    return {std::move(exit), std::move(value)};
}

bool Body::exit_context_on_error(const Context& context, int with_line) {
    // The exit takes the exception up: it gets this statement's entry, and the
    // opening of the context is what fails from here on.
    PendingError error = PendingError::take();
    add_traceback(error);
    at(with_line);
    bool suppressed;
    {
        HandlingScope handling(error.value());
        Ref traceback = Ref::steal(PyException_GetTraceback(error.value().get()));
        PyObject* args[] = {reinterpret_cast<PyObject*>(error.type()), error.value().get(),
                            traceback ? traceback.get() : Py_None};
        Ref result = require(PyObject_Vectorcall(context.exit.get(), args, 3, nullptr));
        suppressed = require_status(PyObject_IsTrue(result.get())) != 0;
    }
    if (suppressed) return false;
    error.restore();
    return true;
}

void Body::exit_context(const Context& context) {
    PyObject* args[] = {Py_None, Py_None, Py_None};
    require(PyObject_Vectorcall(context.exit.get(), args, 3, nullptr));
}

PendingError Body::take_client_error() {
    if (!PyErr_Occurred()) {
        raise_error(PyExc_SystemError, "skyrig: guarded steps failed without an exception");
    }
    PendingError error = PendingError::take();
    // A failed look-up replaces the pending exception, which is dropped here.
    Ref clause = global(py_name.ClientError, line_);
    if (!matches(error.type(), clause)) error.raise();
    add_traceback(error);
    return error;
}

}  // namespace skyrig
