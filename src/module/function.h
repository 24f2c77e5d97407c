// The function objects that carry the module's functions: a callable type
// with vectorcall, descriptor binding, a code object that names parameters and
// locals, and the attributes of an ordinary Python function.
#pragma once

#include "module/body.h"

namespace skyrig {

struct FunctionObject;

enum class Convention {
    no_arguments,            // f()
    one_argument,            // f(x), positional only
    arguments_and_keywords,  // f(*args, **kwargs), bound by the body itself
};

// The arguments of one call, as the calling convention delivers them.
struct Arguments {
    PyObject* const* items = nullptr;  // no_arguments, one_argument
    PyObject* tuple = nullptr;         // arguments_and_keywords
    PyObject* keywords = nullptr;      // arguments_and_keywords; may be NULL
};

using EntryPoint = PyObject* (*)(FunctionObject* function, const Arguments& args) noexcept;

// A function as the module defines it.  The fixed names here, not the
// object's writable __name__ and __qualname__, appear in argument errors and
// traceback entries.
struct Entry {
    const char* name;            // __name__ at first, and in argument errors
    const char* qualname;        // __qualname__ at first, and what it pickles as
    const char* traceback_name;  // "skyrig." and the qualified name
    Convention convention;
    const char* doc;  // nullptr for none
    // The code object names the parameters, then the other locals.
    std::initializer_list<const char*> parameters;
    std::initializer_list<const char*> locals;
    int first_line;
    EntryPoint enter;
};

// The three names of an Entry from one spelling: `scope` is "" for a
// module-level function, or the class's name and a dot for a method.
#define SKYRIG_ENTRY_NAMES(scope, name) name, scope name, "skyrig." scope name

struct FunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    const Entry* entry;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* globals;
    PyObject* code;
    PyObject* annotations;
    PyObject* dict;
    PyObject* weakrefs;
};

// Makes the function type ready; later calls do nothing.
void make_function_type();

// A new function object for `entry`, of module `module_name`, whose body
// looks names up in `globals`.
Ref make_function(const Entry& entry, Handle module_name, Handle globals);

// A body's failure becomes a NULL return, with the body's traceback entry
// added to the exception.
template <class B, class... A>
PyObject* run_body(FunctionObject* function, A... args) noexcept {
    // Module functions calling each other go C to C, which the interpreter's
    // own recursion check never sees.
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    B body(function->entry->traceback_name, function->globals);
    Ref result;
    const bool completed = completes([&] { result = body.run(args...); });
    Py_LeaveRecursiveCall();
    if (completed) return result.release();
    body.add_traceback();
    return nullptr;
}

// Entry points for bodies of each convention.
template <class B>
PyObject* enter_no_arguments(FunctionObject* function, const Arguments&) noexcept {
    return run_body<B>(function);
}

template <class B>
PyObject* enter_one_argument(FunctionObject* function, const Arguments& args) noexcept {
    return run_body<B>(function, Handle(args.items[0]));
}

template <class B>
PyObject* enter_arguments_and_keywords(FunctionObject* function, const Arguments& args) noexcept {
    return run_body<B>(function, Handle(args.tuple), Handle(args.keywords));
}

}  // namespace skyrig
