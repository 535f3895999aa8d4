// UTF-8 as this system reads outside text: shortest forms only, no surrogates, nothing above
// U+10FFFF. The request checks, the back end's text helpers and the frames' form reading share it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zc::utf8 {

// The length of the valid sequence that begins at s[i], its code point in cp; 0 when none begins
// there (cp is then unspecified).
size_t Decode(std::string_view s, size_t i, char32_t& cp);

// Appends the UTF-8 form of the code point cp (at most U+10FFFF, no surrogate) to out.
void Append(std::string& out, char32_t cp);

// Whether the whole of s is valid UTF-8.
bool Valid(std::string_view s);

// The characters of s as the store's varchar columns and the validators count them: the bytes
// that begin one (every byte but a continuation byte).
size_t Characters(std::string_view s);

// The first n characters of s, counted as Characters counts them (s itself when it has no more).
std::string_view Prefix(std::string_view s, size_t n);

// s without the white space at its ends: the ASCII blanks (space, tab, line feed, vertical tab,
// form feed, carriage return) and Unicode's others (U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000). Bytes that are no UTF-8 are no blanks.
std::string_view TrimSpace(std::string_view s);

}  // namespace zc::utf8
