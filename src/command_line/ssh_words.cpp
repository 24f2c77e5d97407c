/*
 * Turns a Login into ssh's argument list or into an equivalent config block, and quotes words for
 * a POSIX shell. Both ssh forms share the host key policy and the path quoting, so a setting
 * changed in one needs the same change in the other. Paths must pass the name check first, because
 * quoting does not stop ssh's expansions.
 */
#include "command_line/ssh_words.h"

namespace skyrig::cli {

namespace {

// With "accept-new" ssh records an unknown host's key but refuses a changed one; "yes" refuses
// both.
const char* checking(const Login& login) {
    return login.accept_new ? "accept-new" : "yes";
}

// The characters shlex.quote leaves unquoted (ASCII only).
bool is_shell_safe(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

}  // namespace

bool ssh_can_name(std::string_view path) {
    for (char c : path) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and fail as control
        // characters without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '%') return false;
    }
    return path.find("${") == std::string_view::npos;
}

std::string ssh_quoted_path(std::string_view path) {
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::vector<std::string> ssh_arguments(const Login& login, const std::vector<std::string>& options,
                                       const std::vector<std::string>& command) {
    // Host keys are filed under the instance id, so a new address still finds them.
    std::vector<std::string> words = {
        "ssh",
        "-i",
        login.key_file,
        "-o",
        "IdentitiesOnly=yes",
        "-o",
        "HostKeyAlias=" + login.instance_id,
        "-o",
        "UserKnownHostsFile=" + ssh_quoted_path(login.known_hosts),
        "-o",
        "HashKnownHosts=no",
        "-o",
        std::string("StrictHostKeyChecking=") + checking(login),
    };
    // ssh keeps the first value it gets for these settings, so a repeat here does not override one
    // above.
    for (const std::string& option : options) {
        words.emplace_back("-o");
        words.push_back(option);
    }
    words.emplace_back("--");
    words.push_back(login.user + "@" + login.address);
    words.insert(words.end(), command.begin(), command.end());
    return words;
}

std::string ssh_config_block(const Login& login, std::string_view alias) {
    std::string out;
    out.append("Host ").append(alias).append("\n");
    out.append("  HostName ").append(login.address).append("\n");
    out.append("  User ").append(login.user).append("\n");
    // Quoted here but bare after -i, where the argument is already one whole word.
    out.append("  IdentityFile ").append(ssh_quoted_path(login.key_file)).append("\n");
    out.append("  IdentitiesOnly yes\n");
    out.append("  HostKeyAlias ").append(login.instance_id).append("\n");
    out.append("  UserKnownHostsFile ").append(ssh_quoted_path(login.known_hosts)).append("\n");
    out.append("  HashKnownHosts no\n");
    out.append("  StrictHostKeyChecking ").append(checking(login)).append("\n");
    return out;
}

std::string shell_quote(std::string_view word) {
    if (word.empty()) return "''";
    bool safe = true;
    for (char c : word) safe = safe && is_shell_safe(c);
    if (safe) return std::string(word);
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') {
            // Closes the quotes, adds a double-quoted ' and reopens them: it's becomes 'it'"'"'s'.
            out += "'\"'\"'";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

std::string shell_join(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& word : words) {
        // An empty first word still leaves '' in out, so its separator is not lost.
        if (!out.empty()) out += ' ';
        out += shell_quote(word);
    }
    return out;
}

}  // namespace skyrig::cli
