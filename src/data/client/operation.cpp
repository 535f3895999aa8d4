#include "data/client/operation.h"

#include <algorithm>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "data/client/reply.h"

namespace zc::data::client {

openapi::RequestEditorFn ReplyBound(size_t max) {
  return [max](const Context&, httpclient::Request& r) {
    r.max_body_bytes = max;
    return Error();
  };
}

std::string StatusName(int status) {
  switch (status) {
    case 400: return "BadRequest";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "NotFound";
    case 500: return "InternalServerError";
    default: return fmt::format("Status{}", status);
  }
}

namespace {

bool Empty(const boost::json::value& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.as_string().empty();
  if (v.is_int64()) return v.as_int64() == 0;
  if (v.is_uint64()) return v.as_uint64() == 0;
  if (v.is_double()) return v.as_double() == 0;
  if (v.is_bool()) return !v.as_bool();
  if (v.is_array()) return v.as_array().empty();
  return false;
}

}  // namespace

Error OperationError(const Operation& op, std::initializer_list<DeclaredStatus> declared, int status,
                     std::string_view body) {
  auto d = std::find_if(declared.begin(), declared.end(), [&](const DeclaredStatus& s) { return s.status == status; });
  if (d == declared.end()) {
    return NewError(fmt::format("[{} {}] {} (status {}): {{}}", op.method, op.path, op.id, status));
  }
  std::string text = fmt::format("[{} {}][{}] {}{}", op.method, op.path, status,
                                 op.text_id.empty() ? op.id : op.text_id, StatusName(status));
  if (!d->payload) return NewError(text);
  auto parsed = ParseReply(body);
  if (!parsed) return parsed.error();
  if (op.error_members[0] == "*") return NewError(text + " " + boost::json::serialize(*parsed));
  // The error record as decoded: the members it names, each left out when empty; an answer that
  // is no object decodes into an empty record.
  boost::json::object record;
  if (parsed->is_object()) {
    for (auto name : op.error_members) {
      if (name.empty()) break;
      const auto* v = ReplyMember(parsed->as_object(), name);
      if (v && !Empty(*v)) record[name] = *v;
    }
  }
  return NewError(text + " " + boost::json::serialize(record));
}

}  // namespace zc::data::client
