// List values of PostgreSQL array columns and arguments that tell an absent list (NULL) from an
// empty one ("{}"). Int64Array carries ids and ranks; StringArray carries texts (permission names
// among them). Both read and write the array text form of common/pg/array.h, and can be record
// fields or statement arguments.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/pg/value.h"

namespace zc::store::pgcustomtypes {

class Int64Array {
 public:
  Int64Array() = default;
  Int64Array(std::vector<int64_t> v) : list(std::move(v)) {}  // NOLINT: a list converts

  // NULL for an absent list, else "{3,-7,12}".
  std::optional<std::string> Value() const;
  // From a column value: an empty any (NULL), std::string, std::string_view or bytes.
  Error Scan(const std::any& src);

  std::optional<std::vector<int64_t>> list;
  friend bool operator==(const Int64Array&, const Int64Array&) = default;
};

class StringArray {
 public:
  StringArray() = default;
  StringArray(std::vector<std::string> v) : list(std::move(v)) {}  // NOLINT: a list converts

  // NULL for an absent list, else every element in double quotes: {"x","y"}.
  std::optional<std::string> Value() const;
  Error Scan(const std::any& src);

  std::optional<std::vector<std::string>> list;
  friend bool operator==(const StringArray&, const StringArray&) = default;
};

}  // namespace zc::store::pgcustomtypes

template <>
struct zc::pg::Codec<zc::store::pgcustomtypes::Int64Array> {
  static constexpr Oid kType = oid::kInt8Array;
  static bool IsNull(const zc::store::pgcustomtypes::Int64Array& v) { return !v.list; }
  static void Encode(const zc::store::pgcustomtypes::Int64Array& v, Arg& out) { out.data = *v.Value(); }
  static Error Decode(std::string_view text, zc::store::pgcustomtypes::Int64Array& out) {
    return out.Scan(std::any(std::string(text)));
  }
  static void SetNull(zc::store::pgcustomtypes::Int64Array& v) { v.list.reset(); }
};

template <>
struct zc::pg::Codec<zc::store::pgcustomtypes::StringArray> {
  static constexpr Oid kType = oid::kUnknown;
  static bool IsNull(const zc::store::pgcustomtypes::StringArray& v) { return !v.list; }
  static void Encode(const zc::store::pgcustomtypes::StringArray& v, Arg& out) { out.data = *v.Value(); }
  static Error Decode(std::string_view text, zc::store::pgcustomtypes::StringArray& out) {
    return out.Scan(std::any(std::string(text)));
  }
  static void SetNull(zc::store::pgcustomtypes::StringArray& v) { v.list.reset(); }
};
