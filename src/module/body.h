// The base of every function body: the operations a body is written in, each
// of which notes the source line of the statement it serves, so that a
// failure leaving the body gets a traceback entry for that statement.  The
// operations themselves are those of operations.h; Body adds the line, and
// the steps of a Python statement that have no one operation (a module-level
// name, `with`, `try`).
//
// The line comes from __builtin_LINE() as a default argument (GCC and Clang),
// which gives the line of the call site.
//
// One error path.  A failure is a Python exception on the interpreter's error
// indicator, and nowhere else.  An operation that fails leaves it there and
// throws PyErrorSet, which carries nothing, up to the function boundary, where
// it becomes a NULL return.  The one departure is the request guarded by an
// `except ClientError` block, whose refusal is an expected outcome rather than
// a fault: try_call() reports it by returning empty with the indicator set,
// the guarded steps return false, and except_client_error() takes the
// exception from the indicator exactly as it takes a thrown one.
#pragma once

#include <initializer_list>
#include <type_traits>
#include <utility>

#include "module/operations.h"
#include "module/traceback.h"

namespace skyrig {

class Body {
public:
    Body(const char* traceback_name, Handle globals) noexcept
        : traceback_name_(traceback_name), globals_(globals) {}

    // Adds this body's traceback entry for the current statement to the
    // exception being raised.
    void add_traceback() const noexcept { add_traceback_entry(traceback_name_, line_, globals_); }
    void add_traceback(PendingError& held) const noexcept {
        add_traceback_entry(held, traceback_name_, line_, globals_);
    }

protected:
    // The value of a module-level name: the module's namespace first, then
    // the builtins module, else NameError.
    Ref global(Handle name, int line = __builtin_LINE());
    Ref attr(Handle object, Handle name, int line = __builtin_LINE());
    Ref item(Handle object, Handle key, int line = __builtin_LINE());
    // A call with positional arguments, and keywords in the order given.
    Ref call(Handle callable, std::initializer_list<Handle> args = {}, int line = __builtin_LINE());
    Ref call(Handle callable, std::initializer_list<Handle> args,
             std::initializer_list<Keyword> keywords, int line = __builtin_LINE());
    // `object.name()`.
    Ref call_method(Handle object, Handle name, int line = __builtin_LINE());
    // The guarded request of an except_client_error() block, whose failure
    // is reported by returning empty with the error indicator set.
    Ref try_call(Handle callable, std::initializer_list<Handle> args,
                 std::initializer_list<Keyword> keywords, int line = __builtin_LINE());
    // Stores a guarded request's result in a local and says whether there was
    // one; a failed request leaves the local as it was.
    static bool assigned(Ref& local, Ref result) noexcept {
        if (!result) return false;
        local = std::move(result);
        return true;
    }
    // The interpreter's `left + right`.
    Ref concat(Handle left, Handle right, int line = __builtin_LINE());
    // New containers of the given items, in order.
    Ref list_of(std::initializer_list<Handle> items, int line = __builtin_LINE());
    Ref dict_of(std::initializer_list<Keyword> items, int line = __builtin_LINE());
    // A new list of everything `iterable` yields.
    Ref list(Handle iterable, int line = __builtin_LINE());
    // The truth of the interpreter's `left == right`.
    bool equals(Handle left, Handle right, int line = __builtin_LINE());
    // Prints one progress line.
    void print(Handle text, int line = __builtin_LINE());
    // The value of a local, or UnboundLocalError if it was never assigned.
    Handle bound(const Ref& local, const char* name, int line = __builtin_LINE());

    // `with manager as value: inside(value)`, where __exit__ is looked up
    // before __enter__, both on the manager's type.
    template <class Inside>
    void with(Handle manager, Inside&& inside, int line = __builtin_LINE());

    // `try: guarded() except ClientError as error: handler(error)`, with
    // ClientError looked up when an exception arrives.  The guarded steps
    // either return false with the error indicator set (a refused try_call())
    // or throw; both reach the handler the same way.  Guarded steps that
    // return nothing only throw.
    template <class Guarded, class Handler>
    void except_client_error(Guarded&& guarded, Handler&& handler);

    // `try: steps() except BaseException: undo(); raise`.
    template <class Steps, class Undo>
    void undo_on_failure(Steps&& steps, Undo&& undo);

    // Inside an except block for `error`: raises `error` again when its
    // response names an error code other than `expected`.  An error whose
    // code cannot be read is let pass.
    void reraise_unless_code(Handle error, Handle expected, int line = __builtin_LINE());

    void at(int line) noexcept { line_ = line; }

private:
    struct Context {
        Ref exit;
        Ref value;
    };
    Context enter_context(Handle manager);
    // Hands the exception raised inside a context to its __exit__; false
    // when __exit__ suppressed it.
    bool exit_context_on_error(const Context& context, int with_line);
    void exit_context(const Context& context);
    // Takes the pending exception if it matches ClientError, else lets it go on.
    PendingError take_client_error();

    const char* traceback_name_;
    Handle globals_;
    int line_ = 0;
};

template <class Inside>
void Body::with(Handle manager, Inside&& inside, int line) {
    at(line);
    Context context = enter_context(manager);
    try {
        inside(Handle(context.value));
    } catch (const PyErrorSet&) {
        if (exit_context_on_error(context, line)) throw;
        return;
    }
    at(line);
    exit_context(context);
}

template <class Guarded, class Handler>
void Body::except_client_error(Guarded&& guarded, Handler&& handler) {
    bool completed = false;
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<Guarded&>>) {
            guarded();
            completed = true;
        } else {
            completed = guarded();
        }
    } catch (const PyErrorSet&) {
    }
    if (completed) return;
    PendingError error = take_client_error();
    HandlingScope handling(error.value());
    handler(error.value());
}

template <class Steps, class Undo>
void Body::undo_on_failure(Steps&& steps, Undo&& undo) {
    try {
        steps();
        return;
    } catch (const PyErrorSet&) {
    }
    const int failed_line = line_;
    PendingError error = PendingError::take();
    {
        HandlingScope handling(error.value());
        undo();
    }
    at(failed_line);
    error.raise();
}

}  // namespace skyrig
