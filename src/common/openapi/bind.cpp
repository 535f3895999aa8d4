/*
 * Turns the text of an HTTP request (query, headers, form body) into typed values or JSON text,
 * and words the errors and replies for what does not fit. The ParseValue overloads do the plain
 * conversions. The helpers in oas3 return an Error at the first problem, while the checks in
 * swagger add to a Failures list and go on, so one request can gather several. The two also differ
 * on repeated headers: oas3 refuses them, swagger takes the last. Many results are string views,
 * good only while the text they were cut from lives unchanged.
 */
#include "common/openapi/bind.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "common/http/mediatype.h"
#include "common/json/codec.h"
#include "common/strconv/strconv.h"
#include "common/utf8.h"

namespace zc::openapi {

namespace {

// Go's strconv texts: `strconv.ParseInt: parsing "x": invalid syntax`.
Error ParseFail(std::string_view fn, std::string_view text, std::string_view why) {
  // Go quotes the input with strconv.Quote; the JSON escaper gives the same for printable text.
  std::string quoted;
  zc::json::Writer jw(quoted);
  jw.String(text);
  return NewError(fmt::format("strconv.{}: parsing {}: {}", fn, quoted, why));
}

// Reads an optional sign and decimal digits as a signed number of the given bits. The value is
// built unsigned and given its sign at the end; out is written only on success, so a caller's
// default survives a failure.
template <class I>
Error ParseDecimal(std::string_view text, I& out, int bits) {
  // The sign is cut from s only; text stays whole so that error messages quote the input as it
  // came.
  std::string_view s = text;
  if (s.empty()) return ParseFail("ParseInt", text, "invalid syntax");
  bool neg = false;
  if (s.front() == '+' || s.front() == '-') {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // A second test for empty, since a lone "+" or "-" passes the first one and would otherwise read
  // as 0.
  if (s.empty()) return ParseFail("ParseInt", text, "invalid syntax");
  uint64_t acc = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return ParseFail("ParseInt", text, "invalid syntax");
    // Tested before multiplying, because unsigned arithmetic would wrap silently. With acc at
    // 1844674407370955161 a next digit of 5 still fits, giving exactly UINT64_MAX, while 6 sets
    // the flag. The loop then runs on without adding, so a bad character further along is still
    // reported as invalid syntax rather than as out of range.
    if (acc > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) overflow = true;
    if (!overflow) acc = acc * 10 + static_cast<uint64_t>(c - '0');
  }
  // The negative side reaches one further than the positive. For 32 bits the limit is 2147483648:
  // "-2147483648" is accepted, "2147483648" is out of range.
  const uint64_t limit = (uint64_t{1} << (bits - 1));
  if (overflow || (!neg && acc >= limit) || (neg && acc > limit)) {
    return ParseFail("ParseInt", text, "value out of range");
  }
  // Negated as unsigned, where wrapping is defined: the lowest int64 has no positive counterpart,
  // so negating it as a signed value would overflow.
  out = neg ? static_cast<I>(static_cast<int64_t>(uint64_t{0} - acc)) : static_cast<I>(acc);
  return Error();
}

}  // namespace

// Cannot fail: empty text gives an empty string, where the integer overloads refuse it.
Error ParseValue(std::string_view text, std::string& out) {
  out.assign(text.data(), text.size());
  return Error();
}
Error ParseValue(std::string_view text, int64_t& out) { return ParseDecimal(text, out, 64); }
Error ParseValue(std::string_view text, int32_t& out) { return ParseDecimal(text, out, 32); }
Error ParseValue(std::string_view text, double& out) {
  auto v = zc::strconv::ParseFloat(text, 64);
  if (!v) return v.error();
  out = *v;
  return Error();
}
// The 32 passed to ParseFloat belongs with the narrowing cast below; the two must name the same
// width.
Error ParseValue(std::string_view text, float& out) {
  auto v = zc::strconv::ParseFloat(text, 32);
  if (!v) return v.error();
  out = static_cast<float>(*v);
  return Error();
}
Error ParseValue(std::string_view text, bool& out) {
  auto v = zc::strconv::ParseBool(text);
  if (!v) return v.error();
  out = *v;
  return Error();
}
Error ParseValue(std::string_view text, zc::Time& out) {
  auto t = zc::Time::ParseRFC3339(text);
  if (!t) return t.error();
  out = *t;
  return Error();
}

// The argument of these overloads serves only to choose one by its type; its value is not read, so
// it may still be unset.
std::string_view TypeName(const std::string&) { return "string"; }
std::string_view TypeName(const int64_t&) { return "int64"; }
std::string_view TypeName(const int32_t&) { return "int32"; }
std::string_view TypeName(const double&) { return "double"; }
std::string_view TypeName(const float&) { return "float"; }
std::string_view TypeName(const bool&) { return "bool"; }
std::string_view TypeName(const zc::Time&) { return "date-time"; }

// Keeps empty pieces and trims nothing: "a,,b" gives "a", "" and "b", and empty input gives one
// empty piece, so the result is never an empty vector. Callers drop blanks and spaces themselves.
// The pieces are views into s.
std::vector<std::string_view> SplitComma(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t c = s.find(',');
    out.push_back(s.substr(0, c));
    if (c == std::string_view::npos) break;
    s.remove_prefix(c + 1);
  }
  return out;
}

// Puts back the value it found rather than false, so scopes can nest: an inner one that ends
// leaves the outer one still lenient. Scopes must therefore end in the reverse order of their
// start.
LenientJSON::LenientJSON() : prev_(zc::json::detail::lenientScalars) { zc::json::detail::lenientScalars = true; }
LenientJSON::~LenientJSON() { zc::json::detail::lenientScalars = prev_; }

// Hands out the same object on every call. It is allocated once and not freed, so the reference
// stays good even while static objects are destroyed at exit.
const Error& ErrBodyWithheld() {
  static const Error& e =
      *new Error(NewError("the request's body was not read: its head did not pass the route's security check"));
  return e;
}

namespace {

// Whether a Content-Type value names a boundary; parameter names are case-insensitive.
bool NamesBoundary(std::string_view ct) { return !http::HeaderParam(ct, "boundary").empty(); }

}  // namespace

// Both parts are needed: "multipart/form-data" without a boundary parameter gives false, since the
// parts could not be told apart.
bool IsMultipart(const http::Request& r) {
  std::string_view ct = r.header.Get("Content-Type");
  return http::MediaType(ct) == "multipart/form-data" && NamesBoundary(ct);
}

// Reports only the error for too many fields; other query or form errors pass here with no result.
// Without with_form the form body is not asked about at all.
Error CheckFieldCount(const http::Request& r, bool with_form) {
  if (Error err = r.QueryError(); Is(err, http::ErrTooManyFields())) return err;
  if (!with_form) return Error();
  if (Error err = r.PostFormError(); Is(err, http::ErrTooManyFields())) return err;
  return Error();
}

// ---- OpenAPI 3 frame ---------------------------------------------------------------------------

namespace oas3 {

Error InvalidFormat(std::string_view name, const Error& reason) {
  return Errorf("Invalid format for parameter {}: {}", name, reason);
}

std::vector<std::string_view> QueryValues(const http::Request& r, std::string_view name) {
  return r.Query().All(name);
}

// A parameter that is there but empty, as in "?name=", counts as missing.
Error CheckRequiredQuery(const http::Request& r, std::string_view name) {
  auto v = r.Query().Find(name);
  if (!v || v->empty()) return NewError(fmt::format("Query argument {} is required, but not found", name));
  return Error();
}

// Success has two forms: out holds the value, or out is empty because an optional header is
// absent. Several values are an error even for an optional header, and one empty value satisfies a
// required one.
Error HeaderValue(const http::Request& r, std::string_view name, bool required, std::optional<std::string_view>& out) {
  out.reset();
  auto values = r.header.Values(name);
  if (values.empty()) {
    if (required) return NewError(fmt::format("Header parameter {} is required, but not found", name));
    return Error();
  }
  if (values.size() != 1) return NewError(fmt::format("Expected one value for {}, got {}", name, values.size()));
  out = values.front();
  return Error();
}

void WriteBodyError(http::ResponseWriter& w, int status, std::string_view key, std::string_view description) {
  // The members in byte order, as a map of the original frame writes them.
  std::string body;
  zc::json::Writer jw(body);
  jw.BeginObject();
  jw.Key("description");
  jw.String(description);
  jw.Key("key");
  jw.String(key);
  jw.EndObject();
  (void)WriteJSON(w, status, body, false);
}

// Writes a name with one value as a string and a repeated name as an array of strings. For b=2,
// a=1, b=3 the sort gives the indices 1, 0, 2 and the groups a and b; ordering the groups by first
// index puts b ahead again: {"b":["2","3"],"a":"1"}. more may be null.
std::string FormValuesToJSON(const http::Values& values, const http::Values* more) {
  // The pairs grouped by name with one sort (a name's pairs keep their order), then the groups
  // in the order of their names' first pairs: n log n comparisons whatever the names are, with
  // no hash table that chosen names could crowd into one bucket.
  const auto& first = values.Pairs();
  const size_t n1 = first.size();
  const size_t n = n1 + (more ? more->Pairs().size() : 0);
  // Makes the two lists look like one: indices below n1 are pairs of values, the rest are pairs of
  // more, so the pairs of values come first.
  auto pair = [&](uint32_t i) -> const http::Values::Pair& { return i < n1 ? first[i] : more->Pairs()[i - n1]; };
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  // Must be stable: it keeps the values of a name in their order, and it makes the first entry of
  // each group the smallest index in it, which the sort of the groups relies on.
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return pair(a).name < pair(b).name; });
  // A half-open range of positions in order, not of pair indices; it takes a lookup in order to
  // reach the pair.
  struct Group {
    uint32_t begin, end;  // in order
  };
  std::vector<Group> groups;
  for (uint32_t i = 0; i < n;) {
    uint32_t j = i + 1;
    while (j < n && pair(order[j]).name == pair(order[i]).name) ++j;
    groups.push_back({i, j});
    i = j;
  }
  // No index belongs to two groups, so there are no ties and a plain sort is enough.
  std::sort(groups.begin(), groups.end(), [&](const Group& a, const Group& b) { return order[a.begin] < order[b.begin]; });
  std::string out;
  zc::json::Writer w(out);
  w.BeginObject();
  for (const Group& g : groups) {
    w.Key(pair(order[g.begin]).name);
    if (g.end - g.begin == 1) {
      w.String(pair(order[g.begin]).value);
    } else {
      w.BeginArray();
      for (uint32_t k = g.begin; k < g.end; ++k) w.String(pair(order[k]).value);
      w.EndArray();
    }
  }
  w.EndObject();
  return out;
}

// Gives the body as JSON text; the flag beside it is false for a JSON body passed on as it came,
// and true for text built here from form values. A JSON body is not parsed here, so bad JSON is
// left for whoever reads the text.
Result<BodyText> JSONBodyText(const http::Request& r) {
  const std::string mt = http::MediaType(r.header.Get("Content-Type"));
  if (r.method != "GET" && mt == "application/json") return BodyText{r.body, false};
  // A GET ends here whatever its content type says, so a JSON body sent with one is not used.
  if (r.method == "GET" || mt.empty()) {
    // Form values of the query (and of a form body, when one came without its type).
    return BodyText{FormValuesToJSON(r.Query()), true};
  }
  if (mt == "application/x-www-form-urlencoded") {
    // A form the request reads (POST, PUT, PATCH) is read once; another method's body is only
    // checked.
    Error err = r.method == "POST" || r.method == "PUT" || r.method == "PATCH" ? r.PostFormError()
                                                                               : http::ParseQuery(r.body).second;
    if (err) return Fail(err);
  } else if (mt == "multipart/form-data" && r.PostForm().Empty() && !r.body.empty() &&
             !NamesBoundary(r.header.Get("Content-Type"))) {
    // Reached only when a body came and no form values were read from it; an empty multipart body
    // goes on and yields just the query's values.
    return Fail(NewError("no multipart boundary param in Content-Type"));
  }
  // The form body's values, then the query's; any other type is read as form values too, as the
  // framework's default binding does. JSON text holds UTF-8 only, where a stray byte would be
  // written as U+FFFD, handing on a text the client never sent: such a value is refused.
  for (const auto& p : r.PostForm().Pairs()) {
    if (!utf8::Valid(p.name) || !utf8::Valid(p.value)) return Fail(NewError("a form field is not valid UTF-8"));
  }
  // Names found in both places are merged, the form's value first: a=1 in the body with ?a=2 gives
  // {"a":["1","2"]}.
  return BodyText{FormValuesToJSON(r.PostForm(), &r.Query()), true};
}

}  // namespace oas3

// ---- Swagger 2.0 frame -------------------------------------------------------------------------

namespace swagger {

// status goes on the response line and code into the JSON body; they are separate so that a body
// can carry a code of its own.
void ServeError(http::ResponseWriter& w, int status, int code, std::string_view message) {
  std::string body;
  zc::json::Writer jw(body);
  jw.BeginObject();
  jw.Key("code");
  jw.Int(code);
  jw.Key("message");
  jw.String(message);
  jw.EndObject();
  (void)WriteJSON(w, status, body, false);
}

// Never fails: whatever is not in the list, empty text included, is false. Case is ignored, so
// "YES" is true and "2" is false.
bool WordBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"true", "1",        "yes",     "ok", "y",
                                               "on",   "selected", "checked", "t",  "enabled"};
  return std::any_of(std::begin(kTrue), std::end(kTrue), [text](std::string_view w) { return http::EqualFold(text, w); });
}

// When the parameter is absent, out keeps the caller's default and only a required one adds a
// failure. Text that is there, even empty, sets both out and *present. present must not be null,
// as it is written first of all.
void BindWordBool(Failures& f, std::string_view name, std::string_view in, std::optional<std::string_view> raw,
                  bool required, bool& out, bool* present) {
  *present = false;
  if (!raw) {
    if (required) f.Add(kRequiredFailCode, RequiredMessage(name, in));
    return;
  }
  out = WordBool(*raw);
  *present = true;
}

std::string RequiredMessage(std::string_view name, std::string_view in) {
  return fmt::format("{} in {} is required", name, in);
}

// The JSON writer puts the value in quotes and escapes it, so quotes or control characters in the
// input cannot break up the message.
std::string InvalidTypeMessage(std::string_view name, std::string_view in, std::string_view type,
                               std::string_view value) {
  std::string quoted;
  zc::json::Writer jw(quoted);
  jw.String(value);
  return fmt::format("{} in {} must be of type {}: {}", name, in, type, quoted);
}

std::string ParseErrorMessage(std::string_view name, std::string_view in, const Error& err) {
  return fmt::format("parsing {} {} from \"\" failed, because {}", name, in, err.Message());
}

// The body is a bare JSON string, not the code and message object of ServeError, and the result of
// the write goes back to the caller.
Error WriteNotImplemented(http::ResponseWriter& w, std::string_view op) {
  std::string body;
  zc::json::Writer jw(body);
  jw.String(fmt::format("operation {} has not yet been implemented", op));
  return WriteJSON(w, http::StatusNotImplemented, NoHTMLEscape(std::move(body)));
}

// The last of repeated values counts: "?a=1&a=2" gives "2". If that last one is empty and
// allow_empty is false, the result is none, with no falling back to the earlier value.
std::optional<std::string_view> QueryValue(const http::Request& r, std::string_view name, bool allow_empty) {
  auto all = r.Query().All(name);
  if (all.empty()) return std::nullopt;
  std::string_view v = all.back();
  if (v.empty() && !allow_empty) return std::nullopt;
  return v;
}

// As with the query, the last value decides; an empty last one means none, even when an earlier
// field had text.
std::optional<std::string_view> HeaderValue(const http::Request& r, std::string_view name) {
  auto all = r.header.Values(name);
  if (all.empty() || all.back().empty()) return std::nullopt;
  return all.back();
}

namespace {

// Go's %v of a float64 (strconv 'g' with the shortest form).
std::string Num(double v) {
  if (std::trunc(v) == v && std::fabs(v) < 1e21) return fmt::format("{}", static_cast<int64_t>(v));
  return fmt::format("{}", v);
}

}  // namespace

// exclusive makes the bound itself a failure: with min 1, a value of 1 passes when it is false and
// fails when it is true. Failures are only added to f, so further checks can follow.
void CheckMinimum(Failures& f, std::string_view name, std::string_view in, double value, double min, bool exclusive) {
  if (exclusive ? value <= min : value < min) {
    f.Add(kMinFailCode, exclusive ? fmt::format("{} in {} should be greater than {}", name, in, Num(min))
                                  : fmt::format("{} in {} should be greater than or equal to {}", name, in, Num(min)));
  }
}

void CheckMaximum(Failures& f, std::string_view name, std::string_view in, double value, double max, bool exclusive) {
  if (exclusive ? value >= max : value > max) {
    f.Add(kMaxFailCode, exclusive ? fmt::format("{} in {} should be less than {}", name, in, Num(max))
                                  : fmt::format("{} in {} should be less than or equal to {}", name, in, Num(max)));
  }
}

// Length is what utf8::Characters counts, not bytes, so text beyond ASCII is not charged for its
// encoding. The cast keeps the comparison signed.
void CheckMinLength(Failures& f, std::string_view name, std::string_view in, std::string_view value, int64_t min) {
  if (static_cast<int64_t>(utf8::Characters(value)) < min) f.Add(kTooShortFailCode, fmt::format("{} in {} should be at least {} chars long", name, in, min));
}

void CheckMaxLength(Failures& f, std::string_view name, std::string_view in, std::string_view value, int64_t max) {
  if (static_cast<int64_t>(utf8::Characters(value)) > max) f.Add(kTooLongFailCode, fmt::format("{} in {} should be at most {} chars long", name, in, max));
}

// The match is exact, case included, and an empty list of allowed values refuses everything.
void CheckEnum(Failures& f, std::string_view name, std::string_view in, std::string_view value,
               const std::vector<std::string_view>& allowed) {
  if (std::find(allowed.begin(), allowed.end(), value) != allowed.end()) return;
  f.Add(kEnumFailCode, fmt::format("{} in {} should be one of [{}]", name, in, fmt::join(allowed, " ")));
}

// The fallback type means that a body sent without Content-Type passes NegotiateContent only where
// the operation consumes application/octet-stream.
std::string RequestMediaType(const http::Request& r) {
  std::string mt = http::MediaType(r.header.Get("Content-Type"));
  return mt.empty() ? "application/octet-stream" : mt;
}

bool HasBody(const http::Request& r) {
  if (auto cl = r.header.Find("Content-Length")) {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
    // from_chars stops at the first character that is no digit, so the end is compared too. "12"
    // decides at once; "12x" or a number too large for int64 is ignored, and the body itself is
    // looked at instead.
    if (ec == std::errc() && p == cl->data() + cl->size()) return n > 0;
  }
  // A chunked body read whole is there when it holds bytes (a chunked body of nothing is none, as
  // an announced length of 0); a streamed one is taken to be there.
  return !r.body.empty() || (r.body_stream != nullptr && r.header.Has("Transfer-Encoding"));
}

namespace {

// One entry of an Accept header, its type in lower case. The weight is 1 unless the entry gives a
// readable one.
struct AcceptRange {
  std::string type;  // "text/html", "text/*", "*/*"
  double q = 1;
};

std::vector<AcceptRange> ParseAccept(std::string_view accept) {
  std::vector<AcceptRange> out;
  for (auto part : SplitComma(accept)) {
    auto fields = part;
    size_t semi = fields.find(';');
    std::string_view type = fields.substr(0, semi);
    while (!type.empty() && type.front() == ' ') type.remove_prefix(1);
    while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
    // Blank entries are dropped, so an Accept header with nothing in it gives no ranges, which
    // NegotiateContent treats like no header.
    if (type.empty()) continue;
    AcceptRange ar;
    ar.type.assign(type.data(), type.size());
    // Only the client's side is lowered; the offers are compared as written, so they need to be in
    // lower case to match.
    std::transform(ar.type.begin(), ar.type.end(), ar.type.begin(), [](unsigned char c) { return std::tolower(c); });
    if (semi != std::string_view::npos) {
      std::string_view params = fields.substr(semi + 1);
      size_t q = params.find("q=");
      if (q != std::string_view::npos) {
        std::string_view qv = params.substr(q + 2);
        // Cuts off later parameters: from "q=0.5;x=1" just "0.5" is parsed.
        qv = qv.substr(0, qv.find(';'));
        auto parsed = zc::strconv::ParseFloat(qv);
        if (parsed) ar.q = *parsed;
      }
    }
    out.push_back(std::move(ar));
  }
  return out;
}

std::string ListText(const std::vector<std::string_view>& items) { return fmt::format("[{}]", fmt::join(items, " ")); }

}  // namespace

// Checks the request's body type against consumes, then picks the reply's type from produces. On
// false the error reply (415 or 406) has already been written, so the caller must write nothing
// more. produced may be null, and is left alone when produces is empty.
bool NegotiateContent(http::ResponseWriter& w, const http::Request& r, const std::vector<std::string_view>& consumes,
                      const std::vector<std::string_view>& produces, std::string* produced) {
  if (HasBody(r) && !consumes.empty()) {
    std::string mt = RequestMediaType(r);
    if (std::find(consumes.begin(), consumes.end(), mt) == consumes.end()) {
      std::string quoted;
      zc::json::Writer jw(quoted);
      jw.String(mt);
      ServeError(w, http::StatusUnsupportedMediaType, http::StatusUnsupportedMediaType,
                 fmt::format("unsupported media type {}, only {} are allowed", quoted, ListText(consumes)));
      return false;
    }
  }
  if (produces.empty()) return true;
  // Accept may come in several fields, which read as one list.
  std::vector<AcceptRange> ranges;
  for (auto field : r.header.Values("Accept")) {
    for (auto& range : ParseAccept(field)) ranges.push_back(std::move(range));
  }
  // A client that states no preference gets the first offer, so the order of produces sets the
  // default.
  if (ranges.empty()) {
    if (produced) *produced = std::string(produces.front());
    return true;
  }
  double best_q = 0;
  std::string_view best;
  for (auto offer : produces) {
    size_t slash = offer.find('/');
    for (const auto& ar : ranges) {
      bool match = ar.type == "*/*" || ar.type == offer ||
                   (ar.type.size() > 2 && ar.type.ends_with("/*") &&
                    std::string_view(ar.type).substr(0, ar.type.size() - 1) == offer.substr(0, slash + 1));
      if (match && ar.q > best_q) {
        best_q = ar.q;
        best = offer;
      }
    }
  }
  if (best.empty()) {
    ServeError(w, 406, 406,
               fmt::format("unsupported media type requested, only {} are available", ListText(produces)));
    return false;
  }
  if (produced) *produced = std::string(best);
  return true;
}

void NotFound(http::ResponseWriter& w, http::Request& r) {
  ServeError(w, http::StatusNotFound, http::StatusNotFound,
             fmt::format("path {} was not found", r.raw_path.empty() ? r.path : r.raw_path));
}

// Reads the methods from the Allow header of the response, so that header must be set before the
// call.
void MethodNotAllowed(http::ResponseWriter& w, http::Request& r) {
  std::string allow(w.Header().Get("Allow"));
  std::string joined;
  for (auto m : SplitComma(allow)) {
    while (!m.empty() && m.front() == ' ') m.remove_prefix(1);
    // Joins without spaces: "GET, POST" is shown as [GET,POST]. With no Allow header the single
    // empty piece leaves joined empty, and the message shows [].
    if (!joined.empty()) joined += ',';
    joined += m;
  }
  ServeError(w, http::StatusMethodNotAllowed, http::StatusMethodNotAllowed,
             fmt::format("method {} is not allowed, but [{}] are", r.method, joined));
}

}  // namespace swagger

}  // namespace zc::openapi
