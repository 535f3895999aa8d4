// What the store's source files share: names, patterns and the sync record's insert.
#pragma once

#include <string>
#include <string_view>

#include "cloud/configsync/model/model.h"
#include "common/pg/insert.h"
#include "common/pg/rows.h"
#include "common/pg/runner.h"

namespace zc::configsync::store {

// Whether a schema name is a plain SQL name (letters, digits and "_", not starting with a digit).
bool PlainName(std::string_view name);
// The text with "\", "%" and "_" escaped for LIKE ... ESCAPE '\'.
std::string EscapeLike(std::string_view s);
// ErrTooManyRows() when a list read holds more than kMaxRowsPerDomain rows.
Error CheckRowLimit(size_t n);
// " LIMIT <kMaxRowsPerDomain + 1>": the reads of one domain's lists stop one row past the limit.
std::string RowLimit();
// The error of a statement run for its effect (nil when it ran).
inline Error Done(const Result<int64_t>& r) { return r ? Error() : r.error(); }
// "failed exec insert sync query: %w".
Error InsertSync(const pg::Runner& r, const CFSync& sync);

}  // namespace zc::configsync::store
