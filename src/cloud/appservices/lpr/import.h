// The reading of an imported file of plate numbers, apart from the service so that it can be
// driven with any bytes.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/model/file.h"
#include "common/error.h"
#include "common/log.h"
#include "common/time/time.h"

namespace zc::appservices::lpr {

// The most bytes an imported file may have (11 MiB; the refusal says 10 MB).
inline constexpr size_t kMaxImportFileBytes = 11'534'336;
// Numbers written to the store at once.
inline constexpr size_t kImportBatch = 1000;
// The refusal texts a task keeps; those beyond are counted in one closing text, "<n> more rows
// refused", so that a file of millions of bad rows costs no more than a page of them.
inline constexpr size_t kImportErrorsKept = 1000;

// Where the rows of a file go: each accepted row as a number (number, comment, expiry and both
// times set), each refused row and reading failure as its text.
struct ImportSink {
  std::function<void(model::LPRNumber)> Number;
  std::function<void(std::string)> Refused;
};

// Reads every row (xlsx: every sheet in the workbook's order, rows counted from 1 per sheet) or
// record (CSV): column 1 the number, 2 the comment, 3 the expiry (RFC 3339, not before started).
// A CSV file's leading UTF-8 byte order mark is no part of its first record. A number or comment
// the store cannot hold as text (a NUL byte, not UTF-8) refuses its row: "<where>: number holds a
// NUL byte", "<where>: comment is not valid UTF-8" and so on. Fails only when the workbook does
// not open.
Error ReadImportRows(std::string_view bytes, bool excel, Time started, const ImportSink& sink, const log::Logger& log);

// The numbers as CSV records: number, comment, expiry (whole seconds with its offset).
std::string NumbersCSV(const std::vector<model::LPRNumber>& numbers);

}  // namespace zc::appservices::lpr
