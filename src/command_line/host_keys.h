// Host keys as an instance prints them on its console at first boot, and the
// known-hosts file they are kept in.  Plain C++ over text: the console output
// comes from the network and is trusted for nothing but well-formed keys.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace skyrig::cli {

struct HostKey {
    std::string type;    // "ssh-ed25519" and the like
    std::string base64;  // the key blob, in canonical base64
};

// The keys of the last complete block between "-----BEGIN SSH HOST KEY
// KEYS-----" and "-----END SSH HOST KEY KEYS-----" lines.  Each line may carry
// a prefix before its key type (the console's "ec2: ", a syslog stamp); a line
// counts only as "TYPE BASE64 [COMMENT]" of a type ssh pins, with canonical
// base64 of a blob that names the same type.  Every other line is dropped.
std::vector<HostKey> console_host_keys(std::string_view console);

// Whether `known_hosts` holds a key line that names this host (among the
// comma-separated names of its first field).
bool pins_host(std::string_view known_hosts, std::string_view host);

// `known_hosts` with the lines that name `host` replaced by one line per key;
// every other line (other hosts', comments, @-marker lines) stays as it is.
std::string with_host_keys(std::string_view known_hosts, std::string_view host,
                           const std::vector<HostKey>& keys);

}  // namespace skyrig::cli
