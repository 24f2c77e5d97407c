// Whether a private key file fits the account's key pair, for status, ssh and
// after a run, and the plain report of a key pair a failed run could not take
// back.  A key file's content is read once, only its public half leaves the
// reading, and nothing of it is ever shown.
#pragma once

#include <optional>
#include <vector>

#include "command_line/private_key.h"
#include "module/operations.h"

namespace skyrig::cli {

// The public half of the private key in the regular file at `path`; nothing
// when there is no such file, it cannot be read, it is too large to be a key,
// or it holds no private key this command can read.  A symbolic link at the
// name is followed only when `follow` is true.
std::optional<keys::PublicKey> key_file_public_key(Handle path, bool follow = true);

// The account's public key of a key pair description (an OpenSSH public key
// line), or None when the description is None or carries none.
Ref account_public_key(Handle key_pair);

// Whether the file's public half is the account's `public_key` (a str, or
// None); nothing when either is missing or cannot be read.
std::optional<bool> key_fits(const std::optional<keys::PublicKey>& file_key, Handle public_key);

// Whether the key file at `key_file` fits the key pair `key_name` of the
// client's account; nothing when there is no such key pair or the file cannot
// be read as a key.
std::optional<bool> key_file_fits(Handle client, Handle key_name, Handle key_file);

// A private key in the key file's folder under another name: left under a
// new key file's name by a run that was stopped before the rename, or kept
// as "{key file}.~N~" by a run that found an earlier file at the name.
struct LeftoverKeyFile {
    Ref path;
    std::optional<bool> fits;  // as key_fits()
    bool kept;
};
std::vector<LeftoverKeyFile> leftover_key_files(Handle key_file, Handle public_key);

// The command that puts `from` in place as `to`, each quoted for the shell.
Ref move_command(Handle from, Handle to);

// After a run that succeeded: a warning on standard error when no file at
// the key file's name fits the key pair.
void warn_unless_key_file_fits(Handle skyrig);

// While a run goes, the reports the module makes through sys.unraisablehook
// about a key pair of `key_name` that it could not delete again are held
// back, to be told afterwards as plain lines; any other report goes to the
// hook in place before.
class KeyPairReports {
public:
    KeyPairReports() = default;
    KeyPairReports(const KeyPairReports&) = delete;
    KeyPairReports& operator=(const KeyPairReports&) = delete;
    // Puts the hook that was in place back.
    ~KeyPairReports();

    void hold(Handle key_name);
    // Whether a report is held.
    bool any() const;
    // One line on standard error for each report held.
    void say() const noexcept;

private:
    Ref previous_;
    Ref hook_state_;
};

}  // namespace skyrig::cli
