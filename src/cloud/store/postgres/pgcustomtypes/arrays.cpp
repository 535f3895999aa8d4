#include "cloud/store/postgres/pgcustomtypes/arrays.h"

#include <fmt/format.h>

#include "common/pg/array.h"

namespace zc::store::pgcustomtypes {

namespace {

// The text form of a column value, or the "cannot convert" error.
Result<std::optional<std::string>> SourceText(const std::any& src, std::string_view target) {
  if (!src.has_value()) return std::optional<std::string>();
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

Error Int64Array::Scan(const std::any& src) {
  auto text = SourceText(src, "Int64Array");
  if (!text) return text.error();
  if (!*text) {
    list.reset();
    return Error();
  }
  auto elems = pg::ScanLinearArray(**text, ",", "Int64Array");
  if (!elems) return elems.error();
  if (elems->empty() && list) {
    list->clear();
    return Error();
  }
  std::vector<int64_t> out(elems->size());
  for (size_t i = 0; i < elems->size(); ++i) {
    const std::string e = (*elems)[i].value_or("");
    if (auto err = pg::Codec<int64_t>::Decode(e, out[i]); err) {
      return Errorf("{}parsing array element index {}: {}", pg::kArrayTag, i, err);
    }
  }
  list = std::move(out);
  return Error();
}

std::optional<std::string> StringArray::Value() const {
  if (!list) return std::nullopt;
  std::string out = "{";
  for (size_t i = 0; i < list->size(); ++i) {
    if (i) out += ',';
    pg::AppendArrayQuotedBytes(out, (*list)[i]);
  }
  out += '}';
  return out;
}

Error StringArray::Scan(const std::any& src) {
  auto text = SourceText(src, "StringArray");
  if (!text) return text.error();
  if (!*text) {
    list.reset();
    return Error();
  }
  auto elems = pg::ScanLinearArray(**text, ",", "StringArray");
  if (!elems) return elems.error();
  if (elems->empty() && list) {
    list->clear();
    return Error();
  }
  std::vector<std::string> out;
  out.reserve(elems->size());
  for (size_t i = 0; i < elems->size(); ++i) {
    if (!(*elems)[i]) {
      return NewError(fmt::format("{}parsing array element index {}: cannot convert nil to string", pg::kArrayTag, i));
    }
    out.push_back(*(*elems)[i]);
  }
  list = std::move(out);
  return Error();
}

}  // namespace zc::store::pgcustomtypes
