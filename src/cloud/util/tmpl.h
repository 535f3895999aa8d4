// Text templates with placeholders, as the push payload templates use them.
#pragma once

#include <string>
#include <string_view>

#include "cloud/util/collections.h"
#include "common/error.h"

namespace zc::util {

// Executes text as the template "strTemplate" with data: every placeholder {{.key}} (blanks
// allowed inside the braces) becomes the value's default text form (FormatValue), or "<no value>"
// when data lacks the key. A nested key {{.a.b}} looks into a map value. Comments {{/* ... */}}
// are dropped. Any other action, or an action left open, is a parse error such as
// `template: strTemplate:1: unclosed action`.
zc::Result<std::string> ExecuteTemplate(std::string_view text, const AnyMap& data);

}  // namespace zc::util
