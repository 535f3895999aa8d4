// The pivot of query rows into a cross table: rows that agree on the row keys become one row,
// and the values of the column key become members of it holding the value field's values. The
// CSV export of the query API pivots with it.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "common/loosejson/value.h"

namespace zc::data::pivot {

// The keys are used with every "." replaced by "_". Rows come out sorted by their row-key
// values read as text, key by key (a row-key member that is null groups its rows apart from
// every text, the empty one too, and sorts as the empty text). The input rows are not changed.
// Errors: "no keys for pivot transformation", "failed casting row key '%s' to string: %w",
// "pivot column contains non-string value: %w", "pivot column value nested too deep: more than 64
// levels" (a column text of 64 dots or more).
Result<std::vector<loose::Object>> ConvertJSONData(const std::vector<loose::Object>& rows,
                                                   std::vector<std::string> row_keys, std::string column_key,
                                                   std::string value_field);

}  // namespace zc::data::pivot
