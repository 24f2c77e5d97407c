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
//
// While the process runs it is held strongly, so that an import after
// `del sys.modules["skyrig"]` finds the very same object, with every name a
// caller rebound, however long nothing else held it.  When the interpreter
// starts to shut down (an atexit handler, registered once), only a weak
// reference is left: the interpreter's module clean-up then frees the
// namespace, and boto3 and botocore through it, as it frees a Python
// module's, instead of wiping every module that namespace keeps alive one by
// one.  Nothing a function needs lives in the module object: its namespace is
// its globals, and the rest is the process-lifetime state below.
class InitialisedModule {
public:
    // The module, or empty when there is none or it is gone.
    Handle get() const noexcept;
    explicit operator bool() const noexcept { return static_cast<bool>(get()); }

    void adopt(Handle module);
    void clear() noexcept;
    // Has release() run at the start of the interpreter's shutdown; the
    // handler is registered once per process.
    void release_at_exit();

private:
    // From here on, the module lives only as long as something else holds
    // it, and the traceback entries' frames no longer keep its namespace.
    static PyObject* release(PyObject*, PyObject*) noexcept;

    ProcessRef held_;
    ProcessRef weak_;
    bool release_registered_ = false;
};
extern InitialisedModule initialised_module;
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
// - the constant tables `py_name`, `py_text`, `py_int` and `py_default`,
//   made at the first initialisation (constants.h);
// - the code objects (and, from 3.11 on, the frames) of traceback entries,
//   kept per function and line (entry_frames in traceback.cpp);
// - builtins.print as it was at the first print, the names made by name()
//   and the tuples of keyword names of the calls, kept per list of names
//   (kept_print, kept_names and keyword_names in operations.cpp).
