// Whether a private key file fits the account's key pair, for status and
// after a run, and the plain report of a key pair a failed run could not
// take back.  A key file's content is read once, only compared, and never
// shown.
#pragma once

#include <vector>

#include "command/cli/python.h"

namespace skyrig::cli {

// The content of the regular file at `path` as bytes, or None when there is
// none, it cannot be read, or it is too large to be a key.  A symbolic link
// at the name is followed only when `follow` is true.
Ref read_key_file(Handle path, bool follow = true);

// True or False: whether the private key in `content` is the key of
// `public_key`, an OpenSSH public key line.  None when either is missing or
// the content is no private key this command can read.
Ref key_file_fits(Handle content, Handle public_key);

// Whether `content` holds a private key this command can read.
bool holds_private_key(Handle content);

// A private key in the key file's folder under another name: left under a
// new key file's name by a run that was stopped before the rename, or kept
// as "{key file}.~N~" by a run that found an earlier file at the name.
struct LeftoverKeyFile {
    Ref path;
    Ref fits;  // as key_file_fits()
    bool kept;
};
std::vector<LeftoverKeyFile> leftover_key_files(Handle key_file, Handle public_key);

// The command that puts `from` in place as `to`, each quoted for the shell.
Ref move_command(Handle from, Handle to);

// After a run that succeeded: a warning on standard error when no file at
// the key file's name fits the key pair.
void warn_unless_key_file_fits(Handle skyrig);

// While a run goes, the reports the module makes through sys.unraisablehook
// about a key pair that it could not delete again are held back, to be told
// afterwards as plain lines; any other report goes to the hook in place
// before.
class KeyPairReports {
public:
    KeyPairReports() = default;
    KeyPairReports(const KeyPairReports&) = delete;
    KeyPairReports& operator=(const KeyPairReports&) = delete;
    // Puts the hook that was in place back.
    ~KeyPairReports();

    void hold();
    // One line on standard error for each report held.
    void say() const noexcept;

private:
    Ref previous_;
    Ref held_;
};

}  // namespace skyrig::cli
