#include "command_line/login_name.h"

#include <cctype>
#include <string>

namespace skyrig::cli {

namespace {

struct System {
    const char* word;  // looked for in lower case, as a word of its own
    const char* user;
};

// In order: the first match wins.  Bitnami comes first, since its images name
// the system they are built on too.
constexpr System kSystems[] = {
    {"bitnami", "bitnami"},
    {"amazon linux", "ec2-user"}, {"amzn", "ec2-user"},   {"al2023", "ec2-user"},
    {"rhel", "ec2-user"},         {"red hat", "ec2-user"}, {"suse", "ec2-user"},
    {"sles", "ec2-user"},         {"oracle linux", "ec2-user"}, {"ol8", "ec2-user"},
    {"ol9", "ec2-user"},          {"almalinux", "ec2-user"}, {"freebsd", "ec2-user"},
    {"ubuntu", "ubuntu"},
    {"debian", "admin"},
    {"fedora", "fedora"},
    {"centos", "centos"},
    {"rocky", "rocky"},
};

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool is_letter(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) != 0;
}

// `word` where no letter stands right before or after it: "rhel-9" and
// "RHEL_9" match, "archelon" does not.
bool has_word(const std::string& text, std::string_view word) {
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        const std::size_t after = at + word.size();
        const bool starts = at == 0 || !is_letter(text[at - 1]);
        const bool ends = after == text.size() || !is_letter(text[after]);
        if (starts && ends) return true;
    }
    return false;
}

}  // namespace

const char* login_name_for(const ImageFacts& image) {
    const std::string facts = lower(image.name) + "\n" + lower(image.description) + "\n" +
                              lower(image.platform_details) + "\n" + lower(image.owner_alias);
    for (const System& system : kSystems) {
        if (has_word(facts, system.word)) return system.user;
    }
    return nullptr;
}

}  // namespace skyrig::cli
