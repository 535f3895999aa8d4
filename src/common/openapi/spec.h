// The API document kept in the program: the standard Base64 text (with padding) of the
// gzip-compressed JSON of the document, held as pieces that are joined without separator. The
// generator writes the pieces; the program decodes them once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zc::openapi {

// Joins the pieces, decodes the Base64 text ("error base64 decoding spec: %s") and decompresses
// it ("error decompressing spec: %s").
Result<std::string> DecodeSpec(const std::vector<std::string_view>& pieces);

// The document parsed and written again as compact JSON (a check that it is whole); the parser's
// error otherwise.
Result<std::string> CompactJSON(std::string_view json);

}  // namespace zc::openapi
