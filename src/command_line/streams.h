// sys.stdout and sys.stderr while the command runs: see streams.cpp.
#pragma once

#include "module/operations.h"

namespace skyrig::cli {

// Puts the wrappers in place on construction; on destruction flushes them and
// puts the streams that were there back, leaving any pending error as it was.
class StandardStreams {
public:
    StandardStreams();
    ~StandardStreams();
    StandardStreams(const StandardStreams&) = delete;
    StandardStreams& operator=(const StandardStreams&) = delete;

    // The wrapper in sys.stdout; its attribute `at_line_start` tells whether
    // the last text written ended a line.
    Handle output() const noexcept;
    // The wrapper in sys.stderr.  Its `passing(text)` sees every text written
    // there first, the one place to change what reaches standard error.
    Handle errors() const noexcept;

private:
    Ref originals_[2];
    Ref wrappers_[2];
};

}  // namespace skyrig::cli
