/*
 * Writes answers to an http::ResponseWriter: headers first, then the status, then the body, with a
 * failed write returned as the Error. WriteMessage builds its JSON and goes through WriteJSON,
 * dropping that error, and DefaultErrorHandler goes through WriteMessage. NoHTMLEscape stands
 * apart and only rewrites text.
 */
#include <string>

#include "common/json/codec.h"
#include "common/openapi/runtime.h"

namespace zc::openapi {

Error WriteJSON(http::ResponseWriter& w, int status, std::string_view json, bool newline) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  if (!newline) {
    auto n = w.Write(json);
    return n ? Error() : n.error();
  }
  // The line feed joins a copy of the text, so that both go out in one Write.
  std::string body;
  body.reserve(json.size() + 1);
  body.append(json);
  body.push_back('\n');
  auto n = w.Write(body);
  return n ? Error() : n.error();
}

Error WriteBody(http::ResponseWriter& w, int status, std::string_view content_type, int64_t length,
                const Body& body) {
  if (!content_type.empty()) w.Header().Set("Content-Type", content_type);
  if (length != 0) w.Header().Set("Content-Length", std::to_string(length));
  w.WriteHeader(status);
  // A stream takes precedence: data is ignored when both are set.
  if (body.stream) return body.stream(w);
  if (body.data.empty()) return Error();
  auto n = w.Write(body.data);
  return n ? Error() : n.error();
}

Error WriteStatus(http::ResponseWriter& w, int status) {
  w.WriteHeader(status);
  return Error();
}

void WriteMessage(http::ResponseWriter& w, int status, std::string_view text) {
  // {"msg": text}, as the framework's JSON writer puts it (no line feed).
  std::string body;
  zc::json::Writer jw(body);
  jw.BeginObject();
  jw.Key("msg");
  jw.String(text);
  jw.EndObject();
  (void)WriteJSON(w, status, body, false);
}

void DefaultErrorHandler(http::ResponseWriter& w, http::Request&, const Error& err, int status) {
  WriteMessage(w, status, err ? err.Message() : std::string());
}

std::string NoHTMLEscape(std::string json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (c != '\\' || i + 1 >= json.size()) {
      out += c;
      continue;
    }
    // An escape: keep it, unless it is one of the three that the writer adds for HTML.
    std::string_view rest(json.data() + i, json.size() - i);
    if (rest.starts_with("\\u003c")) {
      out += '<';
      // Skips five of the escape's six characters; the loop's ++i skips the last.
      i += 5;
    } else if (rest.starts_with("\\u003e")) {
      out += '>';
      i += 5;
    } else if (rest.starts_with("\\u0026")) {
      out += '&';
      i += 5;
    } else {
      out += c;
      out += json[i + 1];
      ++i;
    }
  }
  return out;
}

}  // namespace zc::openapi
