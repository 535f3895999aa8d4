// CSV records as RFC 4180 has them: fields separated by commas, records by line ends (a line feed,
// a carriage return before one, or a carriage return alone, as older Mac programs write them),
// empty lines skipped; a field in double quotes may hold commas, line breaks (a carriage return
// before a line feed is dropped there, one alone is kept) and doubled quotes. A quote inside an unquoted field, or a quoted field that is not
// closed or is followed by anything but a comma or the end of the record, makes the record
// unreadable. Records may have any number of fields.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zc::appservices::lpr {

class CSVReader {
 public:
  // The text must outlive the reader.
  explicit CSVReader(std::string_view text) : text_(text) {}
  // The next record into fields: true, false after the last one, or the error of a broken record
  // (after which the reader stays at the end).
  Result<bool> Next(std::vector<std::string>& fields);

 private:
  // Past the line end at pos_ (a line feed, a carriage return, or the two together).
  void endLine();

  std::string_view text_;
  size_t pos_ = 0;
};

// One record with a line feed: a field is quoted when it holds a comma, a double quote, a carriage
// return or a line feed, when it begins with white space, or when it is exactly "\."; inside the
// quotes a double quote is written twice.
void AppendCSVRecord(std::string& out, const std::vector<std::string_view>& fields);

}  // namespace zc::appservices::lpr
