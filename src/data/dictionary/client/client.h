// The in-process dictionary client: answers the writer's and the query services' questions about
// the event schema, the event fields, the event tables and the audit templates straight from the
// dictionary services, without HTTP. Every call reads anew, with a background context.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "common/error.h"
#include "data/dictionary/dictionary.h"
#include "data/engine/descriptor.h"
#include "data/query/clients.h"
#include "data/schema/registry.h"
#include "data/schema/schema.h"
#include "data/writer/service.h"

namespace zc::data::dictionary {

class DictionaryClient final : public writer::DictionaryClient, public query::DictionaryClient {
 public:
  DictionaryClient(std::shared_ptr<schema::Schema> schema, std::shared_ptr<schema::FieldService> fields,
                   std::shared_ptr<table::Service> tables, std::shared_ptr<audit::Service> audit)
      : schema_(std::move(schema)), fields_(std::move(fields)), tables_(std::move(tables)), audit_(std::move(audit)) {}

  // "<table>.<column>" to the column's storage type; a later duplicate replaces an earlier one.
  // Error: "get schema columns: %w".
  Result<storage::datatype::StorageColumnsTypes> GetSchemaColumns() override;
  // Field name to descriptor (fields without a descriptor are left out). Error: "get events
  // fields: %w".
  Result<engine::EventsFieldsDescriptors> GetFieldsDescriptors(const Context& ctx) override;
  // The names of every event table. Error: "get events tables: %w".
  Result<std::set<std::string>> GetEventsTables(const Context& ctx) override;
  // The templates of one language (compared exactly), English where it has none. Error: "get
  // audit template for lang: %w".
  Result<audit::AuditTemplates> GetAuditTemplateForLang(std::string_view lang) override;

 private:
  std::shared_ptr<schema::Schema> schema_;
  std::shared_ptr<schema::FieldService> fields_;
  std::shared_ptr<table::Service> tables_;
  std::shared_ptr<audit::Service> audit_;
};

}  // namespace zc::data::dictionary
