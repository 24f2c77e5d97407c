#include "command_line/key_fit.h"

namespace skyrig::cli {

// The comparison of the file's public half with the account's is not built
// yet: until it is, every file counts as one that cannot be compared, and the
// owner and mode checks are all that stand.
std::optional<bool> key_file_fits(Handle, Handle, Handle) {
    return std::nullopt;
}

}  // namespace skyrig::cli
