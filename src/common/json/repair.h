// JSON text from outside made readable as Go's encoding/json reads it: what no UTF-8 text may
// hold becomes U+FFFD, rather than failing the whole document. A peer's list in which one name
// holds a stray byte is then read whole, that name with the replacement character in it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zc::json {

// text with each byte that begins no valid UTF-8 sequence (utf8::Decode) made into the encoded
// U+FFFD, and each \u escape within a string of a surrogate that is not one half of a pair of them
// made into the escape \ufffd; none when text holds neither.
std::optional<std::string> RepairedUTF8(std::string_view text);

}  // namespace zc::json
