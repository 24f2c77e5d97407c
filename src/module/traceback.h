// Traceback entries for the statements of the module's function bodies.
#pragma once

#include "module/errors.h"

namespace skyrig {

// The file name that the module's code objects and traceback entries give;
// their lines are those of the C++ statements.
inline constexpr char kSourceFile[] = "skyrig.cpp";

// Adds one entry to the traceback of the exception being raised, naming
// `function`, the module's source file and `line`, with `globals` as the
// entry's frame globals.  Never fails: if the entry cannot be made, the
// exception goes on without it.
void add_traceback_entry(const char* function, int line, Handle globals) noexcept;
// The same for an exception held aside, as an except clause holds the one it
// takes up.
void add_traceback_entry(PendingError& held, const char* function, int line,
                         Handle globals) noexcept;

// Lets go of the frames kept for traceback entries, and keeps none from here
// on: each of them holds its namespace alive.
void forget_entry_frames() noexcept;

}  // namespace skyrig
