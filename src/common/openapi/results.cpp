/*
 * Backs the typed client operations in two halves. One checks text formats and builds validation
 * failures, which are nested under a member's name by PrefixFailure and searched by FirstFailure.
 * The other turns a ClientOperation and a ClientRequest into a sent request through Submit, then
 * helps read the answer: DecoderFor picks a decoder from its Content-Type, and APIError renders a
 * status that was not declared.
 */
#include "common/openapi/results.h"

#include <cctype>

#include <fmt/format.h>

#include "common/http/mediatype.h"
#include "common/strconv/strconv.h"

namespace zc::openapi {

namespace {

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool Hex(std::string_view s) {
  for (char c : s) {
    if (!IsHex(c)) return false;
  }
  return true;
}

bool Dashed(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Dashes must stand at exactly these four places, which leaves groups of 8, 4, 4, 4 and 12
    // digits.
    if (dash ? s[i] != '-' : !IsHex(s[i])) return false;
  }
  return true;
}

class DefaultRegistry final : public Formats {};

}  // namespace

// The length picks the form: 32 is bare digits, 45 is the 9 characters of "urn:uuid:" plus 36, and
// 38 is 36 within braces. Any other length goes to Dashed, which refuses all but 36.
bool IsUUID(std::string_view s) {
  if (s.size() == 32) return Hex(s);
  if (s.size() == 45) {
    constexpr std::string_view urn = "urn:uuid:";
    for (size_t i = 0; i < urn.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(s[i])) != urn[i]) return false;
    }
    return Dashed(s.substr(urn.size()));
  }
  if (s.size() == 38) return s.front() == '{' && s.back() == '}' && Dashed(s.substr(1, 36));
  return Dashed(s);
}

bool Formats::Validates(std::string_view format, std::string_view text) const {
  if (format == "uuid") return IsUUID(text);
  return true;
}

std::shared_ptr<const Formats> DefaultFormats() {
  // Built once, on the first call, and shared by all callers; C++ makes this initialisation
  // thread-safe.
  static const std::shared_ptr<const Formats> registry = std::make_shared<const DefaultRegistry>();
  return registry;
}

// ---- validation failures ----

Error ValidationError::Prefixed(std::string_view prefix) const {
  const std::string p = std::string(prefix) + ".";
  // The text can take the same prefix because RequiredError and InvalidTypeError begin it with the
  // name: under "owner", "id in body is required" becomes "owner.id in body is required".
  return Error(std::make_shared<ValidationError>(code_, p + name_, in_, p + message_));
}

std::string CompositeError::Message() const {
  if (errors_.empty()) return message_;
  std::string out = message_ + ":";
  for (const auto& e : errors_) out += "\n" + e.Message();
  return out;
}

Error CompositeError::Prefixed(std::string_view prefix) const {
  std::vector<Error> out;
  out.reserve(errors_.size());
  // Goes back through PrefixFailure, so composites inside this one are prefixed at every depth.
  for (const auto& e : errors_) out.push_back(PrefixFailure(e, prefix));
  return Error(std::make_shared<CompositeError>(message_, std::move(out)));
}

Error RequiredError(std::string_view name, std::string_view in) {
  return Error(std::make_shared<ValidationError>(602, std::string(name), std::string(in),
                                                 fmt::format("{} in {} is required", name, in)));
}

Error InvalidTypeError(std::string_view name, std::string_view in, std::string_view type, std::string_view value) {
  return Error(std::make_shared<ValidationError>(601, std::string(name), std::string(in),
                                                 fmt::format("{} in {} must be of type {}: {}", name, in, type, strconv::Quote(value))));
}

Error CompositeValidationError(std::vector<Error> failures) {
  if (failures.empty()) return Error();
  return Error(std::make_shared<CompositeError>("validation failure list", std::move(failures)));
}

Error PrefixFailure(const Error& err, std::string_view prefix) {
  if (!err || prefix.empty()) return err;
  if (auto* v = dynamic_cast<const ValidationError*>(err.Get())) return v->Prefixed(prefix);
  if (auto* c = dynamic_cast<const CompositeError*>(err.Get())) return c->Prefixed(prefix);
  return err;
}

Error FirstFailure(const Error& err) {
  if (!err) return err;
  if (auto* c = dynamic_cast<const CompositeError*>(err.Get())) {
    for (const auto& e : c->Errors()) {
      // A composite with no failures inside yields nil, so the search moves on to the next entry
      // instead of stopping there.
      if (auto f = FirstFailure(e); f) return f;
    }
    return Error();
  }
  return err;
}

// ---- operations ----

std::string APIError::Message() const {
  constexpr size_t kShown = 1024;
  std::string_view body = Response.body;
  // Shortens only the view used for the text; Response keeps the whole body.
  if (body.size() > kShown) body = body.substr(0, kShown);
  return fmt::format("{} (status {}): {}", OperationName, Code, body);
}

Result<Decoder> DecoderFor(const httpclient::Response& resp) {
  const std::string mt = http::MediaType(resp.header.Get("Content-Type"));
  // The suffix test lets types such as "application/problem+json" read as JSON.
  if (mt.empty() || mt == "application/json" || mt.ends_with("+json")) return Decoder::kJSON;
  if (mt == "text/plain") return Decoder::kText;
  return Fail(NewError(fmt::format("no consumer: {}", strconv::Quote(resp.header.Get("Content-Type")))));
}

bool EmptyBody(std::string_view body) {
  for (char c : body) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

Result<httpclient::Response> Submit(const ClientBase& transport, const ClientOperation& op, ClientRequest req) {
  // The path pattern with each {name} replaced by its escaped value (an unset one by nothing).
  std::string path;
  std::string_view pattern = op.PathPattern;
  // Each round copies the text before a brace, adds the value and drops the pattern through the
  // closing brace. For "/dashboards/{dashboardId}", open is 12 and close is 24, so the name is the
  // 11 characters from 13, and removing 25 leaves nothing. If a name is listed twice in req.path,
  // its first value is used.
  while (!pattern.empty()) {
    const size_t open = pattern.find('{');
    if (open == std::string_view::npos) {
      path += pattern;
      break;
    }
    const size_t close = pattern.find('}', open);
    if (close == std::string_view::npos) return Fail(NewError("path pattern " + op.PathPattern + " is not closed"));
    path += pattern.substr(0, open);
    std::string_view name = pattern.substr(open + 1, close - open - 1);
    for (const auto& [k, v] : req.path) {
      if (k == name) {
        path += PathSegment(v);
        break;
      }
    }
    pattern.remove_prefix(close + 1);
  }
  auto r = NewRequest(transport.Server, op.Method, path, req.query);
  if (!r) return Fail(r.error());
  if (!op.ProducesMediaTypes.empty()) {
    std::string accept;
    for (const auto& m : op.ProducesMediaTypes) accept += (accept.empty() ? "" : ", ") + m;
    r->header.Set("Accept", accept);
  }
  if (req.body) {
    // JSON stands when the operation lists no consumed type or only empty ones.
    std::string type = "application/json";
    for (const auto& m : op.ConsumesMediaTypes) {
      if (!m.empty()) {
        type = m;
        break;
      }
    }
    SetBody(*r, type, std::move(*req.body));
  }
  zc::Context ctx = op.Context.value_or(zc::Context::Background());
  CancelFunc cancel;
  // A timeout of zero or less adds no limit here, and cancel then stays empty.
  if (req.timeout > std::chrono::nanoseconds::zero()) std::tie(ctx, cancel) = WithTimeout(ctx, req.timeout);
  std::vector<RequestEditorFn> editors;
  if (op.AuthInfo) editors.push_back(op.AuthInfo);
  Result<httpclient::Response> out;
  if (op.Client) {
    // The transport is const and may serve other calls, so the operation's client is set on a copy
    // made for this call.
    ClientBase own = transport;
    own.Doer = op.Client;
    out = Send(own, ctx, std::move(*r), editors);
  } else {
    out = Send(transport, ctx, std::move(*r), editors);
  }
  // Runs only once Send has returned, as cancelling earlier would end the call's own context. The
  // early returns above come before WithTimeout and have nothing to cancel.
  if (cancel) cancel();
  return out;
}

}  // namespace zc::openapi
