// The schema service: adds and drops event-table columns in the column registry and in the event
// storage together. The two are separate databases, so a failed call undoes what it did with
// compensating steps, which are tried and logged but never reported.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "data/schema/registry.h"
#include "data/storage/storage.h"

namespace zc::data::schema {

// The add and drop statements of the event storage's dialect.
class DDLStatementBuilder {
 public:
  virtual ~DDLStatementBuilder() = default;
  virtual std::string AddColumnStatement(std::string_view column_type, std::string_view column, std::string_view table,
                                         bool nullable) const = 0;
  virtual std::string DropColumnStatement(std::string_view column, std::string_view table) const = 0;
};

// A dialect's statement builder (storage/postgres or storage/clickhouse) as a DDLStatementBuilder.
template <class Builder>
class DDLBuilderOf final : public DDLStatementBuilder {
 public:
  explicit DDLBuilderOf(Builder b) : b_(std::move(b)) {}
  std::string AddColumnStatement(std::string_view column_type, std::string_view column, std::string_view table,
                                 bool nullable) const override {
    return b_.AddColumnStatement(column_type, column, table, nullable);
  }
  std::string DropColumnStatement(std::string_view column, std::string_view table) const override {
    return b_.DropColumnStatement(column, table);
  }

 private:
  Builder b_;
};

class Schema {
 public:
  Schema(std::shared_ptr<Repository> repo, std::shared_ptr<storage::SQLConn> storage,
         std::shared_ptr<const DDLStatementBuilder> ddl)
      : repo_(std::move(repo)), storage_(std::move(storage)), ddl_(std::move(ddl)) {}

  // Error: "failed to fetch columns from the database: %w".
  Result<std::vector<Column>> GetColumns(const Context& ctx) const;

  // Each column in order: registered (with its field) and added to the storage. A column
  // registered with the same type already is left as it is; with another type the call fails
  // ("column exists"). On a failure the columns this call registered are deregistered and the
  // storage columns it added are dropped again, then the first failure is returned.
  Error AddColumns(const std::vector<Column>& columns) const;
  // Each column in order: deregistered and dropped from the storage. On a failure the columns
  // this call deregistered are registered again and those of them it dropped are added again
  // (empty); a column that was not registered is not added back.
  Error DropColumns(const std::vector<Column>& columns) const;
  // The registered type only. Error: "change column type: %w".
  Error ChangeColumnType(const Column& column) const;
  // Every field of that name; its columns stay. Error: "delete event field: %w".
  Error RemoveEventField(const std::string& name) const;
  // Registers columns that the table creators made in the storage already, with their fields.
  // Error: "create column: %w".
  Error AddColumnsToDictionary(const std::vector<Column>& columns) const;

 private:
  Error Run(const std::string& stmt) const;

  std::shared_ptr<Repository> repo_;
  std::shared_ptr<storage::SQLConn> storage_;
  std::shared_ptr<const DDLStatementBuilder> ddl_;
};

}  // namespace zc::data::schema
