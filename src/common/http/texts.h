// The texts of a request that the store cannot hold: a NUL byte, or bytes that are not UTF-8.
#pragma once

#include "common/error.h"
#include "common/http/http.h"

namespace zc::http {

// The first text of the request that holds a NUL byte or is not valid UTF-8, named: the decoded
// path, a query parameter's name or value, and in a JSON body the whole body (JSON text is UTF-8)
// and each string that decodes to a NUL ("\u0000"), named by the member it belongs to. nil when
// every text is fine. Other bodies are their handlers' to read.
Error FindBadText(const Request& r);
// The same for a JSON text of any origin (a body of another media type, turned into JSON to be
// bound): "body is not valid UTF-8", or "<member> holds a NUL character"; nil when it is fine.
Error FindBadTextInJSON(std::string_view json);

// The first number of a JSON body that a stored JSON document cannot hold as written: PostgreSQL
// keeps a document's numbers in its numeric type, at most 131072 digits before the point and
// 16383 after it, counted as written with the exponent ("0e-20000" has 20000 after it). Named
// by its member as FindBadText names a NUL: "<member> holds a number with more than 16383 digits
// after the point" (or "131072 digits before the point", "an exponent of more than 1073741822",
// which no number may have, zero included); nil when every number fits, and for a
// body that is not JSON. The scan follows strings and numbers only: the text's syntax is the
// decoder's business.
Error FindNumberBeyondTheStore(const Request& r);

// One text: nil, or "<what> holds a NUL byte" or "<what> is not valid UTF-8".
Error CheckText(std::string_view what, std::string_view value);

// Whether a text may stand as a header field's value as it is: no control character but the tab
// (a line break would end the field and start another one of the sender's making).
bool HeaderValueSafe(std::string_view value);

// One text that goes into a header field as it is: CheckText's, or "<what> holds a control
// character".
Error CheckHeaderText(std::string_view what, std::string_view value);

}  // namespace zc::http
