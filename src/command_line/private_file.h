// Small files of the user's beside the key file, read and replaced with
// system calls, a file's status asked of os.stat() (so with the GIL held).
// Failures come back as an errno value, for the caller to raise as OSError
// with the path.
#pragma once

#include <string>

namespace skyrig::cli {

struct FileText {
    int error = 0;        // 0, or the errno of the failure
    bool exists = false;  // false: nothing at the path
    std::string text;
};

// The whole content of the regular file at `path`.  Anything else at the
// path (a directory, a pipe) is an error, and is never waited on.
FileText read_file(const std::string& path);

// Puts `text` at `path` the way the key file is written: into a new file of
// its own in the same folder (exclusive, never through a link, mode 0600 from
// its first instant), synced, then renamed onto the path in one step.  On
// failure the new file is removed and the path holds what it held.  Returns 0
// or the errno of the failure.
int replace_file(const std::string& path, const std::string& text);

// `path` made absolute against the current directory, as the user gave it
// otherwise (no link resolved).  Empty when the directory cannot be told.
std::string absolute_path(const std::string& path);

}  // namespace skyrig::cli
