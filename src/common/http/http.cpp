/*
 * Implements the containers for headers and form fields, URL escaping, the parsers for queries,
 * multipart bodies and header parameters, and the byte channel of a connection taken over by its
 * handler. A request parses its query and form on first use and caches them inside const methods
 * without a lock, so the first use must not race with another thread. The query and multipart
 * parsers hand back the fields read so far beside the error. A hijacked connection gives out the
 * bytes already buffered before it reads the socket, and it waits through the fiber scheduler when
 * called in a fiber.
 */
#include "common/http/http.h"
#include "common/http/mediatype.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "common/fiber/fiber.h"

namespace zc::http {

// A code not listed gives an empty text, so a caller that needs a phrase must be ready for none.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

// ---- Header -------------------------------------------------------------------------------------

std::string_view Header::Get(std::string_view name) const {
  // An absent field and an empty one look the same here; Find tells them apart. The view points
  // into the stored field and lasts no longer than that value stays unchanged.
  auto v = Find(name);
  return v ? *v : std::string_view();
}

std::optional<std::string_view> Header::Find(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.name, name)) return std::string_view(f.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.name, name)) out.emplace_back(f.value);
  }
  return out;
}

bool Header::Has(std::string_view name) const { return Find(name).has_value(); }

void Header::Set(std::string_view name, std::string_view value) {
  // The first match keeps its place and the spelling of its name; later duplicates go. Setting "A"
  // to 9 in "a: 1", "B: 2", "A: 3" leaves "a: 9", "B: 2".
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.name, name); });
  if (it == fields_.end()) {
    Append(name, value);
    return;
  }
  it->value.assign(value);
  fields_.erase(std::remove_if(std::next(it), fields_.end(), [&](const Field& f) { return EqualFold(f.name, name); }),
                fields_.end());
}

void Header::Add(std::string_view name, std::string_view value) { Append(name, value); }

void Header::Append(std::string_view name, std::string_view value) {
  // Most messages carry a handful of fields: room for them at the first, instead of growing the
  // list one doubling at a time (an allocation and a move of every field each).
  if (fields_.capacity() == 0) fields_.reserve(8);
  fields_.push_back({std::string(name), std::string(value)});
}

void Header::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.name, name); }),
                fields_.end());
}

// ---- Values and escapes -------------------------------------------------------------------------

std::string_view Values::Get(std::string_view name) const {
  auto v = Find(name);
  return v ? *v : std::string_view();
}

std::optional<std::string_view> Values::Find(std::string_view name) const {
  for (const auto& p : pairs_) {
    // Form names match by exact case, unlike header names.
    if (p.name == name) return std::string_view(p.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Values::All(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& p : pairs_) {
    if (p.name == name) out.emplace_back(p.value);
  }
  return out;
}

bool Values::Has(std::string_view name) const { return Find(name).has_value(); }

void Values::Set(std::string_view name, std::string value) {
  // Every old pair of that name goes and the new one joins the end, so setting a to 9 in a=1, b=2,
  // a=3 gives b=2, a=9.
  std::erase_if(pairs_, [&](const Pair& p) { return p.name == name; });
  pairs_.push_back({std::string(name), std::move(value)});
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& p : pairs_) {
    // Emptiness of out is enough to spot the first pair, since each pair writes at least its "=".
    if (!out.empty()) out += '&';
    out += QueryEscape(p.name);
    out += '=';
    out += QueryEscape(p.value);
  }
  return out;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Works byte by byte, so a UTF-8 character becomes one escape per byte. "a b/c" turns into
// "a+b%2Fc" for a query and "a%20b%2Fc" for a path: the slash is escaped in both, so a path result
// stays a single segment.
std::string Escape(std::string_view s, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Without the cast a byte above 127 could be negative and index before kHex. 0xE9 gives 14 and
    // 9, written as "%E9".
    auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c)) {
      out += ch;
    } else if (query && c == ' ') {
      out += '+';
    } else if (!query && (c == ':' || c == '@' || c == '&' || c == '=' || c == '+' || c == '$' || c == ',' ||
                          c == ';' || c == '!' || c == '\'' || c == '(' || c == ')' || c == '*')) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// Decodes in one pass and fails at the first bad escape, with no partial result. Decoded bytes are
// not looked at again: "%2541" gives "%41", not "A".
Result<std::string> Unescape(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: "%41" passes with i + 2 = 2 below the size 3, while "%4"
      // fails before s[i + 2] is read.
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return Fail(NewError("invalid URL escape \"" + std::string(bad) + "\""));
      }
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) { return Escape(s, true); }
std::string PathEscape(std::string_view s) { return Escape(s, false); }

namespace {

std::string LowerTrimmed(std::string_view s) {
  std::string out(zc::TrimSpace(s));
  // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// "Text/HTML; charset=utf-8" gives "text/html"; with no semicolon, find returns npos and the whole
// value is taken.
std::string MediaType(std::string_view content_type) { return LowerTrimmed(content_type.substr(0, content_type.find(';'))); }

std::vector<std::pair<std::string, std::string>> HeaderParams(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  // i rests on a semicolon at the top of each round; the text before the first one is not a
  // parameter. From `form-data; name="a;b"; x` comes the single pair name and a;b: the quoted
  // semicolon does not split, and x has no "=".
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    size_t eq = i;
    while (eq < value.size() && value[eq] != '=' && value[eq] != ';') ++eq;
    std::string name = LowerTrimmed(value.substr(i, eq - i));
    if (eq >= value.size() || value[eq] == ';') {
      // A name without "=" is left out; the scan resumes at its semicolon or ends.
      i = eq < value.size() ? eq : std::string_view::npos;
      continue;
    }
    size_t j = eq + 1;
    while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
    std::string v;
    if (j < value.size() && value[j] == '"') {
      ++j;
      // An unclosed quote lets the value run to the end of the text. What stands between a closing
      // quote and the next semicolon is ignored.
      while (j < value.size() && value[j] != '"') {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value; a backslash that is the very last character is kept itself.
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        v += value[j++];
      }
      if (j < value.size()) ++j;  // the closing quote
      while (j < value.size() && value[j] != ';') ++j;
    } else {
      size_t end = j;
      while (end < value.size() && value[end] != ';') ++end;
      v = std::string(zc::TrimSpace(value.substr(j, end - j)));
      j = end;
    }
    out.emplace_back(std::move(name), std::move(v));
    i = j < value.size() ? j : std::string_view::npos;
  }
  return out;
}

std::string HeaderParam(std::string_view value, std::string_view name) {
  for (auto& [n, v] : HeaderParams(value)) {
    // The first parameter of that name wins. Moving its value out is fine because the list is a
    // temporary of this call.
    if (EqualFold(n, name)) return std::move(v);
  }
  return {};
}

namespace {

// Whether a delimiter of a multipart body ends at `at`: blanks, then a line break or "--". Gives
// the index after the line break (or after "--"), and whether it was the closing one.
std::optional<std::pair<size_t, bool>> DelimiterEnd(std::string_view body, size_t at, std::string_view nl) {
  // Tested before blanks are skipped, so the closing dashes must follow the boundary directly.
  if (body.substr(at, 2) == "--") return std::pair{at + 2, true};
  while (at < body.size() && (body[at] == ' ' || body[at] == '\t')) ++at;
  // An empty nl means the body's kind of line break is not known yet, as at its first delimiter,
  // and either kind is taken. Later delimiters must end with the kind found there.
  if (nl.empty()) {
    if (body.substr(at, 2) == "\r\n") return std::pair{at + 2, false};
    if (body.substr(at, 1) == "\n") return std::pair{at + 1, false};
    return std::nullopt;
  }
  if (body.substr(at, nl.size()) == nl) return std::pair{at + nl.size(), false};
  return std::nullopt;
}

}  // namespace

// The object is created once and never destroyed, so the reference stays valid even for code that
// runs during process exit. The other shared errors below are made the same way.
const Error& ErrTooManyFields() {
  static const Error& e =
      *new Error(
          NewError(fmt::format("http: too many fields in a query string or form body (more than {})", kMaxFormFields)));
  return e;
}

std::pair<Values, Error> ParseMultipartFields(std::string_view body, std::string_view boundary) {
  static const Error& no_boundary = *new Error(NewError("no multipart boundary param in Content-Type"));
  static const Error& no_part = *new Error(NewError("multipart: NextPart: EOF"));
  static const Error& cut_short = *new Error(NewError("multipart: unexpected EOF"));
  Values out;
  // An empty boundary would make every line that starts with "--" a possible delimiter.
  if (boundary.empty()) return {std::move(out), no_boundary};
  const std::string dash = "--" + std::string(boundary);
  // The first delimiter line, after any preamble; its line break ("\r\n" or "\n") is the body's.
  std::string nl;
  size_t pos = std::string_view::npos;
  bool closing = false;
  // Goes through the preamble line by line, so a boundary in the middle of a line is not taken for
  // a delimiter.
  for (size_t line = 0; line < body.size();) {
    if (body.substr(line, dash.size()) == dash) {
      if (auto end = DelimiterEnd(body, line + dash.size(), "")) {
        pos = end->first;
        closing = end->second;
        // After a line break, pos - 2 is the "\r" of "\r\n", or a byte before a lone "\n". After a
        // closing "--" it is a dash; nl is then "\n", but no part is read with it.
        nl = body[pos - 2] == '\r' ? "\r\n" : "\n";
        break;
      }
    }
    size_t next = body.find('\n', line);
    if (next == std::string_view::npos) break;
    line = next + 1;
  }
  if (pos == std::string_view::npos) return {std::move(out), no_part};
  // The line break before a delimiter belongs to the delimiter, so a part's content ends without
  // it.
  const std::string next_delim = nl + dash;
  for (size_t parts = 0; !closing; ++parts) {
    // Files and unnamed parts count as well, so the limit bounds the work done and not just the
    // fields kept.
    if (parts == kMaxFormFields) return {std::move(out), ErrTooManyFields()};
    // The part's header lines end at an empty line.
    size_t content_start;
    std::string_view head;
    // A part without header lines starts with the empty line itself, which the search for two
    // breaks in a row would miss.
    if (body.substr(pos, nl.size()) == nl) {
      content_start = pos + nl.size();
    } else {
      size_t head_end = body.find(nl + nl, pos);
      if (head_end == std::string_view::npos) return {std::move(out), cut_short};
      head = body.substr(pos, head_end - pos);
      content_start = head_end + 2 * nl.size();
    }
    std::string name;
    bool is_file = false;
    for (size_t line_start = 0; line_start < head.size();) {
      const bool first = line_start == 0;
      size_t line_end = head.find(nl, line_start);
      if (line_end == std::string_view::npos) line_end = head.size();
      std::string_view line = head.substr(line_start, line_end - line_start);
      line_start = line_end + nl.size();
      if (line.empty()) continue;
      if (line.front() == ' ' || line.front() == '\t') {
        // A continuation needs a field above it, so as the part's first line it is an error.
        if (first) return {std::move(out), NewError("malformed MIME header initial line: " + std::string(line))};
        continue;  // a folded line goes with the field above it
      }
      size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) {
        return {std::move(out), NewError("malformed MIME header line: " + std::string(line))};
      }
      if (EqualFold(line.substr(0, colon), "Content-Disposition")) {
        std::string_view v = line.substr(colon + 1);
        name = HeaderParam(v, "name");
        is_file = v.find("filename") != std::string_view::npos;
      }
    }
    // The part's content runs to the next delimiter line.
    size_t next = content_start;
    std::optional<std::pair<size_t, bool>> end;
    for (;;) {
      next = body.find(next_delim, next);
      if (next == std::string_view::npos) return {std::move(out), cut_short};
      end = DelimiterEnd(body, next + next_delim.size(), nl);
      if (end) break;
      // The boundary was followed by other text, as in "--bX" for the boundary "b", so it is
      // content; the search goes on one byte further.
      next += 1;
    }
    // File parts and parts without a name are read past but not returned.
    if (!name.empty() && !is_file) out.Add(std::move(name), std::string(body.substr(content_start, next - content_start)));
    pos = end->first;
    closing = end->second;
  }
  return {std::move(out), Error()};
}

// A bad pair is skipped and the first such error remembered, while the good pairs are kept:
// "a=1&b=%zz&c=2" gives a and c together with the error for "%zz".
std::pair<Values, Error> ParseQuery(std::string_view query) {
  Values values;
  Error first;
  for (size_t pairs = 0; !query.empty(); ++pairs) {
    // Empty and rejected pairs count too, so a run of "&" also reaches the limit. This error ends
    // the parse and takes the place of an earlier one.
    if (pairs == kMaxFormFields) return {std::move(values), ErrTooManyFields()};
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Only a raw semicolon is refused; one written as "%3B" is decoded below and accepted.
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = NewError("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    // The split comes before decoding, so an escaped "=" stays in its name: "a%3Db=1" is the field
    // "a=b" with the value 1.
    size_t eq = pair.find('=');
    std::string_view raw_name = pair.substr(0, eq);
    std::string_view raw_value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto name = Unescape(raw_name, true);
    if (!name) {
      if (!first) first = name.error();
      continue;
    }
    auto value = Unescape(raw_value, true);
    if (!value) {
      if (!first) first = value.error();
      continue;
    }
    values.Add(std::move(*name), std::move(*value));
  }
  return {std::move(values), first};
}

// ---- Request ------------------------------------------------------------------------------------

std::string_view Request::PathParam(std::string_view name) const {
  auto v = FindPathParam(name);
  return v ? *v : std::string_view();
}

std::optional<std::string_view> Request::FindPathParam(std::string_view name) const {
  for (const auto& p : params) {
    if (p.name == name) return std::string_view(p.value);
  }
  return std::nullopt;
}

const Values& Request::Query() const {
  if (!query_) std::tie(query_, query_err_) = ParseQuery(raw_query);
  return *query_;
}


const Values& Request::PostForm() const {
  if (form_) return *form_;
  // Set before the checks, so that a request with another method or media type has an empty form
  // and later calls return at once. Parsing reads the body member and takes nothing from
  // body_stream.
  form_.emplace();
  if (method != "POST" && method != "PUT" && method != "PATCH") return *form_;
  std::string_view ct = header.Get("Content-Type");
  std::string media = MediaType(ct);
  if (media == "application/x-www-form-urlencoded") {
    std::tie(form_, form_err_) = ParseQuery(body);
  } else if (media == "multipart/form-data") {
    std::tie(form_, form_err_) = ParseMultipartFields(body, HeaderParam(ct, "boundary"));
  }
  return *form_;
}

Error Request::QueryError() const {
  (void)Query();
  return query_err_;
}

Error Request::PostFormError() const {
  (void)PostForm();
  return form_err_;
}

Error Request::ParseForm() const {
  (void)PostForm();
  (void)Query();
  // Both parts are parsed even when the form fails, so the fields that could be read are there;
  // the form's error goes before the query's.
  return form_err_ ? form_err_ : query_err_;
}

std::optional<std::string_view> Request::FormValue(std::string_view name) const {
  // A field in the body hides one of the same name in the query, even when the body's value is
  // empty.
  if (auto v = PostForm().Find(name)) return v;
  return Query().Find(name);
}

bool Request::KeepAlive() const {
  bool close_token = false;
  bool keep_token = false;
  // Tokens are gathered from all Connection headers before deciding, so "close" wins over
  // "keep-alive" whatever their order.
  for (auto v : header.Values("Connection")) {
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view tok = v.substr(0, comma);
      while (!tok.empty() && (tok.front() == ' ' || tok.front() == '\t')) tok.remove_prefix(1);
      while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\t')) tok.remove_suffix(1);
      if (EqualFold(tok, "close")) close_token = true;
      if (EqualFold(tok, "keep-alive")) keep_token = true;
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
    }
  }
  if (close_token) return false;
  // Transfer codings are HTTP/1.1's: an HTTP/1.0 proxy in front of us would not have framed a
  // body by them as we did, so nothing more is read after this request.
  if (version < 11 && header.Has("Transfer-Encoding")) return false;
  // version holds 11 for HTTP/1.1: from there on a connection persists by default, while HTTP/1.0
  // (10) has to ask with "keep-alive".
  return version >= 11 || keep_token;
}

void Request::Reset() {
  constexpr size_t kKeep = 64 * 1024;
  method.clear();
  target.clear();
  path.clear();
  raw_path.clear();
  raw_query.clear();
  version = 11;
  header.Clear();
  // clear() would keep the capacity, so one large body would hold its memory for as long as the
  // request object is reused. Up to 64 KiB is kept to spare the next request an allocation.
  if (body.capacity() > kKeep) {
    std::string().swap(body);
  } else {
    body.clear();
  }
  body_withheld = false;
  body_over_limit = false;
  host.clear();
  ctx = zc::Context();
  params.clear();
  route.clear();
  // Query parses only while query_ is empty, so a cached one left here would answer for the next
  // request.
  query_.reset();
  form_.reset();
  body_stream = nullptr;
  body_view_.reset();
}

io::Reader& Request::BodyReader() const {
  if (body_stream != nullptr) return *body_stream;
  // Each call builds a new reader over the whole body, which replaces the one an earlier call
  // returned; that reference must not be used across calls. A body_stream, in contrast, goes on
  // from where it was.
  body_view_.emplace(body);
  return *body_view_;
}

// ---- hijacked connections -----------------------------------------------------------------------

HijackedConn::HijackedConn(int fd, std::string buffered, std::string remote_addr)
    : fd_(fd), buffered_(std::move(buffered)), remote_addr_(std::move(remote_addr)) {}

HijackedConn::~HijackedConn() { Close(); }

int HijackedConn::Release() {
  int fd = fd_;
  // Ownership passes to the caller: with -1 here the destructor closes nothing, and writes fail as
  // on a closed connection. Bytes already buffered stay behind for TakeBuffered.
  fd_ = -1;
  return fd;
}

std::string HijackedConn::TakeBuffered() {
  // Bytes that Read already gave out are left out, so none is delivered twice.
  std::string out = buffered_.substr(buffered_pos_);
  buffered_.clear();
  buffered_pos_ = 0;
  return out;
}

Result<size_t> HijackedConn::Read(char* buf, size_t n) {
  // These bytes left the socket before anything still in it, so they must come first. With 5
  // buffered and n = 3 the calls return 3, then 2, and only then does a read reach the socket.
  if (buffered_pos_ < buffered_.size()) {
    size_t k = std::min(n, buffered_.size() - buffered_pos_);
    std::memcpy(buf, buffered_.data() + buffered_pos_, k);
    buffered_pos_ += k;
    return k;
  }
  if (fd_ < 0) return Fail(NewError("use of closed network connection"));
  // The descriptor stays in blocking mode for whoever takes it; a fiber asks not to wait and
  // waits as a fiber.
  const bool fiber = fiber::InFiber();
  for (;;) {
    ssize_t got = ::recv(fd_, buf, n, fiber ? MSG_DONTWAIT : 0);
    // For a nonzero n, 0 means that the peer has ended its side, not an error.
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    if (fiber && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto ready = fiber::WaitFd(fd_, fiber::kWaitRead, Context()); !ready) return Fail(ready.error());
      continue;
    }
    return Fail(NewError(std::string("read: ") + std::strerror(errno)));
  }
}

Error HijackedConn::WriteAll(std::string_view data) {
  if (fd_ < 0) return NewError("use of closed network connection");
  const bool fiber = fiber::InFiber();
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a connection the peer has closed into an error return instead
    // of a SIGPIPE, whose default action ends the process. send may take only part of data, hence
    // the loop.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | (fiber ? MSG_DONTWAIT : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (fiber && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (auto ready = fiber::WaitFd(fd_, fiber::kWaitWrite, Context()); !ready) return ready.error();
        continue;
      }
      return NewError(std::string("write: ") + std::strerror(errno));
    }
    // Counted after each send, so bytes that went out before a later failure are included.
    if (count_written) count_written(static_cast<size_t>(n));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error HijackedConn::CloseWrite() {
  if (fd_ < 0) return NewError("use of closed network connection");
  // Ends the sending half only: the peer sees the end of the stream, while the descriptor stays
  // open and Read still works.
  if (::shutdown(fd_, SHUT_WR) != 0) return NewError(std::string("shutdown: ") + std::strerror(errno));
  return {};
}

void HijackedConn::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Makes a second Close do nothing; closing the old number again could hit a descriptor opened
    // since.
    fd_ = -1;
  }
}

const Error& ErrMalformedBody() {
  static const Error& err = *new Error(NewError("http: malformed request body"));
  return err;
}

const Error& ErrBodyCutShort() {
  static const Error& err = *new Error(NewError("http: request body cut short: connection closed"));
  return err;
}

const Error& ErrBodyStalled() {
  static const Error& err = *new Error(NewError("http: request body: no bytes within the read time-out"));
  return err;
}

// Gives 400 for a body that is malformed or cut short and 408 for one that stalled. 0 stands both
// for no error and for an error that is none of these, so it must not be sent as a status.
int ClientBodyFailureStatus(const Error& err) {
  if (!err) return 0;
  if (Is(err, ErrMalformedBody()) || Is(err, ErrBodyCutShort())) return StatusBadRequest;
  if (Is(err, ErrBodyStalled())) return StatusRequestTimeout;
  return 0;
}

const Error& ErrHijacked() {
  static const Error& err = *new Error(NewError("http: connection has been hijacked"));
  return err;
}

const Error& ErrResponseStarted() {
  static const Error& err = *new Error(NewError("http: response already started"));
  return err;
}

const Error& ErrNotHijackable() {
  static const Error& err = *new Error(NewError("http: Hijack not supported"));
  return err;
}

Result<size_t> WriteBuffers(ResponseWriter& w, std::span<const iovec> pieces) {
  if (auto* bw = AsBuffersWriter(w)) return bw->WriteBuffers(pieces);
  size_t total = 0;
  for (const auto& p : pieces) {
    // Without a writer for buffers, each piece is its own Write. On a failure the error alone is
    // returned, although earlier pieces may already have been written.
    auto n = w.Write(std::string_view(static_cast<const char*>(p.iov_base), p.iov_len));
    if (!n) return n;
    total += *n;
  }
  return total;
}

// ---- handlers -----------------------------------------------------------------------------------

Handler Chain(Handler h, const std::vector<MiddlewareFunc>& middleware) {
  // Wrapping from the back makes the first middleware the outermost: the list A, B gives A(B(h)),
  // so A sees the request first.
  for (auto it = middleware.rbegin(); it != middleware.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

RouteHandler Blocking(Handler h) {
  RouteHandler out(std::move(h));
  out.blocking = true;
  return out;
}

RouteHandler Threaded(Handler h) {
  RouteHandler out = Blocking(std::move(h));
  out.threaded = true;
  return out;
}

RouteHandler StreamedBody(Handler h) {
  // The flags build on one another: a streamed body implies a threaded handler, and a threaded one
  // implies blocking.
  RouteHandler out = Threaded(std::move(h));
  out.streamed_body = true;
  return out;
}

void WriteErrorText(ResponseWriter& w, std::string_view body, int status) {
  // A length set earlier for another body would not match this text. The header changes must all
  // come before WriteHeader, after which a ResponseRecorder, for one, no longer takes them into
  // its snapshot.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string text(body);
  text += '\n';
  (void)w.Write(text);
}

void NotFound(ResponseWriter& w, Request&) { WriteErrorText(w, "404 page not found", StatusNotFound); }

// ---- ResponseRecorder ---------------------------------------------------------------------------

void ResponseRecorder::WriteHeader(int status) {
  // The first status stands; later calls change neither the code nor the snapshot.
  if (wrote_header_) return;
  wrote_header_ = true;
  code_ = status;
  // A copy, so changes made to the header after this point do not show in what was recorded as
  // sent.
  snapshot_ = header_;
}

Result<size_t> ResponseRecorder::Write(std::string_view data) {
  // A body written without a status implies 200, and it fixes the headers at that moment.
  if (!wrote_header_) WriteHeader(StatusOK);
  body_.append(data);
  return data.size();
}

}  // namespace zc::http
