// Option values checked before anything is sent: a name the service would
// read otherwise than it is meant, a key file name the folder cannot hold, a
// region nobody serves, a command misspelt.
#include "command_line/commands.h"
#include "module/errors.h"

namespace skyrig::cli {

namespace {

// A file name may take 255 bytes, and the key file is NAME.pem.
constexpr long kLongestKeyName = 255 - 4;

[[noreturn]] void refuse(const char* reason) {
    raise_error(attr(import("argparse"), "ArgumentTypeError").get(), "%s", reason);
}

bool holds_any(Handle text, const char* characters) {
    return any_of(text, [&](Handle character) {
        return truth(call_method(str(characters), "__contains__", {character}));
    });
}

Ref builtin(const char* name) {
    return attr(import("builtins"), name);
}

// EC2's filters read * and ? as wildcards and \ as an escape, so such a name
// would be looked up as a pattern, and a tag with a \ never found again.
void check_filter_text(Handle value) {
    if (!truth(value)) refuse("must not be empty");
    if (holds_any(value, "*?\\")) {
        refuse("must not hold *, ? or \\, which EC2's filters read as wildcards and as an escape");
    }
}

// The key pair's name doubles as the key file's name in the current folder.
void check_key_name_text(Handle value) {
    if (!truth(value)) refuse("must not be empty");
    if (!truth(call_method(value, "isascii")) || !truth(call_method(value, "isprintable"))) {
        refuse("must be printable ASCII (letters, digits, spaces and ASCII punctuation)");
    }
    if (!equals(call_method(value, "strip", {str(" ")}), value)) {
        refuse("must not begin or end with a space");
    }
    if (holds_any(value, "/")) {
        refuse("must not hold /: the key pair is saved as NAME.pem in the current directory");
    }
    if (long_of(call(builtin("len"), {value})) > kLongestKeyName) {
        refuse("is too long: the key file NAME.pem may have 255 bytes at most");
    }
    check_filter_text(value);
}

// argparse hands a `type` the option's text as it was given.
template <void (*Check)(Handle)>
PyObject* checked(PyObject*, PyObject* value) noexcept {
    const bool done = completes([&] { Check(value); });
    return done ? Py_NewRef(value) : nullptr;
}

Ref joined(const char* separator, Handle texts) {
    return call_method(str(separator), "join", {texts});
}

Ref closest(Handle wanted, Handle known, long how_many) {
    return call_method(import("difflib"), "get_close_matches", {wanted, known},
                       {{"n", integer(how_many)}});
}

// The instance attribute that stands in for ArgumentParser._check_value,
// which argparse calls for every value with choices: the command names.
PyObject* check_choice(PyObject*, PyObject* const* args, Py_ssize_t count) noexcept {
    const bool done = completes([&] {
        if (count != 2) raise_error(PyExc_TypeError, "_check_value() takes 2 arguments");
        Handle action = args[0];
        Handle value = args[1];
        Ref choices = attr(action, "choices");
        if (is_none(choices) || any_of(choices, [&](Handle name) { return equals(name, value); })) {
            return;
        }
        Ref names = list(choices);
        Ref shown = list(call(builtin("map"), {builtin("repr"), names}));
        Ref message = format("invalid choice: %R (choose from %S)", value.get(),
                             joined(", ", shown).get());
        Ref near = closest(value, names, 1);
        if (length(near) != 0) {
            message = format("%S; did you mean %R?", message.get(), item(near, integer(0)).get());
        }
        Ref error_type = attr(import("argparse"), "ArgumentError");
        PyErr_SetObject(error_type.get(), call(error_type, {action, message}).get());
        throw_error_set();
    });
    if (!done) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef check_choice_def = {
    "_check_value", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(check_choice)),
    METH_FASTCALL, nullptr};

}  // namespace

PyMethodDef check_key_name = {"key_name", checked<check_key_name_text>, METH_O, nullptr};
PyMethodDef check_filter_value = {"name", checked<check_filter_text>, METH_O, nullptr};

Ref region_problem(Handle region) {
    Ref session = call(attr(import("botocore.session"), "Session"));
    Ref known = list_of({});
    for_each(call_method(session, "get_available_partitions"), [&](Handle partition) {
        call_method(known, "extend",
                    {call_method(session, "get_available_regions", {str("ec2"), partition})});
    });
    if (any_of(known, [&](Handle name) { return equals(name, region); })) return Ref::none();
    Ref near = closest(region, known, 3);
    if (length(near) == 0) {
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
