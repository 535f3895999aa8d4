// The errors of one operation of a neighbour's API, as zarnexdata's clients name them: an answer
// of a status the operation declares is named by the operation and the status
// ("[GET /zc/v1/lprLists][400] getLPRListsByUserIdBadRequest {"key":"..."}", the error body
// decoded into the neighbour's error record and written back as compact JSON, or nothing after
// the name when the status has no body); any other status is the operation's generic error
// ("[GET /zc/v1/lprLists] getLPRListsByUserId (status 404): {}").
#pragma once

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/httpclient/client.h"
#include "common/openapi/client.h"
#include "common/strings.h"

namespace zc::data::client {

// The most bytes of one answer a client of a neighbour reads, error answers included: a longer
// one ends the exchange with "response body over <n> bytes" before it fills the memory.
inline constexpr size_t kMaxReplyBytes = 32u << 20;

// The request editor that holds each answer of a generated client to max bytes (0: no bound).
openapi::RequestEditorFn ReplyBound(size_t max);

// One error status an operation declares.
struct DeclaredStatus {
  int status = 0;
  // Whether its answer carries the error record; one without is not read.
  bool payload = true;
};

struct Operation {
  std::string_view method;  // "GET"
  std::string_view path;    // the path pattern: "/zc/v1/domains/{domainId}/fields"
  std::string_view id;      // the operation id: "getDomainFields"
  // The members of the error record, written in this order when not empty (empty names end the
  // list); "*" alone: the answer's JSON value as it came, whatever it is.
  std::array<std::string_view, 4> error_members = {"description", "key"};
  // The name the texts of the declared statuses give the operation, when it is not the id.
  std::string_view text_id = {};
};

// "BadRequest", "Unauthorized", "Forbidden", "NotFound", "InternalServerError", or "Status<n>".
std::string StatusName(int status);

// The error of an answer whose status is not the operation's success: as above. A declared
// status with a body that is not JSON fails with the decoder's error; an empty body is an empty
// record.
Error OperationError(const Operation& op, std::initializer_list<DeclaredStatus> declared, int status,
                     std::string_view body);

// One exchange through a generated operation: send, then the answer of 200 read by the generated
// parse function (an empty body or a bare null is no answer and no error; the body is read as
// JSON), any other status the operation's error.
template <class Resp, class Send>
Result<Resp> Exchange(Send send, Result<Resp> (*parse)(const httpclient::Response&), const Operation& op,
                      std::initializer_list<DeclaredStatus> declared) {
  auto raw = send();
  if (!raw) return Fail(raw.error());
  if (raw->status_code != 200) return Fail(OperationError(op, declared, raw->status_code, raw->body));
  if (const auto body = TrimSpace(raw->body); body.empty() || body == "null") {
    Resp empty;
    empty.HTTPResponse = *raw;
    return empty;
  }
  // Every operation of these neighbours answers JSON: the body is read as JSON whatever type
  // the answer names (a peer that names none, or text, loses nothing).
  if (raw->header.Get("Content-Type").find("json") == std::string_view::npos) {
    raw->header.Set("Content-Type", "application/json");
  }
  auto parsed = parse(*raw);
  if (!parsed) return Fail(parsed.error());
  return std::move(*parsed);
}

}  // namespace zc::data::client
