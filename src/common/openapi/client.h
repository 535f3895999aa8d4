// What the clients generated from an API document stand on (`zc_openapi(... CLIENT)`): the
// generated `Client` of a surface sends through an httpclient::Client, each operation in three
// pieces that callers may use apart:
//
//   auto c = api::Client::New("http://127.0.0.1:8001/api/v1/uploader");    // "/" appended
//   auto req = api::NewGetFileRequest(c->Server, key, &params);            // builds only
//   auto raw = c->GetFile(ctx, key, &params);                              // builds and sends
//   auto parsed = api::ParseGetFileResponse(*raw);                         // reads the answer
//   // or, judging the status as calls between the system's services do:
//   auto got = httpclient::CodegenReqExec<api::GetFileResponse>({
//       .Requester = [&] { return c->GetFile(ctx, key, &params); },
//       .RespParser = api::ParseGetFileResponse, .ExpectedCode = 200});
//
// Operation paths are resolved below the server's path ("/file" under ".../api/v1/uploader/"
// is ".../api/v1/uploader/file"); path values are escaped as one segment each; query values are
// form-encoded (a list exploded as repeated keys, or one comma-separated value where the
// document sets explode: false); no status is judged by the client: the parse function keeps
// the raw body and decodes a JSON answer of a status the document types.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/httpclient/client.h"
#include "common/json/record.h"
#include "common/time/time.h"

namespace zc::openapi {

// Changes a request before it is sent, or fails it (nothing is sent then).
using RequestEditorFn = std::function<Error(const zc::Context& ctx, httpclient::Request& req)>;

// What every generated client holds.
struct ClientBase {
  std::string Server;                               // the base URL, ending in "/"
  std::shared_ptr<const httpclient::Client> Doer;   // the sender
  std::vector<RequestEditorFn> RequestEditors;      // run before each request, in order
};

// An option of a client under construction; a failing option ends construction.
using ClientOption = std::function<Error(ClientBase& c)>;
// The sender of every request (default: a client with default settings).
ClientOption WithHTTPClient(std::shared_ptr<const httpclient::Client> client);
// One more editor run before every request.
ClientOption WithRequestEditorFn(RequestEditorFn fn);
// The editor of a request whose answer is read up to max bytes: a longer one fails the call
// unread, so a peer that answers on and on holds no more of this process.
RequestEditorFn MaxAnswerBytes(size_t max);

// Applies the options in order, appends "/" to the server text when missing and gives a default
// sender when none was set.
Error InitClient(ClientBase& c, std::string server, const std::vector<ClientOption>& options);

// ---- building requests ----

// The text of a parameter value: decimal integers, "true"/"false", the shortest decimal that
// reads back as the same floating-point number, RFC 3339 times (fraction only when present).
std::string ParamText(const std::string& v);
std::string ParamText(int64_t v);
std::string ParamText(int32_t v);
std::string ParamText(double v);
std::string ParamText(float v);
std::string ParamText(bool v);
std::string ParamText(const zc::Time& v);

template <class T>
std::string ParamText(const std::vector<T>& v) {  // the "simple" style of a list: "a,b,c"
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    out += ParamText(v[i]);
  }
  return out;
}

// A query under construction, form style; values are escaped when the query is finished.
class Query {
 public:
  template <class T>
  void Add(std::string_view name, const T& v) {
    pairs_.emplace_back(std::string(name), ParamText(v));
  }
  template <class T>
  void Add(std::string_view name, const std::optional<T>& v) {
    if (v) Add(name, *v);
  }
  // A list: repeated keys when exploded, else one comma-separated value.
  template <class T>
  void AddList(std::string_view name, const std::vector<T>& v, bool explode) {
    if (!explode) {
      pairs_.emplace_back(std::string(name), ParamText(v));
      return;
    }
    for (const auto& x : v) pairs_.emplace_back(std::string(name), ParamText(x));
  }
  template <class T>
  void AddList(std::string_view name, const std::optional<std::vector<T>>& v, bool explode) {
    if (v) AddList(name, *v, explode);
  }
  // "a=1&b=x+y", empty when nothing was added.
  std::string Encode() const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// The request for an operation: the server text parsed as a URL (its failure returned), the
// operation's path (path values already escaped) resolved below the server's path, the query. A
// path value "." or ".." fails with "path value \"..\" names no resource of its own": sent, it
// would name the path's own directory or its parent.
Result<httpclient::Request> NewRequest(std::string_view server, std::string_view method, std::string_view op_path,
                                       const Query& query);

// One path segment of a value.
template <class T>
std::string PathSegment(const T& v) {
  return http::PathEscape(ParamText(v));
}

// Sets a header from a value (an absent optional sets nothing).
template <class T>
void SetHeader(httpclient::Request& req, std::string_view name, const T& v) {
  req.header.Set(std::string(name), ParamText(v));
}
template <class T>
void SetHeader(httpclient::Request& req, std::string_view name, const std::optional<T>& v) {
  if (v) SetHeader(req, name, *v);
}

// A form body ("a=1&b=x+y") of a record's JSON object: texts, numbers and flags as their text, a
// list as repeated keys, a nested object as its JSON text; null members are left out.
std::string FormText(std::string_view json_object);

// Puts a body and its content type on a request.
void SetBody(httpclient::Request& req, std::string_view content_type, std::string body);

// Attaches the caller's context, runs the client's editors and then the call's, and sends; the
// first failing editor ends the call and nothing is sent. The answer comes back whatever its
// status.
Result<httpclient::Response> Send(const ClientBase& c, const zc::Context& ctx, httpclient::Request req,
                                  const std::vector<RequestEditorFn>& editors);

// ---- reading answers ----

// Whether an answer's Content-Type names JSON (contains "json").
bool IsJSONAnswer(const httpclient::Response& resp);

// Decodes an answer body into a typed field; an empty body reads as "{}".
template <class T>
Error DecodeAnswer(const std::string& body, std::optional<T>& out) {
  T v{};
  if (auto err = json::UnmarshalInto(body.empty() ? std::string_view("{}") : std::string_view(body), v); err) {
    return err;
  }
  out = std::move(v);
  return Error();
}

}  // namespace zc::openapi
