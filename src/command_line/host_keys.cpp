#include "command_line/host_keys.h"

#include <array>
#include <cstdint>
#include <optional>

#include "command_line/private_key.h"
#include "command_line/views.h"

namespace skyrig::cli {

namespace {

constexpr std::string_view kBegin = "-----BEGIN SSH HOST KEY KEYS-----";
constexpr std::string_view kEnd = "-----END SSH HOST KEY KEYS-----";

// The key types ssh checks a pinned host key of.
constexpr std::array<std::string_view, 5> kTypes = {
    "ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", "ssh-rsa",
};

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encode(const std::string& bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0U);
        }
        for (std::size_t k = 0; k < 4; ++k) {
            out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 63U] : '=';
        }
    }
    return out;
}

// The bytes of `text` when it is base64 as ssh-keygen writes it: padded to a
// multiple of four, nothing outside the alphabet.  Canonical means the text
// is the one encoding of its bytes, which re-encoding them proves.
std::optional<std::string> decode_canonical(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::optional<std::string> bytes = keys::base64_decode(text);
    if (!bytes || encode(*bytes) != text) return std::nullopt;
    return bytes;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The words of a line split at blanks.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> found;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        if (i > start) found.push_back(part(line, start, i - start));
    }
    return found;
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Where the line's key type starts (the first listed type that stands as a
// word of its own, whatever comes before it), or npos.
std::size_t type_start(std::string_view line) {
    std::size_t first = std::string_view::npos;
    for (std::string_view type : kTypes) {
        for (std::size_t at = line.find(type); at != std::string_view::npos && at < first;
             at = line.find(type, at + 1)) {
            const std::size_t after = at + type.size();
            if ((at == 0 || !is_name_char(line[at - 1])) && after < line.size() &&
                is_blank(line[after])) {
                first = at;
                break;
            }
        }
    }
    return first;
}

// A console line as a pinned key, or nothing.
std::optional<HostKey> key_of(std::string_view line) {
    const std::size_t start = type_start(line);
    if (start == std::string_view::npos) return std::nullopt;
    const std::vector<std::string_view> all = words(part(line, start));
    if (all.size() < 2) return std::nullopt;
    const std::optional<std::string> blob = decode_canonical(all[1]);
    if (!blob || keys::blob_type(*blob) != all[0]) return std::nullopt;
    return HostKey{std::string(all[0]), std::string(all[1])};
}

template <typename Visit>
void each_line(std::string_view text, Visit visit) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = part(text, start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        visit(line, part(text, start, end < text.size() ? end + 1 - start : end - start));
        start = end + 1;
    }
}

// Whether the line names this host among its comma-separated host names.  A
// line with a marker such as @revoked is never replaced: it is the user's.
bool is_line_of(std::string_view line, std::string_view host) {
    const std::vector<std::string_view> all = words(line);
    if (all.empty()) return false;
    std::string_view names = all[0];
    while (!names.empty()) {
        const std::size_t comma = names.find(',');
        if (part(names, 0, comma) == host) return true;
        if (comma == std::string_view::npos) break;
        names.remove_prefix(comma + 1);
    }
    return false;
}

bool is_key_line_of(std::string_view line, std::string_view host) {
    return is_line_of(line, host) && words(line).size() >= 3;
}

}  // namespace

std::vector<HostKey> console_host_keys(std::string_view console) {
    std::vector<HostKey> last;
    std::vector<HostKey> block;
    bool inside = false;
    each_line(console, [&](std::string_view line, std::string_view) {
        if (line.find(kBegin) != std::string_view::npos) {
            inside = true;
            block.clear();
        } else if (inside && line.find(kEnd) != std::string_view::npos) {
            inside = false;
            last = std::move(block);
            block.clear();
        } else if (inside) {
            if (std::optional<HostKey> key = key_of(line)) block.push_back(std::move(*key));
        }
    });
    return last;
}

bool pins_host(std::string_view known_hosts, std::string_view host) {
    bool found = false;
    each_line(known_hosts, [&](std::string_view line, std::string_view) {
        found = found || is_key_line_of(line, host);
    });
    return found;
}

std::string with_host_keys(std::string_view known_hosts, std::string_view host,
                           const std::vector<HostKey>& keys) {
    std::string out;
    each_line(known_hosts, [&](std::string_view line, std::string_view raw) {
        if (is_line_of(line, host)) return;
        out += raw;
        if (raw.empty() || raw.back() != '\n') out += '\n';
    });
    for (const HostKey& key : keys) {
        out.append(host).append(" ").append(key.type).append(" ").append(key.base64).append("\n");
    }
    return out;
}

}  // namespace skyrig::cli
