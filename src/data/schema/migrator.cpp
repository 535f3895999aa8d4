#include "data/schema/migrator.h"

#include "data/logger/logger.h"

namespace zc::data::schema {
namespace {

std::vector<Column> ToColumns(const SchemaOp& op) {
  std::vector<Column> out;
  out.reserve(op.columns.size());
  for (const auto& c : op.columns) {
    auto& col = out.emplace_back(NewColumn(c.name, c.type, c.nullable).WithTable(op.table));
    for (const auto& f : op.fields) {
      if (f.column != c.name) continue;
      col.WithEventField(std::make_shared<EventField>(
          EventField{f.id, f.name, "",
                     std::make_shared<engine::FieldDescriptor>(
                         engine::FieldDescriptor{.Key = c.name, .Value = f.value, .Type = f.type, .Tables = f.tables})}));
    }
  }
  return out;
}

}  // namespace

Error Migrator::Apply(const EventSchemaMigration& m) {
  for (const auto& op : m.ops) {
    Error err;
    switch (op.kind) {
      case SchemaOp::Kind::kCreateTable:
        err = tables_creator_->CreateTable(op.table, op.version);
        break;
      case SchemaOp::Kind::kRegister:
        err = schema_->AddColumnsToDictionary(ToColumns(op));
        break;
      case SchemaOp::Kind::kAddColumns:
        err = schema_->AddColumns(ToColumns(op));
        break;
      case SchemaOp::Kind::kRecreateStatusView:
        err = RecreateStatusView(op.table);
        break;
    }
    if (err) return err;
  }
  return {};
}

std::vector<db::Migration> Migrator::Migrations() {
  std::vector<db::Migration> out;
  for (const auto& m : EventSchemaMigrations()) {
    out.push_back({m.id, [this, &m](db::Postgres&) { return Apply(m); }});
  }
  return out;
}

Error Migrator::Migrate() {
  const auto list = Migrations();
  // The list may end before the newest schema a store has seen; say where this release stops.
  logger::Log()
      .WithFields({{"last", list.empty() ? std::string() : list.back().id}, {"count", std::to_string(list.size())}})
      .Info("migrating events schema");
  if (auto err = tracking_db_->Migrate(tracking_table_, list); err) return Errorf("migrate schema: {}", err);
  return {};
}

Error Migrator::RunMigration(std::string_view label, const std::function<Error()>& step) {
  auto log = logger::Log();
  log.Debug(fmt::format("trying to migrate {}", label));
  if (auto err = step(); err) {
    log.WithError(err).Error(fmt::format("failed to migrate {}", label));
    return err;
  }
  log.Debug(fmt::format("{} successfully migrated", label));
  return {};
}

Error Migrator::RecreateStatusView(std::string_view table) {
  if (auto err = tables_creator_->DropView(std::string(table) + "_status"); err) {
    return Errorf("drop status view: {}", err);
  }
  if (auto err = tables_creator_->CreateStatusViewForTable(table); err) {
    return Errorf("create status view for table: {}", err);
  }
  return {};
}

}  // namespace zc::data::schema
