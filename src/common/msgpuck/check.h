#pragma once

namespace zc::msgpuck {

// True when [*data, end) starts with one whole MessagePack value (nested arrays and maps with
// all their elements), leaving *data just past it; false for truncated or malformed data, and
// for an array or map that claims more elements than bytes remain. Unlike msgpuck's mp_check,
// whose int element count a hostile 32-bit count wraps (it then passes five bytes that claim
// four billion elements), every count here is held to the input's length.
bool CheckValue(const char** data, const char* end);

}  // namespace zc::msgpuck
