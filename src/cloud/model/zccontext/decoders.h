// Turns request bodies of the older APIs' content types into JSON text, so that one declarative
// record form serves every binding. Texts of form values, XML and YAML stay texts; the reader
// takes them leniently (see zc::json::LenientScalarsScope).
//
// Every decoder keeps to the same limits, whatever the client sends: nesting no deeper than the
// JSON reader's own limit (zc::json::kMaxDepth), and a decoded value of at most kMaxDecodedBytes
// (counted as the memory its values, keys and texts take). A YAML alias may stand for at most
// kMaxYAMLAliasNodes values in all, and an alias inside the node it refers to is refused.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/http/http.h"

namespace zc::model::decoders {

inline constexpr size_t kMaxDecodedBytes = size_t{64} << 20;
inline constexpr size_t kMaxYAMLAliasNodes = 10000;

// "body nested too deeply"
const Error& ErrTooDeep();
// "body too large once decoded"
const Error& ErrTooLarge();

// An object of the names: one value as a text, several as a list of texts.
Result<std::string> FormToJSON(const http::Values& values);
// The root element's children as members (repeated names become lists, elements with children
// nested objects, attributes members of their element).
Result<std::string> XMLToJSON(std::string_view body);
// The first document; scalars as texts, null as null.
Result<std::string> YAMLToJSON(std::string_view body);
Result<std::string> TOMLToJSON(std::string_view body);
Result<std::string> MsgPackToJSON(std::string_view body);

// The deepest nesting a TOML text can give (the root table counts 1), found without parsing it:
// each part of a dotted key or table header, each array and each inline table opens a level.
int TOMLDepth(std::string_view text);

}  // namespace zc::model::decoders
