// A database of its own per test binary on the loopback PostgreSQL, dropped at exit.
#pragma once

#include <memory>
#include <string>

#include "common/pg/pool.h"

namespace zc::data::testing {

// The URL of this binary's database (made on first use).
const std::string& DatabaseURL();
// A pool on it for checks.
const std::shared_ptr<pg::Pool>& Admin();
// Runs fixed SQL on it; the test fails on an error.
void Exec(const std::string& sql);
// The first column of the first row, as text ("" for NULL or no row).
std::string QueryText(const std::string& sql);

}  // namespace zc::data::testing
