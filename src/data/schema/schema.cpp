/*
 * Changes event-table columns in two places, the registry through repo_ and the event storage
 * through ddl_ statements run on storage_. AddColumns and DropColumns handle one column at a time,
 * registry first, and keep two lists of what has been done so far. The first error ends the loop,
 * both lists are worked off as compensation, and that first error is returned. ChangeColumnType,
 * RemoveEventField and AddColumnsToDictionary touch the registry alone.
 */
#include "data/schema/schema.h"

#include "data/logger/logger.h"

namespace zc::data::schema {
namespace {

std::string Describe(const Column& c) {
  return c.TableName + "." + c.Name + " " + c.Type + (c.IsNullable ? " nullable" : "");
}

}  // namespace

Error Schema::Run(const std::string& stmt) const {
  auto n = storage_->Exec(Context::Background(), stmt);
  return n ? Error() : n.error();
}

Result<std::vector<Column>> Schema::GetColumns(const Context& ctx) const {
  auto columns = repo_->GetColumns(ctx);
  if (!columns) return Fail(Errorf("failed to fetch columns from the database: {}", columns.error()));
  return columns;
}

Error Schema::AddColumns(const std::vector<Column>& columns) const {
  // A background context, not one from the caller, serves the rollback steps as well as the
  // forward ones.
  const Context ctx = Context::Background();
  auto log = logger::Log();
  std::vector<const Column*> registered;
  std::vector<std::string> undo;
  Error err;
  for (const auto& c : columns) {
    log.WithField("column", Describe(c)).Debug("trying to add column to schema");
    auto existing = repo_->GetColumn(ctx, c);
    if (!existing) {
      log.WithError(existing.error()).Error("failed to check column exists at schema");
      err = Errorf("failed to check column exists at schema: {}", existing.error());
      break;
    }
    const bool present = existing->has_value();
    if (present && (*existing)->Type != c.Type) {
      log.WithField("column", Describe(c)).Error("column already exists at schema");
      err = NewError("column exists");
      break;
    }
    // Runs for a column that is registered already, too: its row stays as it is, but a missing
    // field row is inserted when the column brings a field with a descriptor.
    if (auto e = repo_->CreateColumn(ctx, {c}); e) {
      log.WithError(e).Error("failed to add column to dictionary");
      err = Errorf("failed to add column to dictionary: {}", e);
      break;
    }
    // Noted before the storage statement, while undo is filled after it. With new columns A and B
    // and a failing statement for B, registered holds A and B but undo just the drop of A, so B's
    // registry row is removed and no drop is sent for a column that was not added.
    if (!present) registered.push_back(&c);
    const std::string stmt = ddl_->AddColumnStatement(c.Type, c.Name, c.TableName, c.IsNullable);
    if (auto e = Run(stmt); e) {
      log.WithFields({{"stmt", stmt}}).WithError(e).Error("failed to create column at storage");
      err = Errorf("failed to create column at storage: {}", e);
      break;
    }
    if (!present) undo.push_back(ddl_->DropColumnStatement(c.Name, c.TableName));
  }
  if (!err) return {};
  for (const Column* c : registered) {
    if (auto e = repo_->DeleteColumn(ctx, c); e) {
      log.WithField("column", Describe(*c)).WithError(e).Error("failed to rollback column creation at dictionary");
    }
  }
  for (const auto& stmt : undo) {
    if (auto e = Run(stmt); e) {
      log.WithFields({{"stmt", stmt}}).WithError(e).Error("failed to rollback column creation at storage");
    }
  }
  return err;
}

Error Schema::DropColumns(const std::vector<Column>& columns) const {
  const Context ctx = Context::Background();
  auto log = logger::Log();
  std::vector<Column> deregistered;  // only columns that had a registry row
  std::vector<std::string> undo;
  Error err;
  for (const auto& c : columns) {
    log.WithField("column", Describe(c)).Debug("trying to drop column from schema");
    // Whether the column was registered decides whether the undo may bring it back: a column
    // nobody registered is never added to the storage by an undo.
    auto existing = repo_->GetColumn(ctx, c);
    if (!existing) {
      log.WithError(existing.error()).Error("failed to delete column from dictionary");
      err = Errorf("failed to delete column to dictionary: {}", existing.error());
      break;
    }
    if (auto e = repo_->DeleteColumn(ctx, &c); e) {
      log.WithError(e).Error("failed to delete column from dictionary");
      err = Errorf("failed to delete column to dictionary: {}", e);
      break;
    }
    const bool was_registered = existing->has_value();
    if (was_registered) {
      // The stored row is kept, not the caller's column, whose type or nullability may differ.
      // Field is copied from the caller because registry reads leave it empty.
      Column back = **existing;
      back.Field = c.Field;
      deregistered.push_back(std::move(back));
    }
    const std::string stmt = ddl_->DropColumnStatement(c.Name, c.TableName);
    if (auto e = Run(stmt); e) {
      log.WithFields({{"stmt", stmt}}).WithError(e).Error("failed to drop column from storage");
      err = Errorf("failed to drop column from storage: {}", e);
      break;
    }
    if (was_registered) {
      // This is the column pushed earlier in the same pass, so the undo statement uses the
      // registered type and nullability.
      const Column& r = deregistered.back();
      undo.push_back(ddl_->AddColumnStatement(r.Type, r.Name, r.TableName, r.IsNullable));
    }
  }
  if (!err) return {};
  if (!deregistered.empty()) {
    // One call puts all the rows back in a single transaction, so they return together or not at
    // all.
    if (auto e = repo_->CreateColumn(ctx, deregistered); e) {
      std::string names;
      for (const auto& c : deregistered) names += (names.empty() ? "" : ", ") + Describe(c);
      log.WithFields({{"columns", names}}).WithError(e).Error("failed to rollback column deletion from dictionary");
    }
  }
  for (const auto& stmt : undo) {
    if (auto e = Run(stmt); e) {
      log.WithFields({{"stmt", stmt}}).WithError(e).Error("failed to rollback column deletion from storage");
    }
  }
  return err;
}

// Sends no statement to the storage, so the type there stays as it was.
Error Schema::ChangeColumnType(const Column& column) const {
  if (auto err = repo_->ChangeColumnType(Context::Background(), &column); err) {
    return Errorf("change column type: {}", err);
  }
  return {};
}

Error Schema::RemoveEventField(const std::string& name) const {
  if (auto err = repo_->DeleteEventField(Context::Background(), name); err) return Errorf("delete event field: {}", err);
  return {};
}

Error Schema::AddColumnsToDictionary(const std::vector<Column>& columns) const {
  if (auto err = repo_->CreateColumn(Context::Background(), columns); err) return Errorf("create column: {}", err);
  return {};
}

}  // namespace zc::data::schema
