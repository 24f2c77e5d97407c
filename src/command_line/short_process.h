// The command runs in a short process of its own, which it may tune: the
// collector, the work at exit and how often its waits poll.
#pragma once

#include "command_line/commands.h"

namespace skyrig::cli {

// Once boto3 and the skyrig module are loaded.  Their objects live until the
// exit, so the collector's middle and full passes need not walk them again
// and again: they go to the collector's permanent generation.
void settle_loaded_modules();

// Once the command is done, whatever its outcome.  Standard output and error
// are flushed, then everything left goes to the permanent generation too, so
// that the interpreter's collection at exit walks none of it: the process is
// about to end, and the exit frees what it leaves.  The exit status, the
// atexit handlers and the interpreter's own flush at exit are untouched; a
// flush that fails here is left for that last flush to report.
void prepare_exit() noexcept;

// For the length of a run: the SDK of this process polls for the instance
// to run every 2 seconds instead of 15, within the same overall bound, while
// the module's own calls stay exactly as they are.  botocore finds its models
// along its data path (AWS_DATA_PATH), searched before the models it ships:
// the guard puts there, in a new private folder, the EC2 waiter model that the
// SDK would load anyway, with that one waiter changed.  On any failure nothing
// is changed and the run polls as the SDK's default; the folder and the
// previous AWS_DATA_PATH are put back on every way out.
class QuickRunWaits {
public:
    QuickRunWaits() noexcept(false);
    ~QuickRunWaits();
    QuickRunWaits(const QuickRunWaits&) = delete;
    QuickRunWaits& operator=(const QuickRunWaits&) = delete;

private:
    void set_up();
    void undo() noexcept;

    Ref folder_;
    Ref previous_;  // AWS_DATA_PATH before, or None
    bool path_set_ = false;
};

// A WaiterConfig for `waiter` that polls every 2 seconds within the waiter's
// own overall bound (its delay times its attempts), instead of every 15.
Ref two_second_polls(Handle waiter);

}  // namespace skyrig::cli
