// What the module keeps for the life of the process, outside any module
// object.  Everything here relies on the interpreter's global lock, and none
// of it is released: the module loads into one interpreter only, and the
// objects would outlive it in static destructors anyway.  The last lines of
// this file name the process-lifetime state that lives elsewhere.
#pragma once

#include "module/ref.h"

namespace skyrig::process {

// The module object once initialisation adopted it; empty before that and
// again after a failed initialisation.
extern ProcessRef initialised_module;
// The interpreter in which the module was first created.
extern PyInterpreterState* first_interpreter;
// The interpreter's builtins module, the fall-back of module-level look-ups.
extern ProcessRef builtins;
// builtins.open as it was when the module initialised.
extern ProcessRef builtin_open;
// The type of the module's function objects, made at the first
// initialisation (function.cpp).
extern ProcessRef function_type;

}  // namespace skyrig::process

// Kept beside the code that makes them, and process-lifetime as well:
// - the constant tables `names`, `text` and `numbers`, made at the first
//   initialisation (constants.h);
// - the code objects (and, from 3.11 on, the frames) of traceback entries,
//   kept per function and line (entry_frames in traceback.cpp);
// - builtins.print as it was at the first print, the names made by name()
//   and the tuples of keyword names of the calls, kept per list of names
//   (kept_print, kept_names and keyword_names in operations.cpp).
