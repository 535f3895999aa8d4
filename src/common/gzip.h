// Gzip data held in memory: the documents and packs compiled into the programs, and asset files.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace zc {

// The bytes a gzip stream holds. A stream that is cut short fails with "gzip: unexpected EOF",
// one that is not gzip with "gzip: " and zlib's words.
Result<std::string> Gunzip(std::string_view in);

}  // namespace zc
