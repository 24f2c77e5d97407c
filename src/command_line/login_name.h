// The login name an image's cloud user has, told by what the image says of
// itself.
#pragma once

#include <string_view>

namespace skyrig::cli {

// What describe_images says of an image; empty for a field it leaves out.
struct ImageFacts {
    std::string_view name;
    std::string_view description;
    std::string_view platform_details;
    std::string_view owner_alias;
};

// The login name for the image, or nullptr when no known system matches.
const char* login_name_for(const ImageFacts& image);

// What an unknown image gets.
inline constexpr const char* kDefaultLoginName = "ec2-user";

}  // namespace skyrig::cli
