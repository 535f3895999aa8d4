// UTF-8 as this system reads outside text: shortest forms only, no surrogates, nothing above
// U+10FFFF. The request checks, the back end's text helpers and the frames' form reading share it.
#pragma once

#include <cstddef>
#include <string_view>

namespace zc::utf8 {

// The length of the valid sequence that begins at s[i], its code point in cp; 0 when none begins
// there (cp is then unspecified).
size_t Decode(std::string_view s, size_t i, char32_t& cp);

// Whether the whole of s is valid UTF-8.
bool Valid(std::string_view s);

}  // namespace zc::utf8
