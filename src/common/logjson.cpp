/*
 * Turns a Boost.JSON value into compact text by walking it recursively and appending to a single
 * string. EncodeJSON returns that text or the first error met, and GetJSON replaces an error by a
 * log entry and a placeholder.
 */
#include "common/logjson.h"

#include <cmath>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "common/log.h"

namespace zc::log {
namespace {

Error Encode(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      return {};
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return {};
    case boost::json::kind::int64:
      // Integers are printed digit by digit without passing through double, so 9007199254740993
      // stays exact.
      fmt::format_to(std::back_inserter(out), "{}", v.get_int64());
      return {};
    case boost::json::kind::uint64:
      fmt::format_to(std::back_inserter(out), "{}", v.get_uint64());
      return {};
    case boost::json::kind::double_: {
      double d = v.get_double();
      // Checked first because AppendJSONFloat takes finite numbers only.
      if (!std::isfinite(d)) {
        return NewError(fmt::format("json: unsupported value: {}", std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")));
      }
      AppendJSONFloat(out, d);
      return {};
    }
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      AppendJSONString(out, std::string_view(s.data(), s.size()));
      return {};
    }
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        // The first error ends the walk at all levels. The string then holds a torn piece such as
        // "[1,", which EncodeJSON discards by returning the error alone.
        if (auto err = Encode(out, e); err) return err;
      }
      out.push_back(']');
      return {};
    }
    case boost::json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJSONString(out, std::string_view(kv.key().data(), kv.key().size()));
        out.push_back(':');
        if (auto err = Encode(out, kv.value()); err) return err;
      }
      out.push_back('}');
      return {};
    }
  }
  return {};
}

}  // namespace

Result<std::string> EncodeJSON(const boost::json::value& value) {
  std::string out;
  if (auto err = Encode(out, value); err) return Fail(err);
  return out;
}

std::string GetJSON(const boost::json::value& value) {
  auto text = EncodeJSON(value);
  if (!text) {
    // The placeholder is itself valid JSON, so a caller can still embed the result in a larger
    // JSON text.
    StandardLogger().Error(text.error().Message());
    return "null";
  }
  return std::move(*text);
}

}  // namespace zc::log
