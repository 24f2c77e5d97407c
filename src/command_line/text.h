// Values crossing between Python and the command's plain C++ parts (host
// keys, login names, ssh words, files): str and float to and from C++, and a
// failed system call as the OSError Python would raise.
#pragma once

#include <string>
#include <string_view>

#include "module/operations.h"

namespace skyrig::cli {

// Whether the object is a str at all.
bool is_text(Handle object) noexcept;
// The UTF-8 of a str.
std::string text_of(Handle text);
// A new str of UTF-8 `text`.
Ref str_of(std::string_view text);
// The bytes the system takes for the path `path` (os.fsencode), which any
// str a path was read into has, undecodable names included.
std::string path_of(Handle path);
// float(number) as a double.
double double_of(Handle number);
// A new float.
Ref floating(double value);
// Raises OSError for `error` (an errno value) with the path as its filename.
[[noreturn]] void raise_os_error(int error, const std::string& path);

}  // namespace skyrig::cli
