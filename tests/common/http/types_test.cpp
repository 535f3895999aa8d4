/*
 * Drives the HTTP value types and the functions that read requests entirely in memory. Most tests
 * fill a Header, Values or Request by hand, or pass raw text to a parser, and compare the result
 * with literal strings, so the exact wording of error messages is part of what is pinned down.
 * Where a handler runs, a ResponseRecorder stands in for the connection and keeps the status,
 * headers and body. Several tests walk a table of cases and stream the input into each
 * expectation, so that a failure names its row. Each test builds its own objects, so they can run
 * in any order.
 */
#include "common/http/http.h"
#include "common/http/mediatype.h"
#include "common/http/target.h"
#include "common/http/texts.h"

#include <gtest/gtest.h>

namespace zc::http {
namespace {

TEST(Header, CaseInsensitiveNamesKeepOrderAndRepeats) {
  Header h;
  h.Add("X-Request-Id", "a");
  h.Add("x-request-id", "b");
  h.Add("Content-Type", "text/plain");
  // With repeats, Get yields the earliest value added, while Values yields them all in the order
  // of adding.
  EXPECT_EQ(h.Get("X-REQUEST-ID"), "a");
  EXPECT_EQ(h.Values("x-Request-Id"), (std::vector<std::string_view>{"a", "b"}));
  h.Set("X-Request-ID", "c");  // replaces both, in the first one's place
  ASSERT_EQ(h.Size(), 2u);
  // The surviving field keeps the spelling it was first added with, not the one passed to Set
  // ("X-Request-ID").
  EXPECT_EQ(h.Fields()[0].name, "X-Request-Id");
  EXPECT_EQ(h.Fields()[0].value, "c");
  h.Add("Empty", "");
  EXPECT_TRUE(h.Has("empty"));
  // Find tells a field that is present but empty from one that is absent, which a plain string
  // result could not.
  EXPECT_EQ(h.Find("EMPTY"), std::optional<std::string_view>(""));
  EXPECT_EQ(h.Find("missing"), std::nullopt);
  h.Del("content-type");
  EXPECT_FALSE(h.Has("Content-Type"));
}

TEST(Query, ParsingAndEscapes) {
  // Three pieces are malformed: "c=%zz" has no hex digits, "d=%4" is cut short and "e;f=1" holds a
  // semicolon. The error speaks of %zz because it comes first, and the pieces after it are still
  // read, down to "g=".
  auto [v, err] = ParseQuery("a=1&b=x+y%21&a=2&flag&=empty-name&c=%zz&d=%4&e;f=1&g=");
  // Pairs with bad escapes or ";" are skipped; the first problem is reported.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(v.All("a"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(v.Get("b"), "x y!");
  EXPECT_EQ(v.Find("flag"), std::optional<std::string_view>(""));
  EXPECT_EQ(v.Find("g"), std::optional<std::string_view>(""));
  // A piece that starts with '=' is kept under the empty name.
  EXPECT_EQ(v.Get(""), "empty-name");
  EXPECT_FALSE(v.Has("c"));
  EXPECT_FALSE(v.Has("d"));
  EXPECT_FALSE(v.Has("e"));

  EXPECT_EQ(Unescape("a%2Fb+c", false).value(), "a/b+c");
  // The flag decides whether '+' means a space; the percent escapes are decoded either way.
  EXPECT_EQ(Unescape("a%2Fb+c", true).value(), "a/b c");
  EXPECT_FALSE(Unescape("%", false));
  EXPECT_FALSE(Unescape("%g0", false));
  // A space becomes '+' in a query but %20 in a path, and a non-ASCII letter is escaped byte by
  // byte: é is the two UTF-8 bytes C3 A9.
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
  Values out;
  out.Add("k", "v w");
  out.Add("x&y", "1");
  EXPECT_EQ(out.Encode(), "k=v+w&x%26y=1");
}

// A query string or form body holds at most kMaxFormFields fields: reading stops after them with
// ErrTooManyFields(), whatever came before, so no request makes binding cost more.
TEST(Query, ReadingStopsAfterTheMostFieldsAFormMayHold) {
  // Builds n distinct fields: fields(3, "&") gives "k0=v&k1=v&k2=v".
  auto fields = [](size_t n, std::string_view sep) {
    std::string q;
    for (size_t i = 0; i < n; ++i) q += (i ? std::string(sep) : std::string()) + "k" + std::to_string(i) + "=" + "v";
    return q;
  };
  // The second binding is the error, so a false value here means that exactly the limit was
  // accepted.
  auto [full, ok] = ParseQuery(fields(kMaxFormFields, "&"));
  EXPECT_FALSE(ok);
  EXPECT_EQ(full.Pairs().size(), kMaxFormFields);
  // Pieces that yield no pair count towards the limit too. In the second input the bad escape plus
  // kMaxFormFields good fields is one too many, and the limit's error wins over the earlier escape
  // error; the third input is nothing but separators.
  for (std::string q : {fields(kMaxFormFields + 1, "&"), "a=%zz&" + fields(kMaxFormFields, "&"),
                        std::string(kMaxFormFields + 1, '&')}) {
    auto [v, err] = ParseQuery(q);
    EXPECT_EQ(err, ErrTooManyFields());
    EXPECT_EQ(err.Message(), "http: too many fields in a query string or form body (more than 10000)");
    // An upper bound, not an equality, because skipped pieces use up the limit without adding a
    // pair.
    EXPECT_LE(v.Pairs().size(), kMaxFormFields);
  }
  std::string parts;
  // The loop runs to <=, which makes one part more than allowed. All share the name "k", so
  // repeats are counted one by one.
  for (size_t i = 0; i <= kMaxFormFields; ++i) parts += "--b\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\nv\r\n";
  auto [some, cut] = ParseMultipartFields(parts + "--b--\r\n", "b");
  EXPECT_EQ(cut, ErrTooManyFields());
  EXPECT_EQ(some.Pairs().size(), kMaxFormFields);
  // The request keeps the refusal of each.
  Request r;
  r.method = "POST";
  r.raw_query = fields(kMaxFormFields + 1, "&");
  r.header.Add("Content-Type", "multipart/form-data; boundary=b");
  r.body = parts + "--b--\r\n";
  EXPECT_EQ(r.QueryError(), ErrTooManyFields());
  EXPECT_EQ(r.PostFormError(), ErrTooManyFields());
}

TEST(HeaderValues, MediaTypesAndParametersAsClientsWriteThem) {
  struct Case {
    std::string_view value, media, boundary;
  };
  // A quoted value may hold ';' without ending the parameter, and a backslash inside it escapes a
  // quote. Unquoted values lose the blanks around them but keep inner ones, as in "x y". A
  // parameter without '=' reads as empty.
  for (const Case& c : std::initializer_list<Case>{
           {"multipart/form-data; boundary=b", "multipart/form-data", "b"},
           {"Multipart/Form-Data;boundary=\"a;b=c\"", "multipart/form-data", "a;b=c"},
           {"  multipart/form-data ;  BOUNDARY = x y ; charset=utf-8", "multipart/form-data", "x y"},
           {"multipart/form-data; charset=\"u;8\"; boundary=z", "multipart/form-data", "z"},
           {"multipart/form-data; boundary=\"q\\\"r\"", "multipart/form-data", "q\"r"},
           {"multipart/form-data; boundary", "multipart/form-data", ""},
           {"application/JSON", "application/json", ""},
           {"", "", ""},
       }) {
    EXPECT_EQ(MediaType(c.value), c.media) << c.value;
    EXPECT_EQ(HeaderParam(c.value, "boundary"), c.boundary) << c.value;
  }
  using Params = std::vector<std::pair<std::string, std::string>>;
  // Parameter names come back lower-cased and in their written order.
  EXPECT_EQ(HeaderParams(R"(form-data; filename="a;b.jpg"; Name="f")"), (Params{{"filename", "a;b.jpg"}, {"name", "f"}}));

  // A form's field may carry a ';' in its quoted name.
  Request r;
  r.method = "POST";
  r.header.Add("Content-Type", "Multipart/Form-Data; boundary=\"b\"");
  r.body = "--b\r\nContent-Disposition: form-data; name=\"a;b\"\r\n\r\nv\r\n--b--\r\n";
  EXPECT_FALSE(r.PostFormError());
  EXPECT_EQ(r.PostForm().Get("a;b"), "v");
}

TEST(Handlers, ChainRunsTheFirstMiddlewareOutermostAndErrorsAreText) {
  std::string trace;
  auto mw = [&](std::string name) -> MiddlewareFunc {
    return [&trace, name](Handler next) -> Handler {
      // The name and the next handler are captured by value because this closure outlives the
      // calls that made it; trace can be a reference, as it lives until the test ends.
      return [&trace, name, next](ResponseWriter& w, Request& r) {
        trace += name + ">";
        next(w, r);
        trace += "<" + name;
      };
    };
  };
  Handler h = Chain([&](ResponseWriter& w, Request&) { trace += "h"; WriteErrorText(w, "nope", StatusForbidden); },
                    {mw("a"), mw("b")});
  ResponseRecorder rec;
  Request req;
  h(rec, req);
  // The list {a, b} nests as a(b(h)): a is entered first and left last.
  EXPECT_EQ(trace, "a>b>h<b<a");
  EXPECT_EQ(rec.Code(), 403);
  // WriteErrorText ends the message with a newline.
  EXPECT_EQ(rec.Body(), "nope\n");
  EXPECT_EQ(rec.ResultHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(rec.ResultHeader().Get("X-Content-Type-Options"), "nosniff");
}

TEST(Request, KeepAliveFollowsVersionAndConnectionTokens) {
  struct Case {
    int version;
    const char* connection;
    bool keep;
  };
  // Version 11 keeps the connection unless told to close, version 10 closes it unless asked to
  // keep it. The header is read as a comma-separated list in any letter case, and close beats
  // keep-alive when both are given.
  for (const auto& tc : std::vector<Case>{{11, nullptr, true},
                                          {11, "close", false},
                                          {11, "Upgrade, Close", false},
                                          {10, nullptr, false},
                                          {10, "keep-alive", true},
                                          {10, "Keep-Alive, close", false}}) {
    Request r;
    r.version = tc.version;
    if (tc.connection) r.header.Add("Connection", tc.connection);
    // The null check matters: streaming a null char pointer is undefined behaviour.
    EXPECT_EQ(r.KeepAlive(), tc.keep) << tc.version << " " << (tc.connection ? tc.connection : "");
  }
}

TEST(Request, ReadTargetSplitsPathAndQueryAsTheServerReadsThem) {
  struct Case {
    const char* target;
    bool ok;
    const char* path;
    const char* raw_path;
    const char* raw_query;
    const char* host;  // after reading, from an empty one
  };
  // raw_path keeps the escapes, so "/p%2Fq" stays distinguishable from a real "/p/q". An empty
  // path becomes "/", and a fragment is dropped.
  for (const auto& tc : std::vector<Case>{
           {"/a%20b/c?x=1&y=two+words", true, "/a b/c", "/a%20b/c", "x=1&y=two+words", ""},
           {"/plain", true, "/plain", "/plain", "", ""},
           {"?only=query#frag", true, "/", "/", "only=query", ""},
           {"http://cam.example:8080/p%2Fq?z", true, "/p/q", "/p%2Fq", "z", "cam.example:8080"},
           {"https://cam.example", true, "/", "/", "", "cam.example"},
           {"https://cam.example?k=v", true, "/", "/", "k=v", "cam.example"},
           {"/bad%zz?x=1", false, "", "/bad%zz", "x=1", ""},
       }) {
    Request r;
    r.target = tc.target;
    EXPECT_EQ(ReadTarget(r), tc.ok) << tc.target;
    // On failure the decoded path is not compared, though raw_path and raw_query are still
    // expected to be filled in.
    if (tc.ok) EXPECT_EQ(r.path, tc.path) << tc.target;
    EXPECT_EQ(r.raw_path, tc.raw_path) << tc.target;
    EXPECT_EQ(r.raw_query, tc.raw_query) << tc.target;
    EXPECT_EQ(r.host, tc.host) << tc.target;
  }
  // The Host header's value stays; a target read again leaves no query of the last one behind.
  Request r;
  r.host = "front";
  r.target = "http://back/x?q=1";
  ASSERT_TRUE(ReadTarget(r));
  // The target's own host fills r.host when that is empty, and otherwise leaves it alone.
  EXPECT_EQ(r.host, "front");
  r.target = "/y";
  ASSERT_TRUE(ReadTarget(r));
  EXPECT_EQ(r.raw_query, "");
}

TEST(RequestTexts, AJSONBodyIsLookedAtWhateverTheLetterCaseOfItsType) {
  // A NUL character in a JSON body's text is refused before any handler reads it, for every
  // spelling of a JSON media type; other bodies are their handlers' to read.
  for (const char* type : {"application/json", "Application/JSON; Charset=utf-8", "APPLICATION/JSON",
                           "application/problem+JSON"}) {
    Request r;
    r.method = "POST";
    r.path = "/x";
    r.header.Add("Content-Type", type);
    r.body = R"({"name":"a\u0000b"})";
    auto err = FindBadText(r);
    ASSERT_TRUE(err) << type;
    EXPECT_EQ(err.Message(), "name holds a NUL character") << type;
    // The byte FF occurs nowhere in valid UTF-8. This message names the body as a whole, not the
    // member.
    r.body = "{\"name\":\"\xff\"}";
    err = FindBadText(r);
    ASSERT_TRUE(err) << type;
    EXPECT_EQ(err.Message(), "body is not valid UTF-8") << type;
  }
  Request plain;
  plain.path = "/x";
  plain.header.Add("Content-Type", "text/plain");
  plain.body = "a\xff";
  EXPECT_FALSE(FindBadText(plain));
}

// The numbers of a JSON body that a stored document cannot hold as written: more digits after
// the point than PostgreSQL's numeric type keeps (16383, as written, the exponent counted, zero
// too), or before it (131072), or an exponent beyond what it reads; named by their member. Every other number passes, as does what is
// no number (inside strings) and a body that is not JSON.
TEST(RequestTexts, NumbersBeyondTheStoreAreNamedByTheirMember) {
  const std::string after = "16383 digits after the point", before = "131072 digits before the point";
  // Places after the point are the written decimals minus the exponent: 0.0000000001e-16373 has 10
  // + 16373 = 16383 and passes, while 1.5000e-16380 has 4 + 16380 = 16384 and fails, trailing
  // zeros included. Before the point, 12e131070 has 2 + 131070 = 131072 digits and passes. Zero
  // has no digits there, so only its exponent can be too large.
  struct Case {
    std::string body;
    // The member is the innermost one around the number, as "c" in the nested case, or "body" when
    // there is none.
    std::string found;  // "" when the body passes, else "<member>/<what it exceeds>"
  } cases[] = {
      {"1e-16383", ""},
      {"1e-16384", "body/" + after},
      {"[0e-20000]", "body/" + after},
      {R"({"a":-0.0e-16383})", "a/" + after},
      {R"({"a":1.5000e-16380})", "a/" + after},
      {R"({"a":0.0000000001e-16373})", ""},
      {R"({"a":0.0000000001e-16374})", "a/" + after},
      {R"({"a":1E-99999999999999999999999})", "a/" + after},
      {R"({"a":1e+16383,"b":[1,2,{"c":1e-16384}]})", "c/" + after},
      {R"({"a":0.)" + std::string(16383, '7') + "}", ""},
      {R"({"a":0.)" + std::string(16384, '0') + "}", "a/" + after},
      {"12e131070", ""},
      {"12e131071", "body/" + before},
      {"0.1e131072", ""},
      {"0.1e131073", "body/" + before},
      {"0e999999999", ""},
      {"0e1073741822", ""},
      {"[0e1073741823]", "body/an exponent of more than 1073741822"},
      {"[0e+99999999999999999999]", "body/an exponent of more than 1073741822"},
      {R"({"a":-)" + std::string(131072, '9') + "}", ""},
      {R"({"a":-1)" + std::string(131072, '0') + "}", "a/" + before},
      {R"({"x":"1e-16384","y":["e-99999"]})", ""},
      {R"({"1e-16384":true,"a":null})", ""},
      {R"({"a":123456789012345678901234567890.5e-3})", ""},
      {R"({"a":1e-)", ""},
      {"-", ""},
  };
  for (const auto& c : cases) {
    Request r;
    r.path = "/x";
    r.header.Add("Content-Type", "application/json");
    r.body = c.body;
    auto err = FindNumberBeyondTheStore(r);
    // Some bodies run past 131072 characters, so failures print just their start.
    const std::string shown = c.body.substr(0, 60);
    if (c.found.empty()) {
      EXPECT_FALSE(err) << shown << ": " << err.Message();
      continue;
    }
    // Splits at the first slash: "a/16383 digits after the point" becomes "a holds a number with
    // more than 16383 digits after the point".
    const size_t slash = c.found.find('/');
    ASSERT_TRUE(err) << shown;
    EXPECT_EQ(err.Message(), c.found.substr(0, slash) + " holds a number with more than " + c.found.substr(slash + 1))
        << shown;
    // FindBadText itself leaves numbers alone.
    EXPECT_FALSE(FindBadText(r)) << shown;
  }
  Request plain;
  plain.path = "/x";
  plain.header.Add("Content-Type", "text/plain");
  // The same digits are refused in a JSON body; the media type makes the difference.
  plain.body = "1e-16384";
  EXPECT_FALSE(FindNumberBeyondTheStore(plain));
}

}  // namespace
}  // namespace zc::http
