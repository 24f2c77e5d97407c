#include "module/process.h"

namespace skyrig::process {

ProcessRef initialised_module;
PyInterpreterState* first_interpreter = nullptr;
ProcessRef builtins;
ProcessRef builtin_open;
ProcessRef function_type;

}  // namespace skyrig::process
