/*
 * Wraps the interpreter's C calls so that the command can be written as expressions that throw
 * instead of testing each result. Results go through require() or require_status(), which turn a
 * failure into PyErrorSet; attr_if_any() alone lets a missing attribute pass. Calls with and
 * without keywords meet in vcall(), and printing goes through Python's own print(). No state is
 * kept here: modules and streams are looked up again at each use, so a replaced sys.stdout is
 * honoured.
 */
#include "command/cli/python.h"

#include <cstdarg>
#include <vector>

namespace skyrig::cli {

namespace {

// For f(a, b, k=v) the stack is null, a, b, v, the count is 2 and the names are (k,): values
// beyond the count belong to the names in order. The stack only borrows, so the handles must stay
// alive until the call returns.
Ref vcall(Handle callable, std::initializer_list<Handle> args, std::initializer_list<Kw> keywords) {
    std::vector<PyObject*> stack;
    stack.reserve(args.size() + keywords.size() + 1);
    stack.push_back(nullptr);  // room for PY_VECTORCALL_ARGUMENTS_OFFSET
    for (Handle arg : args) stack.push_back(arg.get());
    Ref names;
    if (keywords.size() != 0) {
        names = require(PyTuple_New(static_cast<Py_ssize_t>(keywords.size())));
        Py_ssize_t i = 0;
        for (const Kw& keyword : keywords) {
            // PyTuple_SET_ITEM takes over the reference, hence release().
            PyTuple_SET_ITEM(names.get(), i++, require(PyUnicode_InternFromString(keyword.name)).release());
            stack.push_back(keyword.value.get());
        }
    }
    // The offset flag lets the callee overwrite the slot before the first argument during the
    // call, as a bound method does to insert self, so the pointer passed starts one past the null.
    return require(PyObject_Vectorcall(callable.get(), stack.data() + 1,
                                       args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, names.get()));
}

Ref stream(const char* name) {
    Ref sys = import("sys");
    return attr(sys, name);
}

void print_to(Handle text, const char* stream_name) {
    Ref builtins = import("builtins");
    call(attr(builtins, "print"), {text}, {{"file", stream(stream_name)}});
}

}  // namespace

Ref import(const char* name) {
    return require(PyImport_ImportModule(name));
}

Ref str(const char* text) {
    return require(PyUnicode_FromString(text));
}

Ref format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    PyObject* text = PyUnicode_FromFormatV(format, args);
    // Comes before require(), which may throw and would skip it.
    va_end(args);
    return require(text);
}

Ref attr(Handle object, const char* name) {
    return require(PyObject_GetAttrString(object.get(), name));
}

Ref attr_if_any(Handle object, const char* name) {
    Ref value = Ref::steal(PyObject_GetAttrString(object.get(), name));
    if (!value) {
        // Only AttributeError means absent; another error, raised by a property for instance, is
        // passed on still set.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error_set();
        PyErr_Clear();
    }
    return value;
}

void set_attr(Handle object, const char* name, Handle value) {
    require_status(PyObject_SetAttrString(object.get(), name, value.get()));
}

Ref call(Handle callable, std::initializer_list<Handle> args, std::initializer_list<Kw> keywords) {
    return vcall(callable, args, keywords);
}

Ref call_method(Handle object, const char* name, std::initializer_list<Handle> args,
                std::initializer_list<Kw> keywords) {
    return vcall(attr(object, name), args, keywords);
}

Ref item(Handle object, const char* key) {
    Ref name = str(key);
    return require(PyObject_GetItem(object.get(), name.get()));
}

Ref get(Handle mapping, const char* key) {
    return call_method(mapping, "get", {str(key)});
}

Ref list_of(std::initializer_list<Handle> items) {
    Ref result = require(PyList_New(0));
    for (Handle value : items) require_status(PyList_Append(result.get(), value.get()));
    return result;
}

Ref dict_of(std::initializer_list<Kw> items) {
    Ref result = require(PyDict_New());
    for (const Kw& entry : items) {
        require_status(PyDict_SetItemString(result.get(), entry.name, entry.value.get()));
    }
    return result;
}

Ref list(Handle iterable) {
    return require(PySequence_List(iterable.get()));
}

Ref boolean(bool value) {
    return Ref::borrow(value ? Py_True : Py_False);
}

bool truth(Handle object) {
    return require_status(PyObject_IsTrue(object.get())) == 1;
}

Ref concat(Handle left, Handle right) {
    return require(PyNumber_Add(left.get(), right.get()));
}

void say(Handle text) {
    print_to(text, "stdout");
}

void say(const char* text) {
    say(str(text));
}

void complain(Handle text) {
    print_to(text, "stderr");
}

Ref option(Handle args, const char* name) {
    return attr_if_any(args, name);
}

}  // namespace skyrig::cli
