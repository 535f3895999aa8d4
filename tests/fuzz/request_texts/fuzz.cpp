// The check of a request's texts before an operation runs: a query string and a JSON body made of
// the input, looked at for NUL bytes and bytes that are not UTF-8, and for numbers that a stored
// document cannot hold.
//
// What must hold besides "no crash, no sanitizer report": a request the check lets through has a
// valid UTF-8 body, and when that body parses as JSON, no string in it (member names included)
// holds a NUL; a refused number is named by what it exceeds.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/json.hpp>

#include "common/http/texts.h"
#include "common/boostlib/json_parse.h"

namespace {

bool HoldsNul(const boost::json::value& v) {
  if (v.is_string()) return std::string_view(v.as_string()).find('\0') != std::string_view::npos;
  if (v.is_array()) {
    for (const auto& e : v.as_array()) {
      if (HoldsNul(e)) return true;
    }
  }
  if (v.is_object()) {
    for (const auto& m : v.as_object()) {
      if (m.key().find('\0') != std::string_view::npos || HoldsNul(m.value())) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  zc::http::Request r;
  r.method = "POST";
  r.path = "/lpr/list";
  r.raw_query = in.ConsumeRandomLengthString(256);
  // No type, or a JSON type in one of its spellings (media types are case-insensitive).
  static const char* const kTypes[] = {"", "application/json", "Application/JSON; Charset=utf-8",
                                       "application/vnd.api+JSON"};
  if (const char* type = kTypes[in.ConsumeIntegralInRange<size_t>(0, 3)]; *type) r.header.Set("Content-Type", type);
  r.body = in.ConsumeRemainingBytesAsString();
  if (auto beyond = zc::http::FindNumberBeyondTheStore(r)) {
    const std::string m = beyond.Message();
    if (m.find(" holds a number with more than ") == std::string::npos) std::abort();
  }
  auto bad = zc::http::FindBadText(r);
  if (bad) {
    if (bad.Message().empty()) std::abort();
    return 0;
  }
  if (r.header.Get("Content-Type").empty()) return 0;
  boost::system::error_code ec;
  boost::json::parse_options opts;
  opts.max_depth = 64;
  auto v = zc::boostjson::Parse(r.body, ec, opts);
  if (!ec && HoldsNul(v)) {
    std::fprintf(stderr, "a NUL passed the check: %s\n", r.body.c_str());
    std::abort();
  }
  return 0;
}
