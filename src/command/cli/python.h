// The few operations the command is written in: imports, attributes, calls
// with keywords, containers and printing, each throwing PyErrorSet when the
// interpreter reports a failure.
#pragma once

#include <initializer_list>

#include "module/ref.h"

namespace skyrig::cli {

struct Kw {
    const char* name;
    Handle value;
};

Ref import(const char* name);
Ref str(const char* text);
// PyUnicode_FromFormat.
Ref format(const char* format, ...);
Ref attr(Handle object, const char* name);
// The attribute, or an empty Ref when the object has none.
Ref attr_if_any(Handle object, const char* name);
void set_attr(Handle object, const char* name, Handle value);
Ref call(Handle callable, std::initializer_list<Handle> args = {},
         std::initializer_list<Kw> keywords = {});
Ref call_method(Handle object, const char* name, std::initializer_list<Handle> args = {},
                std::initializer_list<Kw> keywords = {});
// object[key] for a str key.
Ref item(Handle object, const char* key);
// mapping.get(key) for a str key: None when it is missing.
Ref get(Handle mapping, const char* key);
Ref list_of(std::initializer_list<Handle> items);
Ref dict_of(std::initializer_list<Kw> items);
Ref list(Handle iterable);
Ref boolean(bool value);
bool truth(Handle object);
// a + b through the interpreter.
Ref concat(Handle left, Handle right);

// One line through builtins.print, to sys.stdout or sys.stderr.
void say(Handle text);
void say(const char* text);
void complain(Handle text);

// The value of an option argparse left in its namespace, or an empty Ref when
// it was not given.
Ref option(Handle args, const char* name);

}  // namespace skyrig::cli
