// HTML mail templates in the template language of the deployment's template files:
//   {{.Field}} {{.A.B}} {{.}}             a value (of the data, or of the range element)
//   {{if .X}} ... {{else if .Y}} ... {{else}} ... {{end}}
//   {{range .List}} ... {{else}} ... {{end}}   (inside: {{.}} is the element)
//   {{with .X}} ... {{else}} ... {{end}}
//   {{/* comment */}}, and "{{- " / " -}}" trim the blanks beside the action.
// Every value written is escaped for where it lands: HTML text and quoted attribute values get
// &, <, >, ", ' and NUL escaped; a value at the start of an href, src, action or formaction
// attribute that is a URL of another scheme than http, https or mailto becomes "#ZgotmplZ", as
// does a value written inside <script> or <style> or an unquoted attribute (no data reaches
// code). A value further on in such a URL is percent-encoded first: in its query or fragment
// every byte but letters, digits and "-._~" (an address's "+" or a name's "&" stays the value's
// own), in its path what a URL cannot hold as it is. A missing field writes nothing; false, 0, "", null and empty lists and maps are false.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace boost::json {
class value;
}

namespace zc::jobrunner::tmpl {

class Template {
 public:
  virtual ~Template() = default;
  // Appends the output for data (an object whose members are named like the template's fields).
  virtual Error Execute(std::string& out, const boost::json::value& data) const = 0;
  virtual const std::string& Name() const = 0;
};

// Parses a template; errors read "template: <name>:<line>: <what>". At most 1 MB of text and
// 64 nested blocks.
Result<std::shared_ptr<const Template>> Parse(std::string name, std::string_view text);

}  // namespace zc::jobrunner::tmpl
