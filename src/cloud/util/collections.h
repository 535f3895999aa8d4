// Collection helpers and the default text form of loosely typed values.
#pragma once

#include <any>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zc::util {

// Sorts list in place (byte order), removes repeated entries and returns the same list.
std::vector<std::string>& SortAndDelDuplicateString(std::vector<std::string>& list);

// fn applied to every element, in order.
template <class T, class F>
auto ConvertSliceToSlice(const std::vector<T>& in, F&& fn) {
  std::vector<std::decay_t<decltype(fn(in.front()))>> out;
  out.reserve(in.size());
  for (const auto& v : in) out.push_back(fn(v));
  return out;
}

// A loosely typed value (a map of text to any value, as push data and template data are held).
using AnyMap = std::map<std::string, std::any>;
using AnyList = std::vector<std::any>;

// The default text form of a value (Go's "%v"): texts as they are, integers in decimal, floating
// numbers in their shortest form ("%g" style: 1e+06, 0.5), true/false, lists as "[a b]", maps as
// "map[k:v k2:v2]" with sorted keys, an empty value as "<nil>". Supported types: std::string,
// const char*, std::string_view, bool, the integer types, float, double, AnyList, AnyMap,
// std::vector<std::string>, std::map<std::string, std::string>, std::nullptr_t; any other type
// prints as "<unknown type>".
std::string FormatValue(const std::any& v);

// Every value in its default text form.
std::map<std::string, std::string> ConvertStringInterfaceMapToStringStringMap(const AnyMap& in);

// Reads two JSON texts into generic values (numbers as double-precision floats) and compares
// them deeply: key order and number spelling (1 versus 1.0) do not matter. A parse error is
// returned with no result.
zc::Result<bool> JSONBytesEqual(std::string_view a, std::string_view b);

// The loosely typed form of a JSON object (push data sent by a VMS): texts as std::string, true
// and false as bool, numbers as int64_t, uint64_t or double as the text writes them, null as
// std::nullptr_t, lists as AnyList and objects as AnyMap, nested at most 32 deep. Text that is not
// a JSON object fails.
zc::Result<AnyMap> AnyMapFromJSON(std::string_view text);

}  // namespace zc::util
