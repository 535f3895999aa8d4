/*
 * Converts between C++ lists and the text form of PostgreSQL arrays, keeping NULL apart from an
 * empty array in both directions. Value builds the text directly, while Scan goes through
 * ScanList, which gets the text from SourceText, splits it and lets a callback decode each
 * element. A NULL element is an error for strings, and for integers it is handed to the codec as
 * an empty text.
 */
#include "cloud/store/postgres/pgcustomtypes/arrays.h"

#include <fmt/format.h>

#include "common/pg/array.h"

namespace zc::store::pgcustomtypes {

namespace {

// The text form of a column value, or the "cannot convert" error.
Result<std::optional<std::string>> SourceText(const std::any& src, std::string_view target) {
  if (!src.has_value()) return std::optional<std::string>();
  // any_cast matches the exact held type, so each accepted type has its own branch and a const
  // char* ends in the error.
  if (const auto* s = std::any_cast<std::string>(&src)) return std::optional<std::string>(*s);
  if (const auto* s = std::any_cast<std::string_view>(&src)) return std::optional<std::string>(std::string(*s));
  if (const auto* b = std::any_cast<std::vector<uint8_t>>(&src)) {
    return std::optional<std::string>(std::string(b->begin(), b->end()));
  }
  return Fail(NewError(fmt::format("{}cannot convert {} to {}", pg::kArrayTag, pg::TypeName(src.type().name()), target)));
}

}  // namespace

std::optional<std::string> Int64Array::Value() const {
  if (!list) return std::nullopt;
  std::string out = "{";
  for (size_t i = 0; i < list->size(); ++i) {
    if (i) out += ',';
    out += std::to_string((*list)[i]);
  }
  out += '}';
  return out;
}

// The shared part of both scans: NULL gives an absent list, {} empties a held list, and each
// element goes through read(index, element) into a new list that replaces the old one only when
// every element was read.
template <class T, class Read>
Error ScanList(const std::any& src, std::string_view target, std::optional<std::vector<T>>& list, Read read) {
  auto text = SourceText(src, target);
  if (!text) return text.error();
  if (!*text) {
    list.reset();
    return Error();
  }
  auto elems = pg::ScanLinearArray(**text, ",", target);
  if (!elems) return elems.error();
  // Only a held list is cleared in place; for an absent one the code below assigns an empty
  // vector, so {} still leaves a present list.
  if (elems->empty() && list) {
    list->clear();
    return Error();
  }
  std::vector<T> out(elems->size());
  for (size_t i = 0; i < elems->size(); ++i) {
    if (auto err = read(i, (*elems)[i], out[i]); err) return err;
  }
  list = std::move(out);
  return Error();
}

Error Int64Array::Scan(const std::any& src) {
  return ScanList(src, "Int64Array", list, [](size_t i, const std::optional<std::string>& e, int64_t& out) {
    auto err = pg::Codec<int64_t>::Decode(e.value_or(""), out);
    return err ? Errorf("{}parsing array element index {}: {}", pg::kArrayTag, i, err) : Error();
  });
}

std::optional<std::string> StringArray::Value() const {
  if (!list) return std::nullopt;
  std::string out = "{";
  for (size_t i = 0; i < list->size(); ++i) {
    if (i) out += ',';
    // Quoting keeps a comma or brace inside a text from being read as array syntax: a,b is one
    // element, not two.
    pg::AppendArrayQuotedBytes(out, (*list)[i]);
  }
  out += '}';
  return out;
}

Error StringArray::Scan(const std::any& src) {
  return ScanList(src, "StringArray", list, [](size_t i, const std::optional<std::string>& e, std::string& out) {
    if (!e) {
      return NewError(fmt::format("{}parsing array element index {}: cannot convert nil to string", pg::kArrayTag, i));
    }
    out = *e;
    return Error();
  });
}

}  // namespace zc::store::pgcustomtypes
