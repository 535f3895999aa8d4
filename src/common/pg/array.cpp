#include "common/pg/array.h"

#include <fmt/format.h>

namespace zc::pg {

namespace {

Error Expected(char c, size_t at) {
  return NewError(fmt::format("{}unable to parse array; expected '{}' at offset {}", kArrayTag, c, at));
}

Error Unexpected(char c, size_t at) {
  return NewError(fmt::format("{}unable to parse array; unexpected '{}' at offset {}", kArrayTag, c, at));
}

}  // namespace

Result<ParsedArray> ParseArray(std::string_view src, std::string_view delim) {
  ParsedArray out;
  size_t i = 0;
  size_t depth = 0;
  auto at_delim = [&](size_t pos) { return src.substr(pos, delim.size()) == delim; };

  if (src.empty() || src[0] != '{') return Fail(Expected('{', 0));

  // Opening braces: their number is the number of dimensions.
  bool empty = false;
  while (i < src.size()) {
    if (src[i] == '{') {
      ++depth;
      ++i;
    } else if (src[i] == '}') {
      empty = true;
      break;
    } else {
      break;
    }
  }

  if (!empty) {
    out.dims.assign(i, 0);
    for (;;) {
      // One element (or the opening of a nested array) at i.
      bool element_read = false;
      while (i < src.size() && !element_read) {
        char c = src[i];
        if (c == '{') {
          if (depth == out.dims.size()) break;  // deeper than the dimensions: fails below
          ++depth;
          out.dims[depth - 1] = 0;
          ++i;
        } else if (c == '"') {
          std::string elem;
          bool escape = false;
          for (++i; i < src.size(); ++i) {
            if (escape) {
              elem.push_back(src[i]);
              escape = false;
            } else if (src[i] == '\\') {
              escape = true;
            } else if (src[i] == '"') {
              out.elems.emplace_back(std::move(elem));
              ++i;
              element_read = true;
              break;
            } else {
              elem.push_back(src[i]);
            }
          }
          if (!element_read) break;  // no closing quote: the input ended
        } else {
          size_t start = i;
          for (; i < src.size(); ++i) {
            if (at_delim(i) || src[i] == '}') {
              std::string_view elem = src.substr(start, i - start);
              if (elem.empty()) return Fail(Unexpected(src[i], i));
              if (elem == "NULL") {
                out.elems.emplace_back(std::nullopt);
              } else {
                out.elems.emplace_back(std::string(elem));
              }
              element_read = true;
              break;
            }
          }
          if (!element_read) break;
        }
      }
      // After an element or a nested array: a delimiter starts the next element, a "}" closes
      // a level.
      bool next_element = false;
      while (i < src.size()) {
        if (at_delim(i) && depth > 0) {
          ++out.dims[depth - 1];
          i += delim.size();
          next_element = true;
          break;
        }
        if (src[i] == '}' && depth > 0) {
          ++out.dims[depth - 1];
          --depth;
          ++i;
        } else {
          return Fail(Unexpected(src[i], i));
        }
      }
      if (!next_element) break;
    }
  }

  // Closing: only "}" may follow, one per level still open.
  while (i < src.size()) {
    if (src[i] == '}' && depth > 0) {
      --depth;
      ++i;
    } else {
      return Fail(Unexpected(src[i], i));
    }
  }
  if (depth > 0) return Fail(Expected('}', i));
  for (int d : out.dims) {
    if (d == 0 || out.elems.size() % static_cast<size_t>(d) != 0) {
      return Fail(NewError(fmt::format("{}multidimensional arrays must have elements with matching dimensions", kArrayTag)));
    }
  }
  return out;
}

Result<std::vector<std::optional<std::string>>> ScanLinearArray(std::string_view src, std::string_view delim,
                                                                std::string_view type_name) {
  auto parsed = ParseArray(src, delim);
  if (!parsed) return Fail(parsed.error());
  if (parsed->dims.size() > 1) {
    std::string dims;
    for (int d : parsed->dims) dims += fmt::format("[{}]", d);
    return Fail(NewError(fmt::format("{}cannot convert ARRAY{} to {}", kArrayTag, dims, type_name)));
  }
  return std::move(parsed->elems);
}

void AppendArrayQuotedBytes(std::string& out, std::string_view elem) {
  out.push_back('"');
  for (char c : elem) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace zc::pg
