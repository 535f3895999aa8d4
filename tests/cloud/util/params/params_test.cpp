/*
 * Checks how request values are read from path, form, header and query, and how the client address
 * is worked out behind proxies. Requests are built by hand, and each getter is tried with a good,
 * a missing, an empty and a malformed value wherever these differ. Getters ending in Ensure report
 * an error, while their plain counterparts fall back to a default or to false. The address tests
 * change a trust rule shared by the whole process, so they put the default back before they end.
 */
#include "cloud/util/params/params.h"

#include <gtest/gtest.h>

#include "cloud/errors/apperror.h"

namespace zc::util {
namespace {

// Content-Type is set only when there is a body, so content_type has no effect on a request
// without one. The peer is a loopback address.
http::Request Req(std::string method, std::string query, std::string body = "",
                  std::string content_type = "application/x-www-form-urlencoded") {
  http::Request r;
  r.method = std::move(method);
  r.raw_query = std::move(query);
  r.body = std::move(body);
  if (!r.body.empty()) r.header.Add("Content-Type", content_type);
  r.remote_addr = "127.0.0.1:4000";
  return r;
}

// Path, header and query getters all pass this parser message on unchanged; the form getter words
// its own.
const std::string kBadSyntax = R"(strconv.ParseInt: parsing "x1": invalid syntax)";

TEST(Params, PathInt64) {
  http::Request r;
  // The value of "big" is 2^63, one more than the largest int64_t, so it is well formed but out of
  // range. An empty path value counts as missing, unlike in the query, where it reaches the
  // parser.
  r.params = {{"id", "42"}, {"neg", "-7"}, {"bad", "x1"}, {"empty", ""}, {"big", "9223372036854775808"}};
  EXPECT_EQ(GetPathInt64ParamEnsure(r, "id").value(), 42);
  EXPECT_EQ(GetPathInt64ParamEnsure(r, "neg").value(), -7);
  EXPECT_EQ(GetPathInt64ParamEnsure(r, "missing").error().Message(), "no such parameter: missing");
  EXPECT_EQ(GetPathInt64ParamEnsure(r, "empty").error().Message(), "no such parameter: empty");
  EXPECT_EQ(GetPathInt64ParamEnsure(r, "bad").error().Message(), kBadSyntax);
  EXPECT_EQ(GetPathInt64ParamEnsure(r, "big").error().Message(),
            R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)");
  EXPECT_EQ(GetPathInt64Param(r, "id", 5), 42);
  // The plain getter hides the reason: missing, empty, malformed and out of range all give the
  // default.
  for (const char* name : {"missing", "empty", "bad", "big"}) EXPECT_EQ(GetPathInt64Param(r, name, 5), 5) << name;
}

TEST(Params, FormValuesComeFromTheBodyBeforeTheQuery) {
  // "s" and "n" appear in both places to show that the body wins, and "only" shows the fall back
  // to the query. "empty" is present in the body without a value and is still reported as not
  // found.
  auto r = Req("POST", "s=query&only=q&n=9", "s=body&n=12&bad=x1&t=20240305T070809.5&b=T&empty=");
  EXPECT_EQ(GetPostParamStringEnsure(r, "s").value(), "body");
  EXPECT_EQ(GetPostParamStringEnsure(r, "only").value(), "q");
  EXPECT_EQ(GetPostParamStringEnsure(r, "empty").error().Message(), "param not found: empty");
  EXPECT_EQ(GetPostParamStringEnsure(r, "none").error().Message(), "param not found: none");

  EXPECT_EQ(GetPostParamInt64Ensure(r, "n").value(), 12);
  EXPECT_EQ(GetPostParamInt64Ensure(r, "bad").error().Message(), "unable to parse int: x1");
  EXPECT_EQ(GetPostParamInt64Ensure(r, "none").error().Message(), "param not found: none");

  auto t = GetPostParamTimeEnsure(r, "t");
  ASSERT_TRUE(t) << t.error().Message();
  // Formatting the parsed time gives the input back, so the half second survives.
  EXPECT_EQ(FormatVMSTime(*t), "20240305T070809.5");
  EXPECT_EQ(GetPostParamTimeEnsure(r, "none").error().Message(), "not such parameter: none");
  auto bad_time = GetPostParamTimeEnsure(r, "s");
  ASSERT_FALSE(bad_time);
  // rfind with position 0 is a prefix test: the rest of the parser's message is left open. The
  // parser's error is also kept as the single cause.
  EXPECT_EQ(bad_time.error().Message().rfind("parsing time with err: parsing time \"body\"", 0), 0u)
      << bad_time.error().Message();
  EXPECT_EQ(bad_time.error().Causes().size(), 1u);

  // The bool getter has no error result, so a value that is no bool ("body") and a missing one
  // both read as false.
  EXPECT_TRUE(GetPostParamBool(r, "b"));
  EXPECT_FALSE(GetPostParamBool(r, "s"));
  EXPECT_FALSE(GetPostParamBool(r, "none"));

  // A GET request has no form body: only the query counts.
  auto g = Req("GET", "s=query", "s=body");
  EXPECT_EQ(GetPostParamStringEnsure(g, "s").value(), "query");
  // Multipart text fields count as form values; file parts do not.
  std::string mp =
      "--XX\r\nContent-Disposition: form-data; name=\"s\"\r\n\r\nmulti\r\n"
      "--XX\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\nfile\r\n--XX--\r\n";
  // The boundary here must match the --XX separators in mp, or the parts are not found. Only the
  // part with a filename counts as a file, so "f" is not a form value.
  auto m = Req("PUT", "", mp, "multipart/form-data; boundary=XX");
  EXPECT_EQ(GetPostParamStringEnsure(m, "s").value(), "multi");
  EXPECT_FALSE(GetPostParamStringEnsure(m, "f"));
}

TEST(Params, PostBoolTable) {
  // These spellings are the whole accepted set tried here. Case matters beyond them: "tRUE" in the
  // next list reads as false, and so does "yes".
  for (const char* v : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_TRUE(GetPostParamBool(Req("POST", "", std::string("b=") + v), "b")) << v;
    EXPECT_TRUE(GetGetBoolParam(Req("GET", std::string("b=") + v), "b")) << v;
  }
  for (const char* v : {"0", "false", "yes", "tRUE", ""}) {
    EXPECT_FALSE(GetPostParamBool(Req("POST", "", std::string("b=") + v + "&x=1"), "b")) << v;
    EXPECT_FALSE(GetGetBoolParam(Req("GET", std::string("b=") + v), "b")) << v;
  }
}

TEST(Params, Headers) {
  http::Request r;
  r.header.Add("X-Count", "17");
  r.header.Add("X-Bad", "x1");
  r.header.Add("X-Empty", "");
  // Header names match in any case: X-Count is found as x-count and as X-COUNT.
  EXPECT_EQ(GetHeaderInt64Ensure(r, "x-count").value(), 17);
  EXPECT_EQ(GetHeaderStringEnsure(r, "X-COUNT").value(), "17");

  auto missing = GetHeaderStringEnsure(r, "X-Foo");
  auto v = As<apperror::ValidationError>(missing.error());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->App().Key, "header.not.found");
  EXPECT_EQ(v->App().Desc, "headerX-Foois not found");
  // A header that is present but empty gives the same error as a missing one.
  EXPECT_EQ(As<apperror::ValidationError>(GetHeaderStringEnsure(r, "X-Empty").error())->App().Desc,
            "headerX-Emptyis not found");

  // The integer getter shares the Key with the string getter but not the Desc, so only Key
  // identifies the case across both.
  auto missing_int = As<apperror::ValidationError>(GetHeaderInt64Ensure(r, "X-Foo").error());
  ASSERT_TRUE(missing_int);
  EXPECT_EQ(missing_int->App().Key, "header.not.found");
  EXPECT_EQ(missing_int->App().Desc, "header not foundX-Foois not found");

  auto bad = GetHeaderInt64Ensure(r, "X-Bad");
  auto bv = As<apperror::ValidationError>(bad.error());
  ASSERT_TRUE(bv);
  EXPECT_EQ(bv->App().Key, "value.not.parsed");
  EXPECT_EQ(bv->App().Desc, "value for key X-Bad not parsed");
  // The parser's error is kept inside the validation error, so the cause can still be read.
  ASSERT_TRUE(bv->App().Err);
  EXPECT_EQ(bv->App().Err.Message(), kBadSyntax);
}

TEST(Params, QueryGetters) {
  // In a query + and %20 both decode to a space, so ids becomes " 1 , 2,3 " and tests trimming
  // around each number.
  auto r = Req("GET", "s=text&empty=&n=-5&bad=x1&ids=+1+,+2,3+&holes=1,,2&one=8&blankids=%201%20");
  EXPECT_EQ(GetGetStringParam(r, "s", "def"), "text");
  EXPECT_EQ(GetGetStringParam(r, "empty", "def"), "");  // present and empty: not the default
  EXPECT_EQ(GetGetStringParam(r, "none", "def"), "def");

  EXPECT_EQ(GetGetInt64Param(r, "n", 3), -5);
  // The default covers a malformed and an empty value as well as a missing one, while the string
  // getter above keeps the empty value.
  EXPECT_EQ(GetGetInt64Param(r, "bad", 3), 3);
  EXPECT_EQ(GetGetInt64Param(r, "empty", 3), 3);
  EXPECT_EQ(GetGetInt64Param(r, "none", 3), 3);

  EXPECT_EQ(GetGetInt64ParamEnsure(r, "n").value(), -5);
  EXPECT_EQ(GetGetInt64ParamEnsure(r, "none").error().Message(), "query parameter none doesn't exist");
  EXPECT_EQ(GetGetInt64ParamEnsure(r, "bad").error().Message(), kBadSyntax);
  EXPECT_EQ(GetGetInt64ParamEnsure(r, "empty").error().Message(), R"(strconv.ParseInt: parsing "": invalid syntax)");

  // The value is split at commas, each piece is trimmed and then parsed. One bad piece fails the
  // whole list: "1,,2" has an empty middle piece, and an empty value is one empty piece, not an
  // empty list.
  EXPECT_EQ(GetGetInt64ParamManyValuesEnsure(r, "ids").value(), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(GetGetInt64ParamManyValuesEnsure(r, "blankids").value(), (std::vector<int64_t>{1}));
  EXPECT_EQ(GetGetInt64ParamManyValuesEnsure(r, "one").value(), (std::vector<int64_t>{8}));
  EXPECT_EQ(GetGetInt64ParamManyValuesEnsure(r, "holes").error().Message(), R"(strconv.ParseInt: parsing "": invalid syntax)");
  EXPECT_EQ(GetGetInt64ParamManyValuesEnsure(r, "empty").error().Message(), R"(strconv.ParseInt: parsing "": invalid syntax)");
  EXPECT_EQ(GetGetInt64ParamManyValuesEnsure(r, "none").error().Message(), "query parameter none doesn't exist");
}

TEST(Params, ClientIPHonoursForwardingOnlyFromTrustedProxies) {
  // The first three fields feed the request and want is the expected address without its port or
  // brackets.
  struct Case {
    std::string remote, xff, real, want;
  };
  const std::vector<Case> cases = {
      // A direct client cannot choose its address.
      {"203.0.113.7:5000", "1.2.3.4", "5.6.7.8", "203.0.113.7"},
      {"[2001:db8::1]:5000", "1.2.3.4", "", "2001:db8::1"},
      // Only loopback is a proxy unless the installation names others: a peer on the local
      // network, or one of link-local addresses, is a client like any other.
      {"10.1.1.1:5000", "198.51.100.1", "9.9.9.9", "10.1.1.1"},
      {"192.168.1.7:5000", "", "9.9.9.9", "192.168.1.7"},
      {"169.254.3.3:5000", "198.51.100.1", "", "169.254.3.3"},
      {"[fd00::1]:5000", "198.51.100.1", "", "fd00::1"},
      // Behind a local proxy: the right-most address that is not a trusted proxy.
      {"127.0.0.1:5000", "198.51.100.1, 203.0.113.9", "", "203.0.113.9"},
      {"127.0.0.1:5000", "198.51.100.1, 10.0.0.5", "", "10.0.0.5"},
      {"[::1]:5000", "[2001:db8::5]", "", "2001:db8::5"},
      {"127.0.0.1:5000", "127.0.0.2, 127.0.0.3", "", "127.0.0.2"},  // all trusted: the left-most
      {"127.0.0.1:5000", "", "198.51.100.4", "198.51.100.4"},        // X-Real-IP from the proxy
      {"127.0.0.1:5000", "", "", "127.0.0.1"},
      {"127.0.0.1:5000", "not-an-ip", "", "127.0.0.1"},
      {"", "", "", ""},
  };
  for (const auto& tc : cases) {
    http::Request r;
    r.remote_addr = tc.remote;
    // An empty string in the table means that the header is absent, not that it is sent empty.
    if (!tc.xff.empty()) r.header.Add("X-Forwarded-For", tc.xff);
    if (!tc.real.empty()) r.header.Add("X-Real-IP", tc.real);
    EXPECT_EQ(GetClientIP(r), tc.want) << tc.remote << " / " << tc.xff << " / " << tc.real;
  }

  // A proxy outside the default ranges must be named; loopback can be distrusted.
  http::Request r;
  r.remote_addr = "198.51.100.20:443";
  r.header.Add("X-Forwarded-For", "203.0.113.50");
  EXPECT_EQ(GetClientIP(r), "198.51.100.20");
  // Replaces the rule for the whole process: the range makes this peer a proxy, and loopback loses
  // the trust it has by default, as the next request shows.
  SetClientIPTrust({.loopback = false, .ranges = {"198.51.100.0/24"}});
  EXPECT_EQ(GetClientIP(r), "203.0.113.50");
  r.remote_addr = "127.0.0.1:1";
  EXPECT_EQ(GetClientIP(r), "127.0.0.1");
  // An empty value restores the default, in which loopback is a proxy. Later tests in this process
  // rely on it.
  SetClientIPTrust({});
  EXPECT_EQ(GetClientIP(r), "203.0.113.50");
}

// The programs' trusted-proxy setting: exactly the networks it lists; an entry that names no
// network stops start-up and changes nothing.
TEST(Params, TheTrustedProxySettingNamesExactlyItsNetworks) {
  // Two probes, one peer on a private network and one on loopback, show after each change which
  // networks are trusted.
  http::Request lan;
  lan.remote_addr = "10.2.3.4:443";
  lan.header.Add("X-Forwarded-For", "203.0.113.60");
  http::Request local;
  local.remote_addr = "127.0.0.1:443";
  local.header.Add("X-Real-IP", "203.0.113.61");
  // A bare address is accepted next to a network, blanks around an entry are dropped and an empty
  // entry is skipped. A false result means no error.
  ASSERT_FALSE(http::SetTrustedProxies({"10.0.0.0/8", " 192.0.2.1 ", ""}));
  EXPECT_EQ(GetClientIP(lan), "203.0.113.60");
  EXPECT_EQ(GetClientIP(local), "127.0.0.1") << "loopback is trusted only when listed";
  for (const auto& bad : std::vector<std::string>{"10.0.0.0/33", "proxy.example", "10.0.0.0/8x"}) {
    // The valid loopback entry comes first, so applying entries one by one before the bad one is
    // met would already change the rule. The bad ones are a prefix longer than 32 bits, a host
    // name and trailing text.
    Error err = http::SetTrustedProxies({"127.0.0.0/8", bad});
    EXPECT_EQ(err.Message(), "invalid trusted proxy \"" + bad + "\"");
    EXPECT_EQ(GetClientIP(lan), "203.0.113.60") << "a refused setting leaves the rule as it was";
  }
  ASSERT_FALSE(http::SetTrustedProxies({}));
  EXPECT_EQ(GetClientIP(local), "127.0.0.1") << "an empty list trusts no peer";
  ASSERT_FALSE(http::SetTrustedProxies({"127.0.0.0/8", "::1/128"}));
  EXPECT_EQ(GetClientIP(local), "203.0.113.61");
  EXPECT_EQ(GetClientIP(lan), "10.2.3.4");
  SetClientIPTrust({});
}

}  // namespace
}  // namespace zc::util
