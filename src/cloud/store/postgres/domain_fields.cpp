// Custom domain fields (the catalogue and the values per domain) and users' notification
// subscriptions to domains.
#include "cloud/store/postgres/shared_statements.h"
#include "cloud/store/postgres/store.h"
#include "common/pg/insert.h"

namespace zc::store {

const pg::Statement sql::kGetDomainFields("SELECT * FROM domain_fields");
using sql::kGetDomainFields;

namespace {

const pg::Statement kGetDomainFieldByName("SELECT * FROM domain_fields WHERE name = $1");
const pg::Statement kGetDomainFieldsByIDs("SELECT * FROM domain_fields WHERE id = ANY($1)");
const pg::Insert<model::DomainField> kInsertDomainField("domain_fields", {"name", "type", "required", "description"},
                                                        {"id"});
const pg::Insert<model::DomainField> kInsertEnumDomainField(
    "domain_fields", {"name", "type", "required", "description", "enum_values"}, {"id"});

const pg::Insert<model::DomainFieldValue> kInsertDomainFieldValue("domain_fields_values",
                                                                  {"field_id", "domain_id", "value"}, {"id"});
// The whole list as three arrays in one statement: all rows are written or none.
const pg::Statement kSaveDomainFieldsValues(R"(
INSERT INTO domain_fields_values (field_id, domain_id, value)
SELECT * FROM unnest($1::bigint[], $2::bigint[], $3::text[])
ON CONFLICT (field_id, domain_id) DO UPDATE SET value = EXCLUDED.value)");
// One statement against the pair's unique index: a value another request is inserting at the same
// moment is waited for and then replaced, where an update followed by an insert would collide.
const pg::Statement kUpsertDomainField(R"(
INSERT INTO domain_fields_values (field_id, domain_id, value) VALUES ($1, $2, $3)
ON CONFLICT (field_id, domain_id) DO UPDATE SET value = EXCLUDED.value)");
const pg::Statement kGetDomainFieldsValuesByDomainIDs(
    "SELECT id, field_id, domain_id, value FROM domain_fields_values WHERE domain_id = ANY($1)");
const pg::Statement kGetDomainFieldsWithValueForDomain(R"(
SELECT f.*, v.value FROM domain_fields f
LEFT JOIN domain_fields_values v ON v.field_id = f.id AND v.domain_id = $1)");
const pg::Statement kGetDomainFieldsWithExistValueForDomain(R"(
SELECT f.*, v.value FROM domain_fields f
JOIN domain_fields_values v ON v.field_id = f.id AND v.domain_id = $1)");
const pg::Statement kGetDomainIDsByFieldValue(R"(
SELECT v.domain_id FROM domain_fields_values v
JOIN domain d ON d.id = v.domain_id
WHERE v.field_id = $1 AND v.value = $2 AND d.history_time IS NULL)");

// The same for the one subscription of a user to a domain.
const pg::Statement kUpsertDomainSubscription(R"(
INSERT INTO domain_subscriptions (user_id, domain_id, type, subscribe_on_detectors, subscribe_on_disconnections)
VALUES ($1, $2, $3, $4, $5)
ON CONFLICT (user_id, domain_id) DO UPDATE SET type = EXCLUDED.type,
  subscribe_on_detectors = EXCLUDED.subscribe_on_detectors,
  subscribe_on_disconnections = EXCLUDED.subscribe_on_disconnections)");
const pg::Statement kDeleteDomainSubscription("DELETE FROM domain_subscriptions WHERE domain_id = $1 AND user_id = $2");
const pg::Statement kGetDomainSubscription("SELECT * FROM domain_subscriptions WHERE user_id = $1 AND domain_id = $2");

}  // namespace

Result<std::vector<model::DomainField>> Store::GetDomainFields(model::DBContext& ctx) {
  return selectAll<model::DomainField>(ctx, kGetDomainFields);
}

Result<model::DomainField> Store::GetDomainFieldByName(model::DBContext& ctx, const std::string& name) {
  return getOne<model::DomainField>(ctx, kGetDomainFieldByName, name);
}

Result<std::vector<model::DomainField>> Store::GetDomainFieldsByIDs(model::DBContext& ctx,
                                                                    const std::vector<int64_t>& ids) {
  return selectAll<model::DomainField>(ctx, kGetDomainFieldsByIDs, pg::In(ids));
}

Error Store::SaveDomainField(model::DBContext& ctx, model::DomainField& f) {
  const auto& insert = f.EnumValues.empty() ? kInsertDomainField : kInsertEnumDomainField;
  return doWithConn(ctx, [&](const pg::Runner& r) { return insert.One(r, f); });
}

Error Store::SaveDomainFieldValue(model::DBContext& ctx, model::DomainFieldValue& v) {
  return doWithConn(ctx, [&](const pg::Runner& r) { return kInsertDomainFieldValue.One(r, v); });
}

Error Store::SaveDomainFieldsValues(model::DBContext& ctx, const std::vector<model::DomainFieldValue>& values) {
  if (values.empty()) return {};
  std::vector<int64_t> fields, domains;
  std::vector<std::string> texts;
  for (const auto& v : values) {
    fields.push_back(v.FieldID);
    domains.push_back(v.DomainID);
    texts.push_back(v.Value);
  }
  return exec(ctx, kSaveDomainFieldsValues, fields, domains, texts);
}

Error Store::UpsertDomainField(model::DBContext& ctx, const model::DomainFieldValue& v) {
  return exec(ctx, kUpsertDomainField, v.FieldID, v.DomainID, v.Value);
}

Result<std::vector<model::DomainFieldValue>> Store::GetDomainFieldsValuesByDomainIDs(
    model::DBContext& ctx, const std::vector<int64_t>& domainIDs) {
  return selectAll<model::DomainFieldValue>(ctx, kGetDomainFieldsValuesByDomainIDs, pg::In(domainIDs));
}

Result<std::vector<model::DomainField>> Store::GetDomainFieldsWithValueForDomain(model::DBContext& ctx,
                                                                                 int64_t domainID) {
  return selectAll<model::DomainField>(ctx, kGetDomainFieldsWithValueForDomain, domainID);
}

Result<std::vector<model::DomainField>> Store::GetDomainFieldsWithExistValueForDomain(model::DBContext& ctx,
                                                                                      int64_t domainID) {
  return selectAll<model::DomainField>(ctx, kGetDomainFieldsWithExistValueForDomain, domainID);
}

Result<std::vector<int64_t>> Store::GetDomainIDsByFieldValue(model::DBContext& ctx, int64_t fieldID,
                                                             const std::string& value) {
  return selectAll<int64_t>(ctx, kGetDomainIDsByFieldValue, fieldID, value);
}

Error Store::UpsertDomainSubscription(model::DBContext& ctx, const model::DomainSubscription& s) {
  return exec(ctx, kUpsertDomainSubscription, s.UserID, s.DomainID, s.Type, s.SubscribeOnDetectors,
              s.SubscribeOnDisconnections);
}

Error Store::DeleteDomainSubscription(model::DBContext& ctx, int64_t domainID, int64_t userID) {
  return exec(ctx, kDeleteDomainSubscription, domainID, userID);
}

Result<model::DomainSubscription> Store::GetDomainSubscription(model::DBContext& ctx, int64_t userID,
                                                               int64_t domainID) {
  return getOne<model::DomainSubscription>(ctx, kGetDomainSubscription, userID, domainID);
}

}  // namespace zc::store
