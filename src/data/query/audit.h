// Readable sentences for audit events: a template of the caller's language filled from the row
// (user, domain, IP address and the action's parameters, in the order the event type names them).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/loosejson/value.h"
#include "data/query/clients.h"

namespace zc::data::query {

// The parameter names of each audit event type, in placeholder order ({param1}, {param2} ...).
const std::vector<std::string>* AuditParamNames(std::string_view event_type);

// Writes "description" into the row from its "event_type", "user_name", "parameters",
// "previous_parameters", "ip" and "domain__id"; an event type holding "AE_" keeps its stored
// description. Errors: "unmarshal audit parameters: %w", "unmarshal audit previous parameters: %w".
Error HandleAuditDescription(loose::Object& row, const AuditTemplates& templates, const std::vector<Domain>& domains,
                             std::string_view lang);

// One parameter as text: texts as they are, bools, an object's "name", a list's items joined by
// ",", numbers in their shortest form (1e+06, 1.234567e+06, 1e-05 ...); absent or null: empty.
std::string ConvertParameterToString(const loose::Value& v);
// The texts of an update: the first text, then per name the change (" name: old - new", or
// " name: new" without an old value; empty when unchanged or cleared).
std::vector<std::string> GetUpdatedAuditParams(const loose::Object& previous, const loose::Object& params,
                                               std::string first, const std::vector<std::string>& names);
// Fills {param1}..{paramN} in turn, then {user}, {domain} and {ip} in one pass.
std::string ParseTemplate(std::string_view tmpl, std::string_view user, std::string_view domain, std::string_view ip,
                          const std::vector<std::string>& params);

}  // namespace zc::data::query
