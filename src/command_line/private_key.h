// The public half of a private key file, in OpenSSH's terms, so that a key
// file can be matched against the public key the service keeps for a key
// pair.  Plain C++ over bytes: nothing here touches the interpreter, and no
// key material ever leaves these functions except as the public key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace skyrig::keys {

// An OpenSSH public key: its type ("ssh-rsa", "ssh-ed25519") and its blob,
// the bytes that the base64 field of an authorized_keys line encodes.
struct PublicKey {
    std::string type;
    std::string blob;

    bool operator==(const PublicKey& other) const {
        return type == other.type && blob == other.blob;
    }
};

// The public key of an unencrypted private key file: RSA in PKCS#1 ("BEGIN
// RSA PRIVATE KEY") or PKCS#8 ("BEGIN PRIVATE KEY"), or an RSA or ed25519
// key in OpenSSH's own format ("BEGIN OPENSSH PRIVATE KEY").  Nothing for
// anything else: another kind of key, an encrypted one, a truncated or
// malformed file.
std::optional<PublicKey> public_key_of_private_key(std::string_view file);

// The bytes of base64 `text`.  Whitespace is skipped; padding may only end
// the text; anything else that is no base64 digit (a PEM header line, say)
// makes it no base64 at all.
std::optional<std::string> base64_decode(std::string_view text);

// The type a key blob names: its first field, a length-prefixed string.
std::optional<std::string_view> blob_type(std::string_view blob);

// The key of an authorized_keys style line, "TYPE BASE64 [COMMENT]".
std::optional<PublicKey> parse_public_key(std::string_view line);

}  // namespace skyrig::keys
