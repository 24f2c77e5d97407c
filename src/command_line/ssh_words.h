// The ssh command line and the ~/.ssh/config block that log in to an
// instance, as plain words: no shell ever reads them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skyrig::cli {

struct Login {
    std::string key_file;     // absolute
    std::string known_hosts;  // absolute
    std::string instance_id;
    std::string user;
    std::string address;
    bool accept_new = false;
};

// Whether ssh can be given the path exactly.  It expands "%" tokens and
// "${NAME}" in a key or known-hosts path, and an -i path it also looks at
// before that expansion, so no escape serves both; a config line ends at a
// line break.
bool ssh_can_name(std::string_view path);

// `path` as one value of an option or config line: in double quotes, since
// ssh splits those at blanks, with ssh's escapes for a quote or a backslash.
std::string ssh_quoted_path(std::string_view path);

// ssh -i KEY -o IdentitiesOnly=yes ... [-o OPTION]... -- USER@ADDRESS [COMMAND...]
// The paths must be ones ssh_can_name.
std::vector<std::string> ssh_arguments(const Login& login, const std::vector<std::string>& options,
                                       const std::vector<std::string>& command);

// The `Host ALIAS` block for ~/.ssh/config, each line ending in a newline.
std::string ssh_config_block(const Login& login, std::string_view alias);

// One word as a POSIX shell reads it back: Python's shlex.quote.
std::string shell_quote(std::string_view word);
// The words joined for a shell: Python's shlex.join.
std::string shell_join(const std::vector<std::string>& words);

}  // namespace skyrig::cli
