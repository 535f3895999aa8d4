/*
 * Writes the readable description of an audit event into its row. HandleAuditDescription parses
 * the row's current and previous parameters, looks up which of them the event type shows, turns
 * each into text and lets ParseTemplate set them into the type's template with the user, domain
 * and IP. Two kinds of event leave that path: face and site updates describe what changed between
 * the two parameter sets, and a successful change of user settings gets a sentence built in code.
 * The names table, built once and then only read, is the one state shared between calls.
 */
#include "data/query/audit.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "common/loosejson/cast.h"

namespace zc::data::query {
namespace {

using Names = std::vector<std::string>;

// Each type stands for its ".success" and ".failed" events.
const std::map<std::string, Names, std::less<>>& ParamNames() {
  // The order of the names is part of the contract with the templates: for most types the first
  // name fills {param1}, the second {param2}. For "audit.domain.update" {param1} is newDomainName
  // and {param2} is DomainName, so swapping names here swaps words in the description.
  static const std::map<std::string, Names, std::less<>> table = [] {
    const std::pair<const char*, Names> kTypes[] = {
        {"audit.user.create", {"user"}},
        {"audit.user.delete", {"user"}},
        {"audit.user.bulk.delete", {"users"}},
        {"audit.user.block", {"user"}},
        {"audit.user.unblock", {"user"}},
        {"audit.domain.update", {"newDomainName", "DomainName"}},
        {"audit.domain.fields.update", {"newFieldValue"}},
        {"audit.group.user.node.create", {"userNodeName"}},
        {"audit.user.node.delete", {"userNodeName"}},
        {"audit.group.domain.node.create", {"domainNodeName"}},
        {"audit.domain.node.delete", {"domainNodeName"}},
        {"audit.face.list.create", {"listName"}},
        {"audit.face.list.delete", {"deletedListName"}},
        {"audit.face.list.bulk.delete", {"faceListCount", "faceListNames"}},
        {"audit.lpr.list.create", {"listName"}},
        {"audit.lpr.list.delete", {"deletedListName"}},
        {"audit.site.delete", {"siteName"}},
        {"audit.lpr.list.number.delete", {"listName", "lpr number"}},
        {"audit.domain.node.update", {"domainNodeName", "newDomainNodeName"}},
        {"audit.domain.nodes.move", {"newParentDomainNodeName", "domainNodes"}},
        {"audit.user.node.update", {"userNodeName", "newUserNodeName"}},
        {"audit.user.nodes.move", {"newParentUserNodeName", "userNodes"}},
        {"audit.lpr.list.number.add.from.excel", {"listName", "numbers"}},
        {"audit.lpr.list.update", {"oldListName", "updatedListName"}},
        {"audit.lpr.list.number.add", {"listName", "number"}},
        {"audit.domain.quota.update", {"oldMmSize", "mmSize"}},
        {"audit.face.bulk.upload", {"listName", "uploadedFaces"}},
        {"audit.face.bulk.delete", {"listName", "deletedFaces"}},
        {"audit.face.list.update", {"oldName", "updatedName"}},
        {"audit.face.list.share", {"listName", "sharedToUsers"}},
        {"audit.face.list.share.delete", {"listName", "removedFromUsers"}},
        {"audit.role.change", {"updatedGroup", "roleName"}},
        {"audit.lpr.numbers.bulk.delete", {"listName", "deletedNumbersCount"}},
        {"audit.lpr.list.share", {"listName", "sharedToUsers"}},
        {"audit.lpr.list.share.delete", {"listName", "removedFromUsers"}},
        {"audit.lpr.numbers.bulk.move", {"numbers", "movedFromList", "movedToList"}},
        {"audit.user.update", {"user", "oldPhoneNumber", "newPhoneNumber"}},
        {"audit.face.delete", {"listName", "faceName", "faceSurname"}},
        {"audit.face.bulk.move", {"movedToList", "movedFromList", "faces"}},
        {"audit.lpr.list.number.update", {"listName", "oldNumber", "newNumber"}},
        {"audit.policy.create", {"policyUserNodeName", "policyDomainNodeName", "policyRoleNodeName"}},
        {"audit.policy.delete", {"policyUserNodeName", "policyDomainNodeName", "policyRoleNodeName"}},
        {"audit.site.update", {"site name", "address", "contacts", "description"}},
        {"audit.site.create", {"site name", "address", "contacts", "description"}},
        {"audit.face.update", {"name", "surname", "comment", "additionalComment", "age", "gender", "department", "title"}},
        {"audit.mmexportFile.bulk.delete", {"deletedFiles"}},
        {"audit.lpr.list.number.add.from.file.task", {"addedNumbersCount"}},
        {"audit.bulk.policy.delete", {"policyUserNodeName", "policyDomainNodeName", "policyRoleNodeName"}},
        {"audit.container.video.device.update.task", {"videoDevice"}},
        {"audit.container.video.device.create.task", {"videoDevice"}},
        {"audit.container.video.device.delete.task", {"videoDevice"}},
        {"audit.user.group.add", {"user", "userGroup"}},
        {"audit.user.settings.update", {"two_factor_auth_state", "timezone", "locale"}},
        {"audit.domain.role.create", {"roleName"}},
        {"audit.domain.role.delete", {"roleName"}},
        {"audit.global.role.create", {"roleName"}},
        {"audit.global.role.delete", {"roleName"}},
        {"audit.domain.role.update", {"roleName"}},
        {"audit.global.role.update", {"roleName"}},
        {"audit.user.group.delete", {"user", "userGroup"}},
    };
    std::map<std::string, Names, std::less<>> m;
    for (const auto& [type, names] : kTypes) {
      // One row of the list gives two keys with the same names: "audit.user.create" becomes
      // "audit.user.create.success" and "audit.user.create.failed". The bare type is not a key.
      m[std::string(type) + ".success"] = names;
      m[std::string(type) + ".failed"] = names;
    }
    // These two events have no outcome, so they are entered under their bare names, outside the
    // loop that adds the suffixes.
    m["audit.domain.online"] = {"domain"};
    m["audit.domain.offline"] = {"domain"};
    return m;
  }();
  return table;
}

// A JSON text as an object: empty text and null give an empty object.
Result<loose::Object> ParseParameters(const std::string& text) {
  if (text.empty()) return loose::Object();
  auto v = loose::ParseJSON(text);
  if (!v) return Fail(v.error());
  if (v->IsNull()) return loose::Object();
  // An object can be held in either of two forms, a shared plain map or a loose::Object; both are
  // accepted and come out as a loose::Object.
  if (const auto* m = v->As<std::shared_ptr<loose::PlainMap>>()) return loose::Object(*m);
  if (const auto* o = v->As<loose::Object>()) return *o;
  // Valid JSON that is no object, such as an array or a number, is an error too, not an empty set
  // of parameters.
  return Fail(NewError(fmt::format("json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
                                   v->As<std::shared_ptr<loose::List>>() ? "array" : v->TypeName())));
}

// A number as Go's %v writes a float64: the shortest digits that read back, in exponent form
// when the decimal exponent is below -4 or at least 6 (5, 2.5, 123456, 1e+06, 1.234567e+06).
std::string GoFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The scientific form is made first because it shows the decimal exponent: 1234567 gives
  // "1.234567e+06", and the digits after the "e" read as 6.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  const size_t e = sci.find('e');
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // At least two exponent digits are written, after an explicit sign: 0.00001 has exponent -5 and
  // gives "1e-05", 1000000 gives "1e+06".
  if (exp < -4 || exp >= 6) {
    std::string mantissa(sci.substr(0, e));
    return fmt::format("{}e{}{:02}", mantissa, exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
  }
  // Only exponents from -4 to 5 come here, so the fixed form is short and fits buf: 123456 stays
  // "123456", 0.0001 stays "0.0001".
  auto [fend, fec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, static_cast<size_t>(fend - buf));
}

// The search goes on behind the inserted text, so a replacement that contains from is not replaced
// again and the loop ends. An empty from matches at every position, hence the early return.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// Builds the sentence without a template. It reads names by position, so names must hold the
// two-factor state, the time zone and the locale in that order, as the table lists them. Any lang
// other than "ru" gives English.
void UserSettingsDescription(loose::Object& row, const loose::Object& params, const Names& names,
                             std::string_view lang) {
  const std::string state = ConvertParameterToString(params.GetField(names[0]));
  const std::string zone = ConvertParameterToString(params.GetField(names[1]));
  const std::string locale = ConvertParameterToString(params.GetField(names[2]));
  const std::string user = row.GetFieldAsString("user_name");
  const std::string ip = row.GetFieldAsString("ip");
  const bool ru = lang == "ru";
  std::string out = ru ? "Пользователь " + user + " изменил в настройках" : "User " + user + " changed user settings";
  std::vector<std::string> parts;
  if (!state.empty()) parts.push_back((ru ? " двухфакторную аутентификацию на " : " 2fa to ") + state);
  if (!zone.empty()) parts.push_back((ru ? " часовой пояс на " : " timezone to ") + zone);
  if (!locale.empty()) parts.push_back((ru ? " локаль на " : " locale to ") + locale);
  // Each part starts with its own space, so joining with a bare comma reads well: zone "UTC" and
  // locale "en" give "User ann changed user settings: timezone to UTC, locale to en", then the IP.
  // With no part set the colon is left out.
  if (!parts.empty()) out += ":" + fmt::format("{}", fmt::join(parts, ","));
  out += (ru ? " с IP-адреса " : " from IP ") + ip;
  row.Put("description", loose::Value(std::move(out)));
}

}  // namespace

// The pointer leads into the static table, so it stays valid and the caller must not free it. It
// is null for a type the table does not hold.
const std::vector<std::string>* AuditParamNames(std::string_view event_type) {
  const auto& t = ParamNames();
  auto it = t.find(event_type);
  return it == t.end() ? nullptr : &it->second;
}

// Recurses through references and lists until it meets a plain value. Null gives an empty text,
// and kinds without a case of their own fall to DefaultText at the end.
std::string ConvertParameterToString(const loose::Value& in) {
  const loose::Value& v = in;
  if (v.IsNull()) return "";
  if (const auto* s = v.As<std::string>()) return *s;
  if (const auto* b = v.As<bool>()) return *b ? "true" : "false";
  if (const auto* ref = v.As<loose::Value::Ref>()) {
    if (!*ref) return "";
    if (const auto* s = (*ref)->As<std::string>()) return *s;
    if (const auto* b = (*ref)->As<bool>()) return *b ? "true" : "false";
    return ConvertParameterToString(**ref);
  }
  if (v.IsObject()) {
    loose::Object o = v.As<loose::Object>() ? *v.As<loose::Object>() : loose::Object(*v.As<std::shared_ptr<loose::PlainMap>>());
    // An object is shown by its "name" member alone; if that is missing or no string, the text is
    // empty.
    const auto name = o.GetField("name");
    if (const auto* s = name.As<std::string>()) return *s;
    return "";
  }
  if (const auto* list = v.As<std::shared_ptr<loose::List>>()) {
    std::string out;
    if (!*list) return out;
    // Elements are joined by commas, and an empty one keeps its place: [{"name":"a"}, true, null]
    // gives "a,true,".
    for (size_t i = 0; i < (*list)->size(); ++i) {
      if (i) out += ',';
      out += ConvertParameterToString((**list)[i]);
    }
    return out;
  }
  if (const auto* d = v.As<double>()) return GoFloat(*d);
  if (const auto* f = v.As<float>()) return GoFloat(*f);
  return v.DefaultText();
}

// Returns one text more than there are names: first fills {param1}, and the change of names[0]
// fills {param2}, that of names[1] {param3}, and so on.
std::vector<std::string> GetUpdatedAuditParams(const loose::Object& previous, const loose::Object& params,
                                               std::string first, const std::vector<std::string>& names) {
  std::vector<std::string> out{std::move(first)};
  for (const auto& name : names) {
    const std::string old_value = previous.GetFieldAsString(name);
    const std::string new_value = params.GetFieldAsString(name);
    // An unchanged or emptied value still adds an empty text; leaving it out would shift the later
    // ones to the wrong placeholders.
    if (old_value == new_value || new_value.empty()) {
      out.emplace_back();
    } else if (!old_value.empty()) {
      // An age changed from 30 to 31 gives " age: 30 - 31"; with no old value it is " age: 31".
      // The leading space lets templates set the placeholders side by side.
      out.push_back(fmt::format(" {}: {} - {}", name, old_value, new_value));
    } else {
      out.push_back(fmt::format(" {}: {}", name, new_value));
    }
  }
  return out;
}

std::string ParseTemplate(std::string_view tmpl, std::string_view user, std::string_view domain, std::string_view ip,
                          const std::vector<std::string>& params) {
  std::string s(tmpl);
  // Placeholders count from 1, so params[0] replaces {param1}. The closing brace is part of the
  // search text, which keeps {param1} from matching inside {param10}. A placeholder numbered
  // beyond params stays in the text.
  for (size_t i = 0; i < params.size(); ++i) ReplaceAll(s, fmt::format("{{param{}}}", i + 1), params[i]);
  std::string out;
  out.reserve(s.size());
  // The named placeholders are filled in a single pass that copies into out, so an inserted value
  // is not scanned again: a user called "{ip}" keeps that name in the result.
  for (size_t i = 0; i < s.size();) {
    bool replaced = false;
    for (auto [key, value] : {std::pair{std::string_view("{user}"), user}, std::pair{std::string_view("{domain}"), domain},
                              std::pair{std::string_view("{ip}"), ip}}) {
      if (std::string_view(s).substr(i).starts_with(key)) {
        out += value;
        i += key.size();
        replaced = true;
        break;
      }
    }
    // Anything else is copied byte by byte, so UTF-8 text and unknown placeholders come through
    // unchanged.
    if (!replaced) out += s[i++];
  }
  return out;
}

// Adds the description to row, or returns an error and leaves row unchanged when either parameter
// text cannot be parsed. lang matters only for the user settings sentence; the wording of the
// others comes from templates.
Error HandleAuditDescription(loose::Object& row, const AuditTemplates& templates, const std::vector<Domain>& domains,
                             std::string_view lang) {
  const std::string type = row.GetFieldAsString("event_type");
  // A type with "AE_" anywhere in it gets no description, and its parameters are not even parsed,
  // so bad JSON there is no error.
  if (type.find("AE_") != std::string::npos) return {};
  const std::string user = row.GetFieldAsString("user_name");
  auto params = ParseParameters(row.GetFieldAsString("parameters"));
  if (!params) return Errorf("unmarshal audit parameters: {}", params.error());
  auto previous = ParseParameters(row.GetFieldAsString("previous_parameters"));
  if (!previous) return Errorf("unmarshal audit previous parameters: {}", previous.error());
  std::string tmpl;
  // A type without a template leaves tmpl empty, so its description is an empty text rather than
  // an error.
  if (auto it = templates.find(type); it != templates.end()) tmpl = it->second;
  std::vector<std::string> texts;
  if (const Names* names = AuditParamNames(type); names && !names->empty()) {
    if (type == "audit.face.update.success" || type == "audit.face.update.failed" || type == "audit.site.update.success" ||
        type == "audit.site.update.failed") {
      // The previous value of the first name goes in front, so the text can name the face or site
      // as it was called before the update.
      texts = GetUpdatedAuditParams(*previous, *params, previous->GetFieldAsString(names->front()), *names);
    } else if (type == "audit.user.settings.update.success") {
      UserSettingsDescription(row, *params, *names, lang);
      return {};
    } else {
      for (const auto& name : *names) texts.push_back(ConvertParameterToString(params->GetField(name)));
    }
  }
  std::string domain;
  const int64_t id = row.GetFieldAsInt64("domain__id");
  // The first domain with the row's id gives the name. If none matches, {domain} is replaced by an
  // empty text.
  for (const auto& d : domains) {
    if (d.ID == id) {
      domain = d.Name;
      break;
    }
  }
  row.Put("description", loose::Value(ParseTemplate(tmpl, user, domain, row.GetFieldAsString("ip"), texts)));
  return {};
}

}  // namespace zc::data::query
