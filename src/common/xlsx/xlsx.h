// A reader of xlsx workbooks held in memory: the rows of a named sheet one by one, each as the
// texts of its cells (shared and inline strings resolved, numbers as written, booleans as
// "TRUE"/"FALSE"), empty cells inside a row kept in their column and empty cells at its end left
// out. A row number the sheet skips reads as a row without cells (Next), or is passed over
// (NextWritten).
//
// Bounded: the unpacked parts the reader reads may together hold at most
// Options::max_unpacked_bytes (whatever the archive declares), each shared string counting as
// the bytes of a string besides; the texts of a sheet's cells (a shared string once for every cell
// that names it), with the empty cells a cell's reference skips in its row as the bytes of a
// string each, at most as many bytes again (a few bytes of XML would otherwise take many times
// their size in memory); a cell lies in Excel's 16,384 columns, and the sheet's XML is parsed as
// it is unpacked, 64 KiB at a time. Nothing but the workbook, its relations, the shared strings
// and the sheet asked for is read. A part that declares a document type (and so could declare
// entities, which expand beyond what was unpacked) is refused.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zc::xlsx {

struct Options {
  uint64_t max_unpacked_bytes = 200ull << 20;
};

class Rows {
 public:
  virtual ~Rows() = default;
  // The next row: true with its cells, false after the last row.
  virtual Result<bool> Next() = 0;
  // The next row the sheet writes, passing over the row numbers it skips: a sheet of a few rows
  // numbered far apart reads in as many steps as it has rows.
  virtual Result<bool> NextWritten() = 0;
  virtual const std::vector<std::string>& Cells() const = 0;
  // The number of the row read last, as the sheet numbers it (1 for the first row); 0 before the
  // first.
  virtual uint64_t Number() const = 0;
};

class Workbook {
 public:
  virtual ~Workbook() = default;
  // The names of the sheets that can be read, in the workbook's order.
  virtual const std::vector<std::string>& SheetNames() const = 0;
  // Fails with "sheet <name> does not exist" for a sheet the workbook does not name.
  virtual Result<std::unique_ptr<Rows>> SheetRows(std::string_view sheet) = 0;
};

// The bytes must outlive the workbook and its rows. "zip: ..." for an archive that does not
// open, "xlsx: ..." for a workbook that does not read.
Result<std::unique_ptr<Workbook>> OpenWorkbook(std::string_view bytes, Options opts = {});

}  // namespace zc::xlsx
