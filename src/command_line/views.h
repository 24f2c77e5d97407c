// Parts of a std::string_view.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace skyrig {

// text.substr(start, count), except that a start past the end gives the
// empty view at the end rather than throwing: that throw goes through a
// function (__throw_out_of_range_fmt) that the older C++ runtimes the binary
// wheels run on do not have.
inline std::string_view part(std::string_view text, std::size_t start,
                             std::size_t count = std::string_view::npos) noexcept {
    start = std::min(start, text.size());
    return {text.data() + start, std::min(count, text.size() - start)};
}

}  // namespace skyrig
