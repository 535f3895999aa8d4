#include "data/schema/migrator.h"

#include "data/logger/logger.h"

namespace zc::data::schema {
namespace {

std::vector<Column> ToColumns(const SchemaOp& op) {
  std::vector<Column> out;
  out.reserve(op.columns.size());
  for (const auto& c : op.columns) {
    const std::string& table = c.table.empty() ? op.table : c.table;
    auto& col = out.emplace_back(NewColumn(c.name, c.type, c.nullable).WithTable(table));
    for (const auto& f : op.fields) {
      if (f.column != c.name || (!f.table.empty() && f.table != table)) continue;
      col.WithEventField(std::make_shared<EventField>(
          EventField{f.id, f.name, "", std::make_shared<engine::FieldDescriptor>(f.Descriptor())}));
    }
  }
  return out;
}

}  // namespace

engine::FieldDescriptor FieldSpec::Descriptor() const {
  return engine::FieldDescriptor{
      .Key = key.empty() ? column : key, .Value = value, .Type = type, .ResultType = result_type, .Tables = tables};
}

Error Migrator::Store(const std::string& stmt) {
  auto n = storage_client_->Exec(Context::Background(), stmt);
  return n ? Error() : n.error();
}

Error Migrator::Apply(const SchemaOp& op, db::Postgres& metadata) {
  const Context ctx = Context::Background();
  switch (op.kind) {
    case SchemaOp::Kind::kCreateTable:
      return tables_creator_->CreateTable(op.table, op.version);
    case SchemaOp::Kind::kRegister:
      return schema_->AddColumnsToDictionary(ToColumns(op));
    case SchemaOp::Kind::kAddColumns:
      return schema_->AddColumns(ToColumns(op));
    case SchemaOp::Kind::kDropColumns:
      return schema_->DropColumns(ToColumns(op));
    case SchemaOp::Kind::kRecreateStatusView:
      return RecreateStatusView(op.table);
    case SchemaOp::Kind::kCreateStatusView:
      if (auto err = tables_creator_->CreateStatusView(); err) {
        if (op.logs_failure) logger::Log().WithError(err).Error("failed to create status view");
        return err;
      }
      return {};
    case SchemaOp::Kind::kCreateTableStatusView:
      if (auto err = tables_creator_->CreateStatusViewForTable(op.table); err) {
        if (op.logs_failure) {
          logger::Log().WithError(err).Error(fmt::format("failed to create status view for table {}", op.table));
        }
        return err;
      }
      return {};
    case SchemaOp::Kind::kDropView:
      return tables_creator_->DropView(op.table);
    case SchemaOp::Kind::kDropTable:
      // The table goes from the events store it lives in, and its columns from the registry.
      if (auto err = tables_creator_->DropTable(op.table); err) return err;
      return DeleteTableColumns(*metadata.GetConnection(), ctx, op.table);
    case SchemaOp::Kind::kChangeColumnType: {
      const auto columns = ToColumns(op);
      const Column& c = columns.front();
      if (auto err = Store(update_stmt_builder_->ChangeColumnTypeStatement(c.Type, c.Name, c.TableName, c.IsNullable));
          err) {
        return err;
      }
      return schema_->ChangeColumnType(c);
    }
    case SchemaOp::Kind::kConvertColumnToUUID: {
      // The registry first, so that the column reads as UUID there whatever it was, then the
      // column is made where it is missing, then its values are converted where they stand.
      const auto columns = ToColumns(op);
      const Column& c = columns.front();
      if (auto err = schema_->ChangeColumnType(c); err) return err;
      if (auto err = schema_->AddColumns(columns); err) return err;
      for (const auto& stmt : update_stmt_builder_->ConvertColumnToUUIDStatements(c.Name, c.TableName)) {
        if (auto err = Store(stmt); err) return err;
      }
      return {};
    }
    case SchemaOp::Kind::kMoveToSecondSchema:
      return MigrateToV2Schema();
    case SchemaOp::Kind::kCreateLastEventView:
      return tables_creator_->CreateLastEventMaterializedView(op.table);
    case SchemaOp::Kind::kCreateLprEventsView:
      return tables_creator_->CreateLprEventsMaterializedView();
    case SchemaOp::Kind::kSetFieldDescriptors:
      for (const auto& f : op.fields) {
        if (auto err = SetFieldDescriptor(*metadata.GetConnection(), ctx, f.id, f.Descriptor()); err) return err;
      }
      return {};
    case SchemaOp::Kind::kDeleteFields:
      for (const auto& f : op.fields) {
        if (auto err = DeleteEventFieldAndLegacyFKs(*metadata.GetConnection(), ctx, f.id); err) return err;
      }
      return {};
  }
  return {};
}

Error Migrator::Apply(const EventSchemaMigration& m, db::Postgres& metadata) {
  for (const auto& op : m.ops) {
    if (auto err = Apply(op, metadata); err) return err;
  }
  return {};
}

std::vector<db::Migration> Migrator::Migrations() {
  std::vector<db::Migration> out;
  for (const auto& m : EventSchemaMigrations()) {
    out.push_back({m.id, [this, &m](db::Postgres& metadata) { return Apply(m, metadata); }});
  }
  return out;
}

Error Migrator::Migrate() {
  const auto list = Migrations();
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

Error Migrator::Move(const DataMove& move) {
  std::vector<std::string> source, target;
  for (const auto& [from, to] : SharedMoveColumns()) {
    source.push_back(from);
    target.push_back(to);
  }
  for (const auto& [from, to] : move.columns) {
    source.push_back(from);
    target.push_back(to);
  }
  // A copy carries the kind in detector_type and leaves event_detector_type_id empty; copies of
  // this kind's rows mean an earlier run copied them and stopped before their source rows went.
  auto copied = storage_client_->Query(
      Context::Background(),
      update_stmt_builder_->CopiedRowsQuery("events", "event_detector_type_id", "detector_type", move.kind, "id"));
  if (!copied) return copied.error();
  if (copied->Rows.empty()) {
    if (auto err = Store(update_stmt_builder_->MoveDataStatement("events", "events", source, target,
                                                                  "event_detector_type_id", move.kind));
        err) {
      return err;
    }
  }
  return Store(update_stmt_builder_->DeleteDataStatement("events", "event_detector_type_id", move.kind));
}

Error Migrator::MigrateToV2Schema() {
  for (const auto& move : SecondSchemaMoves()) {
    if (auto err = RunMigration(move.label, [&] { return Move(move); }); err) return err;
  }
  // The plate direction lands in detector_lpr_direction, which a later entry drops; the vehicle
  // direction is where it stays.
  return RunMigration("lpr direction", [&] {
    return Store(update_stmt_builder_->CopyColumnStatement("events", "detector_lpr_direction",
                                                           "detector_vehicle_direction", "String"));
  });
}

}  // namespace zc::data::schema
