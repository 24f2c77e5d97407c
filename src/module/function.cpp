/*
 * Builds the callable objects that stand for the module's functions. make_function wraps an Entry
 * in a garbage-collected object of the type that make_function_type readies, so the type must be
 * made first. A call arrives through the vectorcall function chosen for the entry's convention, or
 * through function_call, and reaches the entry's enter pointer with its Arguments. Attribute
 * access and the collector work on the same object fields, some of which may be null. The code
 * object only describes the function; running it is left to the C++ body.
 */
#include "module/function.h"

#include <cstddef>

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
// Before 3.12 these names exist only without the prefix, in structmember.h.
#define Py_T_PYSSIZET T_PYSSIZET
#define Py_READONLY READONLY
#endif

#include "module/constants.h"
#include "module/process.h"

namespace skyrig {

namespace {

FunctionObject* as_function(PyObject* self) {
    return reinterpret_cast<FunctionObject*>(self);
}

// --- calls ---------------------------------------------------------------

PyObject* reject_keywords(const Entry& entry) {
    return PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", entry.name);
}

// A caller may pass an empty tuple instead of NULL for no keywords, so both count as none.
bool has_keywords(PyObject* keyword_names) {
    return keyword_names != nullptr && PyTuple_GET_SIZE(keyword_names) != 0;
}

PyObject* vectorcall_no_arguments(PyObject* self, PyObject* const* args, std::size_t nargsf,
                                  PyObject* keyword_names) noexcept {
    FunctionObject* function = as_function(self);
    const Entry& entry = *function->entry;
    if (has_keywords(keyword_names)) return reject_keywords(entry);
    // The top bit of nargsf may be the PY_VECTORCALL_ARGUMENTS_OFFSET flag, which this strips; the
    // raw value is not a count.
    Py_ssize_t count = PyVectorcall_NARGS(nargsf);
    if (count != 0) {
        return PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)", entry.name,
                            count);
    }
    return entry.enter(function, Arguments{args});
}

PyObject* vectorcall_one_argument(PyObject* self, PyObject* const* args, std::size_t nargsf,
                                  PyObject* keyword_names) noexcept {
    FunctionObject* function = as_function(self);
    const Entry& entry = *function->entry;
    if (has_keywords(keyword_names)) return reject_keywords(entry);
    Py_ssize_t count = PyVectorcall_NARGS(nargsf);
    // enter_one_argument reads items[0] unchecked, so the count has to be settled here. For a
    // bound method the instance counts too: obj.f() passes with one argument, while obj.f(x)
    // reports 2 given.
    if (count != 1) {
        return PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)",
                            entry.name, count);
    }
    return entry.enter(function, Arguments{args});
}

// Functions with a vectorcall entry are called through it.  The others take
// the argument tuple and keyword dict as they come: converting the dict for a
// vectorcall would make the interpreter refuse non-str keys itself, before
// the body could report them.
PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    FunctionObject* function = as_function(self);
    // Unpacks the tuple and dict into a vector and lands in one of the vectorcall functions above,
    // so both routes make the same checks.
    if (function->vectorcall != nullptr) return PyVectorcall_Call(self, args, kwargs);
    Arguments arguments;
    arguments.tuple = args;
    arguments.keywords = kwargs;
    return function->entry->enter(function, arguments);
}

// The result goes into each object's vectorcall field. For arguments_and_keywords it is NULL,
// which makes the interpreter fall back to tp_call, that is function_call.
vectorcallfunc vectorcall_for(Convention convention) {
    switch (convention) {
        case Convention::no_arguments:
            return vectorcall_no_arguments;
        case Convention::one_argument:
            return vectorcall_one_argument;
        case Convention::arguments_and_keywords:
            break;
    }
    return nullptr;
}

// --- protocol slots --------------------------------------------------------

PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject*) noexcept {
    // Reached through a class, the instance is NULL and the function itself comes back; reached
    // through an object, it is bound, and the object becomes the first argument.
    if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

PyObject* function_repr(PyObject* self) noexcept {
    // %U needs a real str, which set_str and function_clear both guarantee for qualname.
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    FunctionObject* function = as_function(self);
    // An instance of a heap type owns a reference to its type, so the collector must see it as
    // well. The weakrefs list is not owned and is left out.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(function->name);
    Py_VISIT(function->qualname);
    Py_VISIT(function->module);
    Py_VISIT(function->doc);
    Py_VISIT(function->globals);
    Py_VISIT(function->code);
    Py_VISIT(function->annotations);
    Py_VISIT(function->dict);
    return 0;
}

// Breaks the cycles a function may be part of, as the interpreter's own
// function type does: afterwards the function is still whole, since getters,
// repr and a call use these fields unchecked.  The code object and the
// globals stay (the code holds only str and int constants, and a cycle
// through the module's namespace breaks when the dict itself is cleared);
// __name__ and __qualname__, which may be set to a str subclass in a cycle,
// become the empty str.
int function_clear(PyObject* self) noexcept {
    FunctionObject* function = as_function(self);
    // Py_SETREF stores the new value before releasing the old one, so code run by that release
    // still finds a valid str.
    Py_SETREF(function->name, Py_NewRef(py_text.empty));
    Py_SETREF(function->qualname, Py_NewRef(py_text.empty));
    Py_CLEAR(function->module);
    Py_CLEAR(function->doc);
    Py_CLEAR(function->annotations);
    Py_CLEAR(function->dict);
    return 0;
}

void function_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    FunctionObject* function = as_function(self);
    // Untracked first, so that a collection set off by the releases below cannot traverse a
    // half-emptied object.
    PyObject_GC_UnTrack(self);
    if (function->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    function_clear(self);
    // function_clear left references to the empty str in these two fields, so they are released a
    // second time here.
    Py_CLEAR(function->name);
    Py_CLEAR(function->qualname);
    Py_CLEAR(function->globals);
    Py_CLEAR(function->code);
    type->tp_free(self);
    // The type goes last: this reference may be what keeps it alive, and tp_free is read from it.
    Py_DECREF(type);
}

// Without this slot the type would inherit object's tp_new and hand out instances whose entry was
// never set. Only make_function creates them.
PyObject* function_new(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    return PyErr_Format(PyExc_TypeError, "cannot create '%.100s' instances", type->tp_name);
}

// --- attributes ------------------------------------------------------------

PyObject* get_name(PyObject* self, void*) noexcept {
    return Py_NewRef(as_function(self)->name);
}

PyObject* get_qualname(PyObject* self, void*) noexcept {
    return Py_NewRef(as_function(self)->qualname);
}

// Like a Python function's: a str, never deleted.
int set_str(PyObject** slot, PyObject* value, const char* what) noexcept {
    // A NULL value means the attribute is being deleted.
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_SETREF(*slot, Py_NewRef(value));
    return 0;
}

int set_name(PyObject* self, PyObject* value, void*) noexcept {
    return set_str(&as_function(self)->name, value, "__name__");
}

int set_qualname(PyObject* self, PyObject* value, void*) noexcept {
    return set_str(&as_function(self)->qualname, value, "__qualname__");
}

// __module__ and __doc__: any object; deleting one leaves None, as for a
// Python function.
PyObject** slot_at(PyObject* self, void* offset) {
    // The offset is the closure pointer from function_getset: a byte count made by offsetof, not
    // an address. It must name a PyObject* field of FunctionObject.
    return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) +
                                        reinterpret_cast<std::size_t>(offset));
}

PyObject* get_slot(PyObject* self, void* offset) noexcept {
    PyObject* value = *slot_at(self, offset);
    return Py_NewRef(value != nullptr ? value : Py_None);
}

int set_slot(PyObject* self, PyObject* value, void* offset) noexcept {
    // Deletion arrives as a NULL value and is stored as NULL, which get_slot then reads as None.
    Py_XSETREF(*slot_at(self, offset), Py_XNewRef(value));
    return 0;
}

PyObject* get_globals(PyObject* self, void*) noexcept {
    return Py_NewRef(as_function(self)->globals);
}

PyObject* get_code(PyObject* self, void*) noexcept {
    return Py_NewRef(as_function(self)->code);
}

// Serves several attributes that inspect looks for before it treats an object as a function. They
// have no setter, so assigning to them fails.
PyObject* get_none(PyObject*, void*) noexcept {
    Py_RETURN_NONE;
}

PyObject* get_annotations(PyObject* self, void*) noexcept {
    FunctionObject* function = as_function(self);
    // Made on first read and then kept, so that changes to the returned dict show up at the next
    // read.
    if (function->annotations == nullptr) {
        function->annotations = PyDict_New();
        if (function->annotations == nullptr) return nullptr;
    }
    return Py_NewRef(function->annotations);
}

int set_annotations(PyObject* self, PyObject* value, void*) noexcept {
    // None and deletion both store NULL, and the next read starts again with an empty dict.
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(as_function(self)->annotations, Py_XNewRef(value));
    return 0;
}

// Pickles as a reference to the entry's name in its module.
PyObject* function_reduce(PyObject* self, PyObject*) noexcept {
    // A str returned from __reduce__ tells pickle to look up a global of that name. The entry's
    // fixed qualname is used, so setting __qualname__ does not alter it.
    return PyUnicode_FromString(as_function(self)->entry->qualname);
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__module__", get_slot, set_slot, nullptr,
     reinterpret_cast<void*>(offsetof(FunctionObject, module))},
    {"__doc__", get_slot, set_slot, nullptr,
     reinterpret_cast<void*>(offsetof(FunctionObject, doc))},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__closure__", get_none, nullptr, nullptr, nullptr},
    {"__self__", get_none, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyType_FromSpec recognises these special names and copies the offsets into the type, which is
// how the interpreter finds the vectorcall pointer, the instance dict and the weak reference list
// in each object.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY,
     nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_call, reinterpret_cast<void*>(function_call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_new, reinterpret_cast<void*>(function_new)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {Py_tp_methods, function_methods},
    {0, nullptr},
};

// METHOD_DESCRIPTOR lets obj.f(x) pass obj as the first argument without making a bound method. It
// holds only while function_descr_get binds in just that way. Py_TPFLAGS_BASETYPE is absent, so
// the type cannot be subclassed.
constexpr unsigned long kFunctionFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                         Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_VECTORCALL
#if PY_VERSION_HEX >= 0x030A0000
                                         | Py_TPFLAGS_IMMUTABLETYPE
#endif
    ;

PyType_Spec function_spec = {
    "skyrig.function", sizeof(FunctionObject), 0, kFunctionFlags, function_slots,
};

// A code object that names the parameters and locals, so that inspect
// reports the signature; its first line is that of the body's source.
Ref make_code(const Entry& entry, Handle qualname) {
    // This gives a code object with only a file, a name and a line. Code objects cannot be
    // changed, so the rest is filled in by calling its replace() method.
    Ref empty = Ref::steal(
        reinterpret_cast<PyObject*>(PyCode_NewEmpty(kSourceFile, entry.name, entry.first_line)));
    if (!empty) throw_error_set();
    // With 2 parameters and 3 locals, co_varnames gets 5 names, co_nlocals is 5 and co_argcount is
    // 2, so the first two names are read as the arguments.
    const std::size_t local_count = entry.parameters.size() + entry.locals.size();
    Ref local_names = require(PyTuple_New(static_cast<Py_ssize_t>(local_count)));
    Py_ssize_t index = 0;
    for (const auto& group : {entry.parameters, entry.locals}) {
        for (const char* local : group) {
            // PyTuple_SET_ITEM steals the reference, hence release(). If a later name fails, the
            // tuple is freed with its remaining slots still NULL, which is allowed.
            PyTuple_SET_ITEM(local_names.get(), index++,
                             require(PyUnicode_InternFromString(local)).release());
        }
    }
    Ref replace = require(PyObject_GetAttr(empty.get(), py_name.replace));
    Ref argcount = require(PyLong_FromSize_t(entry.parameters.size()));
    Ref nlocals = require(PyLong_FromSize_t(local_count));
    // The flags of an ordinary function body. CO_VARARGS and CO_VARKEYWORDS are not set, so the
    // signature lists plain parameters only.
    Ref flags = require(PyLong_FromLong(CO_OPTIMIZED | CO_NEWLOCALS));
    Ref keywords = require(PyDict_New());
    require_status(PyDict_SetItem(keywords.get(), py_name.co_argcount, argcount.get()));
    // create_instance takes its argument by position only, and says so.
    if (entry.convention == Convention::one_argument) {
        require_status(PyDict_SetItem(keywords.get(), py_name.co_posonlyargcount, argcount.get()));
    }
    require_status(PyDict_SetItem(keywords.get(), py_name.co_varnames, local_names.get()));
    require_status(PyDict_SetItem(keywords.get(), py_name.co_nlocals, nlocals.get()));
    require_status(PyDict_SetItem(keywords.get(), py_name.co_flags, flags.get()));
#if PY_VERSION_HEX >= 0x030B0000
    // Code objects have co_qualname only from 3.11 on; replace() would refuse the keyword before
    // that.
    require_status(PyDict_SetItem(keywords.get(), py_name.co_qualname, qualname.get()));
#else
    (void)qualname;
#endif
    // replace() takes keywords only, but PyObject_Call still needs a tuple, which may not be NULL.
    Ref no_args = require(PyTuple_New(0));
    return require(PyObject_Call(replace.get(), no_args.get(), keywords.get()));
}

}  // namespace

void make_function_type() {
    if (process::function_type) return;
    process::function_type.set(require(PyType_FromSpec(&function_spec)));
}

// Steps that can throw come before the object is allocated, while Refs own the parts; after the
// NULL check below, nothing can fail and leave a half-built function behind.
Ref make_function(const Entry& entry, Handle module_name, Handle globals) {
    Ref name = require(PyUnicode_InternFromString(entry.name));
    Ref qualname = require(PyUnicode_InternFromString(entry.qualname));
    Ref doc = entry.doc ? require(PyUnicode_FromString(entry.doc)) : Ref::none();
    Ref code = make_code(entry, qualname);
    FunctionObject* function = PyObject_GC_New(
        FunctionObject, reinterpret_cast<PyTypeObject*>(process::function_type.get()));
    if (function == nullptr) throw_error_set();
    // PyObject_GC_New leaves the fields uninitialised, so every one is set here, the NULL ones
    // included.
    function->vectorcall = vectorcall_for(entry.convention);
    // Keeps the address, not a copy: the entry must outlive every function made from it.
    function->entry = &entry;
    function->name = name.release();
    function->qualname = qualname.release();
    function->module = Py_NewRef(module_name.get());
    function->doc = doc.release();
    function->globals = Py_NewRef(globals.get());
    function->code = code.release();
    function->annotations = nullptr;
    function->dict = nullptr;
    function->weakrefs = nullptr;
    // Tracked only now, because from here on the collector may call function_traverse, which reads
    // all the object fields.
    PyObject_GC_Track(function);
    return Ref::steal(reinterpret_cast<PyObject*>(function));
}

}  // namespace skyrig
