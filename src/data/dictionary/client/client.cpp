/*
 * Reshapes the lists the dictionary services return into the maps and sets their users look names
 * up in. Each call goes to one service, and a failure is passed on with the name of the failed
 * step put before its cause.
 */
#include "data/dictionary/client/client.h"

namespace zc::data::dictionary {

Result<storage::datatype::StorageColumnsTypes> DictionaryClient::GetSchemaColumns() {
  auto cols = schema_->GetColumns(Context());
  if (!cols) return Fail(Errorf("get schema columns: {}", cols.error()));
  storage::datatype::StorageColumnsTypes out;
  for (const auto& c : *cols) out[c.TableName + "." + c.Name] = c.Type;
  return out;
}

Result<engine::EventsFieldsDescriptors> DictionaryClient::GetFieldsDescriptors(const Context& ctx) {
  auto fields = fields_->GetEventsFields(ctx);
  if (!fields) return Fail(Errorf("get events fields: {}", fields.error()));
  engine::EventsFieldsDescriptors out;
  for (const auto& f : *fields) {
    if (f.Descriptor) out[f.Name] = *f.Descriptor;
  }
  return out;
}

Result<std::set<std::string>> DictionaryClient::GetEventsTables(const Context& ctx) {
  // The empty language makes the table service give the tables without descriptions, which is
  // enough because only the names are kept.
  auto tables = tables_->GetTablesForLang(ctx, "");
  if (!tables) return Fail(Errorf("get events tables: {}", tables.error()));
  std::set<std::string> out;
  for (const auto& t : *tables) out.insert(t.Name);
  return out;
}

Result<audit::AuditTemplates> DictionaryClient::GetAuditTemplateForLang(std::string_view lang) {
  auto templates = audit_->GetAuditTemplateForLang(Context(), lang);
  if (!templates) return Fail(Errorf("get audit template for lang: {}", templates.error()));
  return templates;
}

}  // namespace zc::data::dictionary
