// The exception state: setting an exception aside, the handled exception of an
// except block, and traceback entries.
#pragma once

#include <new>

#include "module/ref.h"

namespace skyrig {

// An exception taken off the error indicator, normalised, and owned here until
// restored.  Dropping it without restore() discards the exception.
class PendingError {
public:
    // Takes the current exception; the indicator must be set.
    static PendingError take() noexcept;

    Handle value() const noexcept { return value_; }
    PyTypeObject* type() const noexcept { return Py_TYPE(value_.get()); }

    // Puts the exception back on the indicator, with its traceback.
    void restore() noexcept;
    // restore(), then throw it on as PyErrorSet.
    [[noreturn]] void raise() noexcept(false);

private:
    Ref value_;
};

// The one place where C++ exceptions stop: runs `steps` and reports whether
// they completed.  When they did not, the error indicator is set: a failure
// that left none is reported as `unreported`.
template <class Steps>
bool completes(Steps&& steps, const char* unreported = "skyrig: error return without exception set",
               PyObject* unreported_type = PyExc_SystemError) noexcept {
    try {
        steps();
        return true;
    } catch (const PyErrorSet&) {
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "skyrig: unexpected C++ exception");
    }
    if (!PyErr_Occurred()) PyErr_SetString(unreported_type, unreported);
    return false;
}

// Runs `steps` where a failure can no longer go anywhere, such as a clean-up
// while another exception is on its way out: a failure is handed to
// sys.unraisablehook with `context` as the object it concerns, and the error
// indicator is left clear.
template <class Steps>
void report_if_fails(Steps&& steps, Handle context) noexcept {
    if (!completes(steps)) PyErr_WriteUnraisable(context.get());
}

// Raises `exception` again as it is, with its traceback and context.
[[noreturn]] void raise_again(Handle exception);

// While alive, makes an exception the interpreter's handled exception (what
// sys.exc_info() reports and what a new exception takes as __context__); puts
// back the one that was handled before on destruction.
class HandlingScope {
public:
    explicit HandlingScope(Handle exception) noexcept;
    ~HandlingScope();
    HandlingScope(const HandlingScope&) = delete;
    HandlingScope& operator=(const HandlingScope&) = delete;

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

// Lets go of the frames kept for traceback entries, and keeps none from here
// on: each of them holds its namespace alive.
void forget_entry_frames() noexcept;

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

}  // namespace skyrig
