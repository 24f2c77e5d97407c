// Whether the key file holds the private key of the account's key pair.
#pragma once

#include <optional>

#include "module/ref.h"

namespace skyrig::cli {

// true or false when the comparison can be made; nothing when it cannot (no
// key pair, a file this command cannot read as a key).  `client` is the EC2
// client of the settings in force.
std::optional<bool> key_file_fits(Handle client, Handle key_name, Handle key_file);

}  // namespace skyrig::cli
