// Turns request bodies of the older APIs' content types into JSON text, so that one declarative
// record form serves every binding. Texts of form values, XML and YAML stay texts; the reader
// takes them leniently (see zc::json::LenientScalarsScope).
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/http/http.h"

namespace zc::model::decoders {

// An object of the names: one value as a text, several as a list of texts.
std::string FormToJSON(const http::Values& values);
// The root element's children as members (repeated names become lists, elements with children
// nested objects, attributes members of their element).
Result<std::string> XMLToJSON(std::string_view body);
Result<std::string> YAMLToJSON(std::string_view body);
Result<std::string> TOMLToJSON(std::string_view body);
Result<std::string> MsgPackToJSON(std::string_view body);

}  // namespace zc::model::decoders
