/*
 * Derives an OpenSSH public key from the text of a private key file, or from a public key line. A
 * private key goes from PEM armour through base64 to bytes, and the PEM label picks the parser:
 * DER for the two RSA forms, the length-prefixed wire format for OpenSSH's own. Both readers
 * consume a view from the front and return nothing on malformed input, which ends the parse. The
 * RSA paths meet in one blob builder, so the same key gives the same blob whatever its file
 * format. The decoded private bytes are wiped once parsing is over, whether or not it succeeded.
 */
#include "command_line/private_key.h"

#include <cstdint>

#include "command_line/views.h"
#include "module/system.h"

namespace skyrig::keys {

namespace {

constexpr std::string_view kRsaType = "ssh-rsa";
constexpr std::string_view kEd25519Type = "ssh-ed25519";
constexpr std::size_t kEd25519PublicSize = 32;
constexpr std::size_t kEd25519PrivateSize = 64;  // seed, then the public key

// A std::string of `text`, built from its pointer and length: the string_view
// constructor of the older std::string needs a newer C++ runtime
// (GLIBCXX 3.4.26) than the binary wheels may count on.
std::string owned(std::string_view text) {
    return std::string(text.data(), text.size());
}

// --- base64 and PEM ---------------------------------------------------------

int base64_value(char c) {
    // The digit's six-bit value: 'A' is 0, 'a' is 26, '0' is 52. The padding sign has no value and
    // must be handled by the caller.
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// `label` points into the file's text, which must outlive this; `der` owns the decoded bytes, and
// public_key_of_private_key wipes them.
struct Pem {
    std::string_view label;
    std::string der;
};

// The first PEM block of the file: its label and its decoded body.
std::optional<Pem> first_pem_block(std::string_view file) {
    constexpr std::string_view kBegin = "-----BEGIN ";
    constexpr std::string_view kDashes = "-----";
    const std::size_t begin = file.find(kBegin);
    if (begin == std::string_view::npos) return std::nullopt;
    const std::size_t label_start = begin + kBegin.size();
    const std::size_t label_end = file.find(kDashes, label_start);
    if (label_end == std::string_view::npos) return std::nullopt;
    std::string_view label = part(file, label_start, label_end - label_start);
    // The label has to close on its own line; otherwise dashes further down could be taken for its
    // end.
    if (label.find('\n') != std::string_view::npos) return std::nullopt;
    const std::size_t body_start = label_end + kDashes.size();
    // The closing line must repeat the label, so a block cut short or closed by another kind's END
    // line is refused.
    std::string end_line = "-----END ";
    end_line.append(label).append(kDashes);
    const std::size_t body_end = file.find(end_line, body_start);
    if (body_end == std::string_view::npos) return std::nullopt;
    std::optional<std::string> der = base64_decode(part(file, body_start, body_end - body_start));
    // A traditional encrypted key has header lines such as "Proc-Type:" in its body; the colon is
    // no base64 digit, so such a key stops here.
    if (!der || der->empty()) return std::nullopt;
    return Pem{label, std::move(*der)};
}

// --- DER ----------------------------------------------------------------

constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kOctetString = 0x04;
constexpr unsigned char kNull = 0x05;
constexpr unsigned char kObjectId = 0x06;
constexpr unsigned char kSequence = 0x30;

// rsaEncryption, 1.2.840.113549.1.1.1.
constexpr std::string_view kRsaEncryption{"\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01", 9};

// A forward reader of DER elements. It holds a view only, so the bytes must outlive it and the
// contents it hands out.
class Der {
public:
    explicit Der(std::string_view bytes) : rest_(bytes) {}

    bool empty() const { return rest_.empty(); }

    // The contents of the next element if it has `tag`.
    std::optional<std::string_view> next(unsigned char tag) {
        // Every refusal comes before `rest_` is moved, so a failed call leaves the reader where it
        // was.
        if (rest_.size() < 2 || static_cast<unsigned char>(rest_[0]) != tag) return std::nullopt;
        std::size_t length = static_cast<unsigned char>(rest_[1]);
        std::size_t header = 2;
        // With the top bit set, the low seven bits count the length octets that follow. For 30 82
        // 01 0a that is two octets, a length of 266 and a header of 4.
        if (length & 0x80) {
            const std::size_t octets = length & 0x7f;
            // A count of zero is the indefinite length, which DER does not allow. The limit of
            // four keeps the value within 32 bits, and the size test keeps the loop inside the
            // view.
            if (octets == 0 || octets > 4 || rest_.size() < 2 + octets) return std::nullopt;
            length = 0;
            for (std::size_t i = 0; i < octets; ++i) {
                length = (length << 8) | static_cast<unsigned char>(rest_[2 + i]);
            }
            header += octets;
        }
        // The header is known to fit by now, so the subtraction cannot wrap; adding `length` to
        // the header instead might overflow where size_t has 32 bits.
        if (rest_.size() - header < length) return std::nullopt;
        std::string_view contents = part(rest_, header, length);
        rest_.remove_prefix(header + length);
        return contents;
    }

private:
    std::string_view rest_;
};

// --- the OpenSSH wire format --------------------------------------------

class Wire {
public:
    explicit Wire(std::string_view bytes) : rest_(bytes) {}

    std::string_view rest() const { return rest_; }

    std::optional<std::uint32_t> uint32() {
        if (rest_.size() < 4) return std::nullopt;
        std::uint32_t value = 0;
        // Big-endian: 00 00 00 0b gives 11. The cast to unsigned char stops a byte of 0x80 or more
        // from being sign-extended.
        for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(rest_[i]);
        rest_.remove_prefix(4);
        return value;
    }

    std::optional<std::string_view> string() {
        std::optional<std::uint32_t> length = uint32();
        // The four length bytes are consumed even when the string itself is cut short, so after a
        // failure the position is of no further use.
        if (!length || rest_.size() < *length) return std::nullopt;
        std::string_view value = part(rest_, 0, *length);
        rest_.remove_prefix(*length);
        return value;
    }

private:
    std::string_view rest_;
};

// Writes the form that Wire::string reads: "ssh-rsa" becomes 00 00 00 07 and then its seven bytes.
// The length has to fit in 32 bits.
void put_string(std::string& out, std::string_view value) {
    const auto length = static_cast<std::uint32_t>(value.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(length >> shift));
    out.append(value);
}

// A non-negative integer's big-endian magnitude as an mpint: no leading
// zero bytes, then one if the top bit is set.
void put_mpint(std::string& out, std::string_view magnitude) {
    while (!magnitude.empty() && magnitude.front() == '\0') magnitude.remove_prefix(1);
    std::string value;
    // An mpint is signed, so a magnitude starting with c0 is written as 00 c0 to stay positive.
    // 65537 needs no such byte and comes out as 00 00 00 03 01 00 01; zero comes out as an empty
    // string.
    if (!magnitude.empty() && (static_cast<unsigned char>(magnitude.front()) & 0x80)) {
        value.push_back('\0');
    }
    value.append(magnitude);
    put_string(out, value);
}

// A DER INTEGER's contents as a positive magnitude, or nothing if negative.
std::optional<std::string_view> positive(std::optional<std::string_view> integer) {
    // DER integers are two's complement, so a set top bit means negative. A large modulus thus
    // arrives with a leading zero byte, which put_mpint normalises. Taking an optional lets the
    // result of next() be passed straight in.
    if (!integer || integer->empty() || (static_cast<unsigned char>(integer->front()) & 0x80)) {
        return std::nullopt;
    }
    return integer;
}

// The blob puts the exponent before the modulus, the reverse of the private key formats; swapping
// them would make every comparison of blobs fail.
PublicKey rsa_public_key(std::string_view modulus, std::string_view exponent) {
    PublicKey key{owned(kRsaType), {}};
    put_string(key.blob, kRsaType);
    put_mpint(key.blob, exponent);
    put_mpint(key.blob, modulus);
    return key;
}

// --- the three formats ------------------------------------------------------

// The fields of `der` when it is exactly one SEQUENCE.
std::optional<Der> sequence_fields(std::string_view der) {
    Der outer(der);
    std::optional<std::string_view> body = outer.next(kSequence);
    // Bytes after the SEQUENCE are refused too, so a damaged file is not half accepted.
    if (!body || !outer.empty()) return std::nullopt;
    return Der(*body);
}

// RSAPrivateKey: version 0, then n, e, d, p, q, d mod (p-1), d mod (q-1),
// q^-1 mod p, all of them present.
std::optional<PublicKey> from_pkcs1(std::string_view der) {
    std::optional<Der> fields = sequence_fields(der);
    if (!fields) return std::nullopt;
    std::optional<std::string_view> version = fields->next(kInteger);
    // The length is given because "\0" as a plain C string would compare as empty. Version 1, for
    // keys of more than two primes, is refused.
    if (!version || *version != std::string_view("\0", 1)) return std::nullopt;
    std::optional<std::string_view> modulus = positive(fields->next(kInteger));
    std::optional<std::string_view> exponent = positive(fields->next(kInteger));
    if (!modulus || !exponent) return std::nullopt;
    // The private numbers must be present as integers, but their values are neither checked nor
    // used.
    for (int rest = 0; rest < 6; ++rest) {
        if (!fields->next(kInteger)) return std::nullopt;
    }
    if (!fields->empty()) return std::nullopt;
    return rsa_public_key(*modulus, *exponent);
}

// PrivateKeyInfo: version, the algorithm (rsaEncryption only), and the
// RSAPrivateKey in an octet string; attributes may follow.
std::optional<PublicKey> from_pkcs8(std::string_view der) {
    std::optional<Der> fields = sequence_fields(der);
    if (!fields) return std::nullopt;
    std::optional<std::string_view> version = fields->next(kInteger);
    std::optional<std::string_view> algorithm = fields->next(kSequence);
    if (!version || !algorithm) return std::nullopt;
    Der identifier(*algorithm);
    std::optional<std::string_view> oid = identifier.next(kObjectId);
    // Keys of other algorithms share the "PRIVATE KEY" label; this is where they are turned away.
    if (!oid || *oid != kRsaEncryption) return std::nullopt;
    // The algorithm's parameters may be an explicit NULL or left out, but nothing else may stand
    // there.
    if (!identifier.empty() && (!identifier.next(kNull) || !identifier.empty())) {
        return std::nullopt;
    }
    std::optional<std::string_view> key = fields->next(kOctetString);
    if (!key) return std::nullopt;
    // The octet string holds a complete PKCS#1 key, so it gets the same checks as one in its own
    // file.
    return from_pkcs1(*key);
}

// The private half of an OpenSSH key, after the two check numbers.
std::optional<PublicKey> from_openssh_private(Wire& wire) {
    // The reader is taken by reference: on success it is left at the key's comment, where
    // from_openssh goes on.
    std::optional<std::string_view> type = wire.string();
    if (!type) return std::nullopt;
    if (*type == kEd25519Type) {
        std::optional<std::string_view> public_key = wire.string();
        std::optional<std::string_view> private_key = wire.string();
        // The 64 private bytes end in a copy of the public key, and the two copies must agree.
        if (!public_key || !private_key || public_key->size() != kEd25519PublicSize ||
            private_key->size() != kEd25519PrivateSize ||
            part(*private_key, kEd25519PublicSize) != *public_key) {
            return std::nullopt;
        }
        PublicKey key{owned(kEd25519Type), {}};
        put_string(key.blob, kEd25519Type);
        put_string(key.blob, *public_key);
        return key;
    }
    if (*type == kRsaType) {
        // These are mpints that may carry a sign byte; put_mpint strips it and adds it again where
        // needed.
        std::optional<std::string_view> modulus = wire.string();
        std::optional<std::string_view> exponent = wire.string();
        // d, q^-1 mod p, p, q
        for (int rest = 0; rest < 4; ++rest) {
            if (!wire.string()) return std::nullopt;
        }
        if (!modulus || !exponent) return std::nullopt;
        return rsa_public_key(*modulus, *exponent);
    }
    return std::nullopt;
}

// "openssh-key-v1\0", cipher, KDF and its options, one key: its public blob,
// then the private section, which must be unencrypted and agree with it.
std::optional<PublicKey> from_openssh(std::string_view bytes) {
    // The terminating zero byte is part of the magic, hence the explicit length of 15.
    constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
    if (part(bytes, 0, kMagic.size()) != kMagic) return std::nullopt;
    Wire wire(part(bytes, kMagic.size()));
    std::optional<std::string_view> cipher = wire.string();
    std::optional<std::string_view> kdf = wire.string();
    std::optional<std::string_view> kdf_options = wire.string();
    std::optional<std::uint32_t> keys = wire.uint32();
    // The fields are read first and tested together: if one was missing, the whole key is refused
    // whatever the later reads returned. A cipher other than "none" means a passphrase, which
    // cannot be asked for here.
    if (!cipher || !kdf || !kdf_options || !keys || *cipher != "none" || *kdf != "none" ||
        *keys != 1) {
        return std::nullopt;
    }
    std::optional<std::string_view> public_blob = wire.string();
    std::optional<std::string_view> private_section = wire.string();
    if (!public_blob || !private_section || !wire.rest().empty()) return std::nullopt;
    Wire section(*private_section);
    std::optional<std::uint32_t> check = section.uint32();
    std::optional<std::uint32_t> check_again = section.uint32();
    // The writer stores one number twice so that a wrong decryption shows; in an unencrypted
    // section a mismatch means damage.
    if (!check || !check_again || *check != *check_again) return std::nullopt;
    std::optional<PublicKey> key = from_openssh_private(section);
    // The order counts: the key's fields come first, and section.string() then steps over the
    // comment to reach the padding. Comparing the rebuilt blob with the stored one ties the two
    // halves of the file together.
    if (!key || !section.string() || key->blob != *public_blob) return std::nullopt;
    // The padding: 1, 2, 3 and so on, up to the cipher's block size.
    std::string_view padding = section.rest();
    // No padding at all passes. As a byte cannot equal 256, a run of more than 255 bytes is
    // refused.
    for (std::size_t i = 0; i < padding.size(); ++i) {
        if (static_cast<unsigned char>(padding[i]) != i + 1) return std::nullopt;
    }
    return key;
}

}  // namespace

// Gathers four six-bit digits into 24 bits and emits three bytes, so "TWFu" gives "Man"; a shorter
// last group is settled after the loop.
std::optional<std::string> base64_decode(std::string_view text) {
    std::string out;
    // Room for all of it at once: a key's bytes are never left behind in a
    // buffer outgrown.
    out.reserve(text.size() / 4 * 3 + 3);
    // Each refusal goes through here, so a partly decoded key is wiped before the string is let
    // go.
    auto refuse = [&out]() -> std::optional<std::string> {
        secure_wipe(out.data(), out.size());
        return std::nullopt;
    };
    std::uint32_t bits = 0;
    int count = 0;
    int padding = 0;
    for (char c : text) {
        if (is_space(c)) continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        const int value = base64_value(c);
        // A digit after a padding sign is refused, as padding may only close the text.
        if (value < 0 || padding != 0) return refuse();
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        if (++count == 4) {
            out.push_back(static_cast<char>(bits >> 16));
            out.push_back(static_cast<char>(bits >> 8));
            out.push_back(static_cast<char>(bits));
            bits = 0;
            count = 0;
        }
    }
    // One digit left over carries six bits, too few for a byte.
    if (count == 1 || padding > 2) return refuse();
    // Two digits carry 12 bits, of which the low four are filler: "TQ==" gives 1232, and 1232 >> 4
    // is 77, 'M'.
    if (count == 2) out.push_back(static_cast<char>(bits >> 4));
    // Three digits carry 18 bits, two bytes and two bits of filler: "TWE=" gives "Ma".
    if (count == 3) {
        out.push_back(static_cast<char>(bits >> 10));
        out.push_back(static_cast<char>(bits >> 2));
    }
    // Padding may be left out, but if present it must complete the group of four: "TQ" and "TQ=="
    // pass, "TQ=" does not.
    if (padding != 0 && (count + padding) % 4 != 0) return refuse();
    return out;
}

// The result is a view into `blob`, so the caller must keep the blob alive while using it.
std::optional<std::string_view> blob_type(std::string_view blob) {
    return Wire(blob).string();
}

std::optional<PublicKey> public_key_of_private_key(std::string_view file) {
    std::optional<Pem> pem = first_pem_block(file);
    if (!pem) return std::nullopt;
    // Stays empty when no label matches, as with "ENCRYPTED PRIVATE KEY". The parsers' results are
    // collected here rather than returned at once, so that the wipe below runs on every outcome;
    // the key owns its bytes and is not touched by it.
    std::optional<PublicKey> key;
    if (pem->label == "RSA PRIVATE KEY") key = from_pkcs1(pem->der);
    if (pem->label == "PRIVATE KEY") key = from_pkcs8(pem->der);
    if (pem->label == "OPENSSH PRIVATE KEY") key = from_openssh(pem->der);
    // The decoded key goes no further than this.
    secure_wipe(pem->der.data(), pem->der.size());
    return key;
}

std::optional<PublicKey> parse_public_key(std::string_view line) {
    // Both helpers move `line` itself forward, so they must be called in the order of the fields.
    auto skip_space = [&] {
        while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    };
    auto word = [&] {
        std::size_t end = 0;
        while (end < line.size() && !is_space(line[end])) ++end;
        std::string_view value = part(line, 0, end);
        line.remove_prefix(end);
        return value;
    };
    skip_space();
    std::string_view type = word();
    skip_space();
    // Whatever follows the second word, such as a comment, is never looked at.
    std::optional<std::string> blob = base64_decode(word());
    // A line without a second word decodes to an empty blob and passes this test; blob_type then
    // finds no type in it, and the comparison refuses it. The same comparison refuses a line that
    // begins with options, since its first word is not the type.
    if (type.empty() || !blob) return std::nullopt;
    // The blob names its own type, which must be the line's.
    if (blob_type(*blob) != type) return std::nullopt;
    return PublicKey{owned(type), std::move(*blob)};
}

}  // namespace skyrig::keys
