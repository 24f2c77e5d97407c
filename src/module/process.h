// What the module keeps for the life of the process, outside any module
// object.  Everything here relies on the interpreter's global lock.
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
// builtins.print as it was at the module's first print.
extern ProcessRef builtin_print;

}  // namespace skyrig::process
