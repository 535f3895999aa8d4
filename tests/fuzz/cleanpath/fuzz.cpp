// The cleaning of a request path and the lookup of a router that matches cleaned paths and
// methods in upper case: the input is a method and a path as a client sends them.
//
// What must hold besides "no crash, no sanitizer report": a cleaned path begins with "/", has no
// empty, "." or ".." segment and no trailing slash, cleaning it again leaves it as it is, and it
// finds the same route as the path it came from.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "../check.h"
#include "common/http/match.h"
#include "common/http/router.h"

namespace {

const zc::http::Router& Routes() {
  static const zc::http::Router* router = [] {
    auto* r = new zc::http::Router(zc::http::NewRouter({.upper_method = true, .clean_path = true, .head_by_get = false}));
    auto none = [](zc::http::ResponseWriter&, zc::http::Request&) {};
    for (const char* p : {"/", "/api/v1/data", "/api/v1/data/", "/api/v1/data/heartbeat", "/a/:id/b", "/a/:id/*rest",
                          "/swagger.json"}) {
      r->GET(p, none);
    }
    r->POST("/a/:id/b", none);
    return r;
  }();
  return *router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string method = in.ConsumeRandomLengthString(16);
  std::string path = in.ConsumeRemainingBytesAsString();

  const std::string clean = zc::http::CleanPath(path);
  zc::fuzz::Check(!clean.empty() && clean.front() == '/', "a cleaned path begins with a slash");
  zc::fuzz::Check(clean.size() == 1 || clean.back() != '/', "a cleaned path has no trailing slash");
  zc::fuzz::Check(clean.find("//") == std::string::npos, "a cleaned path has no empty segment");
  zc::fuzz::Check((clean + "/").find("/./") == std::string::npos && (clean + "/").find("/../") == std::string::npos,
                  "a cleaned path has no dot segment");
  zc::fuzz::Check(zc::http::CleanPath(clean) == clean, "cleaning a cleaned path changes nothing");

  zc::http::Request a;
  a.method = method;
  a.raw_path = path;
  zc::http::Request b;
  b.method = method;
  b.raw_path = clean;
  const auto& ra = Routes().Route(a);
  const auto& rb = Routes().Route(b);
  zc::fuzz::Check(&ra == &rb && a.route == b.route, "a path and its cleaned form find the same route");
  return 0;
}
