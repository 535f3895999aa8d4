// The table of queries over the fixture (events_world.h): every aggregate, filter operation, join,
// set relation, time period, grouping, ordering and paging form of the query model, each with a
// hand-written SQL query that gives the same rows on PostgreSQL. The PostgreSQL run compares them,
// the golden files pin the ClickHouse and TimescaleDB texts of the same queries, and the rendering
// benchmark renders them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "data/engine/query.h"

namespace zc::data::engine::testing {

struct TableQuery {
  std::string name;
  std::function<QueryPtr()> query;  // team A's view (domains 1 and 2) unless the name says otherwise
  std::string sql;                  // the same rows, written by hand for PostgreSQL
  bool ordered = false;             // the rows' order is part of the answer
};

std::vector<TableQuery> QueryTable();

}  // namespace zc::data::engine::testing
