// Option values checked before anything is sent: a name the service would
// read otherwise than it is meant, a key file name the folder cannot hold, a
// region nobody serves, a command misspelt.
#include "command/cli/command.h"
#include "module/errors.h"

namespace skyrig::cli {

namespace {

// A file name may take 255 bytes, and the key file is NAME.pem.
constexpr Py_ssize_t kLongestKeyName = 255 - 4;

[[noreturn]] void refuse(const char* reason) {
    Ref type = attr(import("argparse"), "ArgumentTypeError");
    PyErr_SetString(type.get(), reason);
    throw_error_set();
}

template <class Test>
bool any_char(Handle text, Test test) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.get());
    const int kind = PyUnicode_KIND(text.get());
    const void* data = PyUnicode_DATA(text.get());
    for (Py_ssize_t i = 0; i < length; ++i) {
        if (test(PyUnicode_READ(kind, data, i))) return true;
    }
    return false;
}

// EC2's filters read * and ? as wildcards and \ as an escape, so such a name
// would be looked up as a pattern, and a tag with a \ never found again.
void check_filter_text(Handle value) {
    if (PyUnicode_GET_LENGTH(value.get()) == 0) refuse("must not be empty");
    if (any_char(value, [](Py_UCS4 c) { return c == '*' || c == '?' || c == '\\'; })) {
        refuse("must not hold *, ? or \\, which EC2's filters read as wildcards and as an escape");
    }
}

// The key pair's name doubles as the key file's name in the current folder.
void check_key_file_text(Handle value) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(value.get());
    if (length == 0) refuse("must not be empty");
    if (any_char(value, [](Py_UCS4 c) { return c < 0x20 || c > 0x7e; })) {
        refuse("must be printable ASCII (letters, digits, spaces and ASCII punctuation)");
    }
    if (PyUnicode_READ_CHAR(value.get(), 0) == ' ' ||
        PyUnicode_READ_CHAR(value.get(), length - 1) == ' ') {
        refuse("must not begin or end with a space");
    }
    if (any_char(value, [](Py_UCS4 c) { return c == '/'; })) {
        refuse("must not hold /: the key pair is saved as NAME.pem in the current directory");
    }
    if (length > kLongestKeyName) {
        refuse("is too long: the key file NAME.pem may have 255 bytes at most");
    }
}

template <void (*Check)(Handle)>
PyObject* checked(PyObject*, PyObject* value) noexcept {
    const bool done = completes([&] {
        if (!PyUnicode_Check(value)) refuse("must be text");
        Check(value);
    });
    return done ? Py_NewRef(value) : nullptr;
}

void check_key_name_text(Handle value) {
    check_key_file_text(value);
    check_filter_text(value);
}

Ref joined(const char* separator, Handle texts) {
    return call_method(str(separator), "join", {texts});
}

Ref closest(Handle wanted, Handle known, long how_many) {
    Ref count = require(PyLong_FromLong(how_many));
    return call_method(import("difflib"), "get_close_matches", {wanted, known}, {{"n", count}});
}

// The instance attribute that stands in for ArgumentParser._check_value,
// which argparse calls for every value with choices: the command names.
PyObject* check_choice(PyObject*, PyObject* const* args, Py_ssize_t count) noexcept {
    Ref result;
    const bool done = completes([&] {
        if (count != 2) raise_error(PyExc_TypeError, "_check_value() takes 2 arguments");
        Handle action = args[0];
        Handle value = args[1];
        Ref choices = attr(action, "choices");
        if (choices.get() == Py_None ||
            require_status(PySequence_Contains(choices.get(), value.get())) == 1) {
            result = Ref::none();
            return;
        }
        Ref names = list(choices);
        Ref shown = list(call(attr(import("builtins"), "map"), {attr(import("builtins"), "repr"), names}));
        Ref message = format("invalid choice: %R (choose from %S)", value.get(),
                             joined(", ", shown).get());
        if (PyUnicode_Check(value.get())) {
            Ref near = closest(value, names, 1);
            if (PyList_GET_SIZE(near.get()) != 0) {
                message = format("%S; did you mean %R?", message.get(), PyList_GET_ITEM(near.get(), 0));
            }
        }
        Ref error_type = attr(import("argparse"), "ArgumentError");
        Ref error = call(error_type, {action, message});
        PyErr_SetObject(error_type.get(), error.get());
        throw_error_set();
    });
    return done ? result.release() : nullptr;
}

PyMethodDef check_choice_def = {"_check_value", reinterpret_cast<PyCFunction>(
                                                    reinterpret_cast<void (*)()>(check_choice)),
                                METH_FASTCALL, nullptr};

}  // namespace

PyMethodDef check_key_name = {"key_name", checked<check_key_name_text>, METH_O, nullptr};
PyMethodDef check_filter_value = {"name", checked<check_filter_text>, METH_O, nullptr};

Ref region_problem(Handle region) {
    Ref session = call(attr(import("botocore.session"), "Session"));
    Ref known = list_of({});
    Ref partitions = list(call_method(session, "get_available_partitions"));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(partitions.get()); ++i) {
        Ref regions = call_method(session, "get_available_regions",
                                  {str("ec2"), PyList_GET_ITEM(partitions.get(), i)});
        call_method(known, "extend", {regions});
    }
    if (require_status(PySequence_Contains(known.get(), region.get())) == 1) return Ref::none();
    Ref near = closest(region, known, 3);
    if (PyList_GET_SIZE(near.get()) == 0) {
        return format("%R is no region the SDK knows; known regions are %S", region.get(),
                      joined(", ", known).get());
    }
    return format("%R is no region the SDK knows; the closest known names: %S", region.get(),
                  joined(", ", near).get());
}

void suggest_commands(Handle parser) {
    set_attr(parser, "_check_value", require(PyCFunction_New(&check_choice_def, nullptr)));
}

}  // namespace skyrig::cli
