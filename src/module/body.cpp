#include "module/body.h"

#include <cstdint>
#include <memory>

#include "module/constants.h"
#include "module/process.h"

namespace skyrig {

namespace {

// The argument vector of one call, with one slot in front of the arguments
// that lets a bound method prepend self without copying
// (PY_VECTORCALL_ARGUMENTS_OFFSET).  Short vectors live here, longer ones on
// the heap: no call site's count can overrun it.
class ArgumentVector {
public:
    explicit ArgumentVector(std::size_t count) {
        if (count > kInline) {
            // PyMem_New rather than new[]: an array new of a run-time length
            // needs a newer C++ runtime than the binary wheels may assume.
            heap_.reset(PyMem_New(PyObject*, 1 + count));
            if (!heap_) {
                PyErr_NoMemory();
                throw_error_set();
            }
            slots_ = heap_.get();
        }
    }
    ArgumentVector(const ArgumentVector&) = delete;
    ArgumentVector& operator=(const ArgumentVector&) = delete;

    PyObject** arguments() noexcept { return slots_ + 1; }

private:
    static constexpr std::size_t kInline = 8;
    PyObject* inline_[1 + kInline];
    struct PyMemFree {
        void operator()(PyObject** slots) const noexcept { PyMem_Free(slots); }
    };
    std::unique_ptr<PyObject*, PyMemFree> heap_;
    PyObject** slots_ = inline_;
};

// The tuple of keyword names a vectorcall takes.  The names are interned
// constants, so the tuple for one list of them is the same at every call:
// it is built at the first call and kept for the life of the process.  The
// kept tuple holds its names, so no other name can come to share an address
// with one of them.  A list that finds its slot taken by another gets a
// tuple of its own for that call.
class KeywordNames {
public:
    Ref of(std::initializer_list<Keyword> keywords) {
        if (keywords.size() == 0) return {};
        PyObject*& kept = slots_[slot_of(keywords)];
        if (kept != nullptr && same_names(kept, keywords)) return Ref::borrow(kept);
        Ref made = require(PyTuple_New(static_cast<Py_ssize_t>(keywords.size())));
        Py_ssize_t index = 0;
        for (const Keyword& keyword : keywords) {
            PyTuple_SET_ITEM(made.get(), index++, Py_NewRef(keyword.name.get()));
        }
        // Making the tuple may have run a collection, and with it Python code
        // that filled the slot.
        if (kept == nullptr) kept = Py_NewRef(made.get());
        return made;
    }

private:
    static constexpr std::size_t kSlots = 32;

    // The first name and the count tell most lists apart; same_names()
    // settles it.
    static std::size_t slot_of(std::initializer_list<Keyword> keywords) noexcept {
        const auto first = reinterpret_cast<std::uintptr_t>(keywords.begin()->name.get());
        return ((first >> 4) + keywords.size()) % kSlots;
    }

    static bool same_names(PyObject* tuple, std::initializer_list<Keyword> keywords) noexcept {
        if (PyTuple_GET_SIZE(tuple) != static_cast<Py_ssize_t>(keywords.size())) return false;
        Py_ssize_t index = 0;
        for (const Keyword& keyword : keywords) {
            if (PyTuple_GET_ITEM(tuple, index++) != keyword.name.get()) return false;
        }
        return true;
    }

    PyObject* slots_[kSlots] = {};  // held for the life of the process
};

KeywordNames keyword_names;

// `callable(*args, **keywords)`: the new reference, or NULL with the error
// indicator set when the callable failed.  Failures before the call throw.
PyObject* vectorcall(Handle callable, std::initializer_list<Handle> args,
                     std::initializer_list<Keyword> keywords) {
    ArgumentVector vector(args.size() + keywords.size());
    PyObject** arguments = vector.arguments();
    std::size_t count = 0;
    for (Handle arg : args) arguments[count++] = arg.get();
    for (const Keyword& keyword : keywords) arguments[count++] = keyword.value.get();
    Ref names_tuple = keyword_names.of(keywords);
    return PyObject_Vectorcall(callable.get(), arguments,
                               args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, names_tuple.get());
}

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

// error.response["Error"]["Code"] when that is a str; empty when the error
// carries no such code.  Only ordinary exceptions count as "no code":
// KeyboardInterrupt and the like still propagate.
Ref readable_error_code(Handle error) {
    Ref response = Ref::steal(PyObject_GetAttr(error.get(), names.response));
    Ref details = response ? Ref::steal(PyObject_GetItem(response.get(), names.Error)) : Ref();
    Ref code = details ? Ref::steal(PyObject_GetItem(details.get(), names.Code)) : Ref();
    if (!code) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_error_set();
        PyErr_Clear();
        return {};
    }
    if (!PyUnicode_Check(code.get())) return {};
    return code;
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
    return require(PyObject_GetAttr(object.get(), name.get()));
}

Ref Body::item(Handle object, Handle key, int line) {
    at(line);
    return require(PyObject_GetItem(object.get(), key.get()));
}

Ref Body::call(Handle callable, std::initializer_list<Handle> args, int line) {
    return call(callable, args, {}, line);
}

Ref Body::call(Handle callable, std::initializer_list<Handle> args,
               std::initializer_list<Keyword> keywords, int line) {
    at(line);
    return require(vectorcall(callable, args, keywords));
}

Ref Body::try_call(Handle callable, std::initializer_list<Handle> args,
                   std::initializer_list<Keyword> keywords, int line) {
    at(line);
    return Ref::steal(vectorcall(callable, args, keywords));
}

Ref Body::call_method(Handle object, Handle name, int line) {
    at(line);
    PyObject* stack[] = {nullptr, object.get()};
    return require(PyObject_VectorcallMethod(name.get(), stack + 1,
                                             1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

Ref Body::concat(Handle left, Handle right, int line) {
    at(line);
    // str + str is str's own concatenation whichever way the interpreter
    // reaches it; anything else, str subclasses included, takes the number
    // protocol, which consults their own methods.
    if (PyUnicode_CheckExact(left.get()) && PyUnicode_CheckExact(right.get())) {
        return require(PyUnicode_Concat(left.get(), right.get()));
    }
    return require(PyNumber_Add(left.get(), right.get()));
}

Ref Body::list_of(std::initializer_list<Handle> items, int line) {
    at(line);
    Ref result = require(PyList_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t index = 0;
    for (Handle element : items) PyList_SET_ITEM(result.get(), index++, Py_NewRef(element.get()));
    return result;
}

Ref Body::dict_of(std::initializer_list<Keyword> items, int line) {
    at(line);
    Ref result = require(PyDict_New());
    for (const Keyword& entry : items) {
        require_status(PyDict_SetItem(result.get(), entry.name.get(), entry.value.get()));
    }
    return result;
}

Ref Body::list(Handle iterable, int line) {
    at(line);
    return require(PySequence_List(iterable.get()));
}

bool Body::equals(Handle left, Handle right, int line) {
    at(line);
    Ref result = require(PyObject_RichCompare(left.get(), right.get(), Py_EQ));
    return require_status(PyObject_IsTrue(result.get())) != 0;
}

void Body::print(Handle text, int line) {
    at(line);
    if (!process::builtin_print) {
        process::builtin_print.set(require(PyObject_GetAttr(process::builtins.get(), names.print)));
    }
    require(PyObject_CallOneArg(process::builtin_print.get(), text.get()));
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
    Ref code = readable_error_code(error);
    if (code && PyUnicode_Compare(code.get(), expected.get()) != 0) raise_again(error);
}

Body::Context Body::enter_context(Handle manager) {
    Ref exit = require_special(manager, names.__exit__);
    Ref enter = require_special(manager, names.__enter__);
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
    Ref clause = global(names.ClientError, line_);
    if (!matches(error.type(), clause)) error.raise();
    add_traceback(error);
    return error;
}

}  // namespace skyrig
