// The operations C++ code calls Python with, shared by the module and the
// command line: names, attributes, items, calls, iteration, comparison and
// printing.  Each one does what the Python expression beside it does and
// throws PyErrorSet when the interpreter reports a failure.
//
// The module's function bodies reach these through Body (body.h), which adds
// the statement's traceback entry; the command line calls them directly.
#pragma once

#include <initializer_list>
#include <type_traits>
#include <utility>

#include "module/ref.h"

namespace skyrig {

// The str of a name written in the code, interned and kept for the life of the
// process: one object per text, however often it is asked for.  For names,
// keys and keywords, not for texts of unbounded variety, as nothing kept here
// is ever released.
Handle name(const char* text);

// One `name=value` of a call, or one `name: value` of a dict_of().
struct Keyword {
    Keyword(Handle keyword_name, Handle keyword_value) noexcept
        : name(keyword_name), value(keyword_value) {}
    Keyword(const char* keyword_name, Handle keyword_value)
        : name(skyrig::name(keyword_name)), value(keyword_value) {}

    Handle name;
    Handle value;
};

// A new str of UTF-8 `text`.
Ref str(const char* text);
// A new str made as PyUnicode_FromFormat makes it (%S is str(), %U a str).
Ref format(const char* format, ...);
// `import module` for a dotted name: the module itself, not its top package.
Ref import(const char* module);

// `object.name`.
Ref attr(Handle object, Handle name);
Ref attr(Handle object, const char* name);
// `object.name`, or an empty Ref when the object has no such attribute.
Ref attr_if_any(Handle object, Handle name);
Ref attr_if_any(Handle object, const char* name);
// `object.name = value`.
void set_attr(Handle object, const char* name, Handle value);
// `object[key]`.
Ref item(Handle object, Handle key);
Ref item(Handle object, const char* key);
// `mapping.get(key)`: None when the key is missing.
Ref item_or_none(Handle mapping, const char* key);

// `callable(*args, **keywords)`, keywords in the order given.  Calls go
// through vectorcall; the tuple of keyword names of one list of names is made
// once and kept.
Ref call(Handle callable, std::initializer_list<Handle> args = {},
         std::initializer_list<Keyword> keywords = {});
// The same call, whose failure is reported by returning empty with the error
// indicator set instead of throwing: for a failure that is an expected outcome.
// Failures before the call (no memory for the arguments) still throw.
Ref try_call(Handle callable, std::initializer_list<Handle> args,
             std::initializer_list<Keyword> keywords);
// `object.name(*args, **keywords)`, the method looked up and called as the
// interpreter's own method call does, without a bound method in between.
Ref call_method(Handle object, Handle name, std::initializer_list<Handle> args = {},
                std::initializer_list<Keyword> keywords = {});
Ref call_method(Handle object, const char* name, std::initializer_list<Handle> args = {},
                std::initializer_list<Keyword> keywords = {});

// `left + right`.
Ref concat(Handle left, Handle right);
// `[items...]` and `{name: value, ...}`, in order.
Ref list_of(std::initializer_list<Handle> items);
Ref dict_of(std::initializer_list<Keyword> items);
// `list(iterable)`.
Ref list(Handle iterable);
// `list.append(value)` for a list.
void append(Handle list, Handle value);
// `len(list)` for a list.
Py_ssize_t length(Handle list) noexcept;
// `True` or `False`.
Ref boolean(bool value) noexcept;
// A new int.
Ref integer(long value);
// The value of an int; OverflowError beyond a long's range.
long long_of(Handle number);

// `bool(object)`.
bool truth(Handle object);
// `object is None`.
inline bool is_none(Handle object) noexcept {
    return object.get() == Py_None;
}
// `left == right`, as the interpreter's `==` decides it.
bool equals(Handle left, Handle right);
// Whether `object` is a str equal to `text`; anything else is not, without
// consulting its __eq__.
bool is_str(Handle object, const char* text) noexcept;

// `for value in iterable: step(value)`.  A step may return bool: false stops
// the loop, as a `break` would.
template <class Step>
void for_each(Handle iterable, Step&& step);
// The first value of `iterable` for which `wanted(value)` holds, or None.
template <class Wanted>
Ref first_of(Handle iterable, Wanted&& wanted);
// Whether `wanted(value)` holds for some value of `iterable`.
template <class Wanted>
bool any_of(Handle iterable, Wanted&& wanted);
// `[value for value in iterable if wanted(value)]`.
template <class Wanted>
Ref filtered(Handle iterable, Wanted&& wanted);

// `print(text)`, through builtins.print as it was at the first print of the
// process (of this module).
void print(Handle text);
// `print(text, file=sys.stderr)`, sys.stderr as it is now.
void print_to_stderr(Handle text);

// After a call failed (try_call(), attr_if_any() and the like leave the
// indicator set): `except types: pass`.  Clears the exception when it is an
// instance of one of `types`, else throws it on.
void clear_error_of(std::initializer_list<Handle> types);
// Whether the exception `error` is an instance of `type`, or of an element of
// the tuple `type`, as an except clause naming `type` decides it.
bool is_instance(Handle error, Handle type) noexcept;
// error.response["Error"][field] of a botocore ClientError, when that is a
// str; empty when the error carries none.  Only ordinary exceptions count as
// "none": KeyboardInterrupt and the like still propagate.
Ref error_field(Handle error, Handle field);
// The same for the error's code, error.response["Error"]["Code"].
Ref error_code(Handle error);

// --- templates -------------------------------------------------------------

namespace detail {
// The next value of `iterator`, or empty at its end.
Ref next(Handle iterator);
}  // namespace detail

template <class Step>
void for_each(Handle iterable, Step&& step) {
    Ref iterator = require(PyObject_GetIter(iterable.get()));
    while (Ref value = detail::next(iterator)) {
        if constexpr (std::is_same_v<decltype(step(Handle(value))), bool>) {
            if (!step(Handle(value))) return;
        } else {
            step(Handle(value));
        }
    }
}

template <class Wanted>
Ref first_of(Handle iterable, Wanted&& wanted) {
    Ref found = Ref::none();
    for_each(iterable, [&](Handle value) {
        if (!wanted(value)) return true;
        found = Ref::borrow(value);
        return false;
    });
    return found;
}

template <class Wanted>
bool any_of(Handle iterable, Wanted&& wanted) {
    bool found = false;
    for_each(iterable, [&](Handle value) {
        found = wanted(value);
        return !found;
    });
    return found;
}

template <class Wanted>
Ref filtered(Handle iterable, Wanted&& wanted) {
    Ref kept = list_of({});
    for_each(iterable, [&](Handle value) {
        if (wanted(value)) append(kept, value);
    });
    return kept;
}

}  // namespace skyrig
