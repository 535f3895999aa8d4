#include "common/boostlib/json_parse.h"

#include <charconv>
#include <cmath>
#include <string>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

namespace zc::boostjson {

namespace {

namespace bj = boost::json;

// Builds the value as Boost's own parser does; only doubles are taken from their text.
struct Handler {
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  explicit Handler(bj::storage_ptr temp) : st(std::move(temp)) {}

  bj::value_stack st;
  std::string number;  // the text of a number given in parts

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(std::size_t n, bj::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t n, bj::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view s, bj::error_code&) {
    // "-0" is the negative zero of a double, as Go reads it; an integer has no sign for zero.
    const bool negative_zero = i == 0 && (number.empty() ? !s.empty() && s.front() == '-' : number.front() == '-');
    number.clear();
    if (negative_zero) st.push_double(-0.0); else st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, bj::string_view s, bj::error_code& ec) {
    number.append(s.data(), s.size());
    double exact = 0;
    const char* end = number.data() + number.size();
    auto [p, err] = std::from_chars(number.data(), end, exact);
    if (err == std::errc() && p == end) {
      d = exact;
    } else if (err == std::errc::result_out_of_range && std::abs(d) > 1) {
      // Too large for a double: an error, as for Go (a text too close to zero reads as zero).
      ec = bj::error::exponent_overflow;
      return false;
    }
    number.clear();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

}  // namespace

boost::json::value Parse(std::string_view text, boost::system::error_code& ec, const boost::json::parse_options& opts,
                         boost::json::storage_ptr sp, boost::json::storage_ptr temp) {
  bj::basic_parser<Handler> p(opts, std::move(temp));
  p.handler().st.reset(std::move(sp));
  const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (ec) return nullptr;
  if (n < text.size()) {
    ec = bj::error::extra_data;
    return nullptr;
  }
  return p.handler().st.release();
}

}  // namespace zc::boostjson
