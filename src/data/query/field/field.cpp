/*
 * Answers which values an event field can take, from outside services or from the event tables.
 * Both public value methods begin with Start, which loads the descriptors and tables, then check
 * the field's type and parent before they choose a source. Dictionary fields go through External,
 * or through a latest-event query for each table whose results are merged by key. Plain fields
 * come from an outside list cut by SearchAndPage, or from a distinct query for each table. The
 * event paths append clauses to the caller's filter, so a filter passed in twice carries them
 * twice.
 */
#include "data/query/field/field.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "common/loosejson/cast.h"
#include "common/strconv/strconv.h"
#include "data/logger/logger.h"
#include "data/query/service.h"

namespace zc::data::query::field {
namespace {

// Folds ASCII letters only and leaves other bytes as they are, so UTF-8 sequences stay intact.
// "Online" becomes "online", but an accented capital does not match its small form.
std::string Lower(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The value defaults to an empty one for operations that compare with nothing, such as
// "isnotnull".
engine::Clause Clause(std::string field, std::string op, loose::Value v = {}) {
  engine::Clause c;
  c.Field = std::move(field);
  c.Operation = std::move(op);
  c.Value = std::move(v);
  return c;
}

engine::QueryField QField(std::string field, std::string alias = "", std::string agg = "", std::string prefix = "") {
  engine::QueryField f;
  f.Field = std::move(field);
  f.Alias = std::move(alias);
  f.AggregationFunc = std::move(agg);
  f.Prefix = std::move(prefix);
  return f;
}

// A candidate of a dictionary field while collected.
struct FieldValue {
  // Its DefaultText is what the merge compares, so candidates from different tables meet under one
  // key.
  loose::Value Key;
  loose::Value Value;
  // Event time as the row gives it, parsed only when two candidates share a key. Empty for
  // candidates built from face and plate lookups, which carry no time.
  std::string Time;
};

// The key text of a value, for sets of values.
std::string KeyText(const loose::Value& v) {
  // JSON puts strings in quotes, so the number 1 and the string "1" stay two values in a set. The
  // plain text serves only when the value cannot be written as JSON.
  auto json = loose::ToJSON(v);
  return json ? *json : v.DefaultText();
}

}  // namespace

// The object is made on the first call and never destroyed, so the reference stays valid even
// while other statics are torn down at exit. The accessors below work the same way.
const Error& ErrFieldNotFound() {
  static const Error& err = *new Error(NewError("field not found"));
  return err;
}
const Error& ErrInvalidFieldType() {
  static const Error& err = *new Error(NewError("invalid field type"));
  return err;
}
const Error& ErrParentFieldValueNotSpecified() {
  static const Error& err = *new Error(NewError("parent field value not specified"));
  return err;
}

const Error& ErrTooManyValues() {
  static const Error& err =
      *new Error(NewError(fmt::format("more than {} values: ask with a limit, or narrow the filter", kMaxValues)));
  return err;
}
const Error& ErrTooManyDictionaryValues() {
  static const Error& err = *new Error(NewError(fmt::format("more than {} values: narrow the filter", kMaxValues)));
  return err;
}

// An empty list gives "[]". One value that cannot be serialized fails the whole array, so a caller
// gets no partial JSON.
Result<std::string> FieldsJSON(const std::vector<Field>& fields) {
  std::string out = "[";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    loose::Object o;
    o.Put("key", fields[i].Key);
    if (fields[i].Value) o.Put("value", *fields[i].Value);
    auto json = o.JSON();
    if (!json) return Fail(json.error());
    out += *json;
  }
  return out + "]";
}

// Succeeds only when the field has a descriptor, which is why callers may use descriptors.at(name)
// on the result without a check. The name is looked up before the tables are fetched, so an
// unknown field costs one dictionary call.
Result<Service::Common> Service::Start(std::string_view name) const {
  auto descriptors = dictClient->GetFieldsDescriptors(Context());
  if (!descriptors) return Fail(Errorf("failed to get events fields descriptors from dictionary: {}", descriptors.error()));
  auto it = descriptors->find(std::string(name));
  if (it == descriptors->end()) return Fail(ErrFieldNotFound());
  auto tables = dictClient->GetEventsTables(Context());
  if (!tables) return Fail(Errorf("failed to get storage tables from dictionary: {}", tables.error()));
  // A field that names its tables is looked for there, whether or not the dictionary lists them.
  if (const auto& own = it->second.Tables; own && !own->empty()) tables = engine::EventsTables(own->begin(), own->end());
  // The iterator points into the descriptors, so they are moved out only after the field's own
  // tables have been read.
  return Common{std::move(*descriptors), std::move(*tables)};
}

// The total counts what matched the search, before paging, so a pager can tell how many values
// there are in all. Values keep their incoming order.
Values SearchAndPage(std::vector<Field> values, std::string_view search, int64_t limit, int64_t offset) {
  // With nothing to search or cut, the list passes through without building any display text. A
  // negative limit or offset misses this shortcut and is raised to 0 further down.
  if (search.empty() && limit == 0 && offset == 0) {
    const auto n = static_cast<int64_t>(values.size());
    return Values{std::move(values), n};
  }
  const std::string needle = Lower(std::string(search));
  std::vector<Field> kept;
  for (auto& f : values) {
    // Only the display value is searched, never the key. A value without one is matched as
    // "<nil>".
    const std::string text = Lower(f.Value ? f.Value->DefaultText() : "<nil>");
    // An empty search text is found at position 0 of every string, so a request that only pages
    // keeps all values.
    if (text.find(needle) != std::string::npos) kept.push_back(std::move(f));
  }
  Values out;
  out.total = static_cast<int64_t>(kept.size());
  limit = std::max<int64_t>(limit, 0);
  offset = std::max<int64_t>(offset, 0);
  if (limit == 0 && offset == 0) {
    out.fields = std::move(kept);
    return out;
  }
  // A page beyond the end is empty but still reports the total. With 10 matches, offset 2 and
  // limit 3 take items 2 to 4, while offset 7 and limit 5 take items 7 to 9. The limit is compared
  // with what is left, not added to the offset first, so a huge limit cannot overflow.
  if (offset > out.total) return out;
  // offset is within the total here, so a limit beyond what is left takes the rest.
  const int64_t end = limit == 0 || limit > out.total - offset ? out.total : offset + limit;
  for (int64_t i = offset; i < end; ++i) out.fields.push_back(std::move(kept[static_cast<size_t>(i)]));
  return out;
}

// Success means at least one ID: a token whose domains are all offline gets an error, not an empty
// list. External relies on this when it takes the first element.
Result<std::vector<int64_t>> Service::GetOnlineDomainIDs(std::string_view token, int64_t page_size) const {
  auto domains = znClient->GetDomains(token, page_size);
  if (!domains) return Fail(Errorf("failed to get domains from cloud: {}", domains.error()));
  std::vector<int64_t> out;
  for (const auto& d : *domains) {
    if (Lower(d.Status) == "online") out.push_back(d.ID);
  }
  if (out.empty()) return Fail(NewError("failed to find at least one online domain"));
  return out;
}

// The given domains win and the cloud is asked only when there are none. Unlike GetOnlineDomainIDs
// it ignores the status, and an account with no domains gives an empty list rather than an error.
Result<std::vector<int64_t>> Service::DomainsOrAll(const std::vector<int64_t>& domains, std::string_view token,
                                                   int64_t page_size) const {
  if (!domains.empty()) return domains;
  auto all = znClient->GetDomains(token, page_size);
  if (!all) return Fail(Errorf("failed to get domains from cloud: {}", all.error()));
  std::vector<int64_t> out;
  for (const auto& d : *all) out.push_back(d.ID);
  return out;
}

// A positive user ID takes precedence over the token, and having neither is an error. The flag
// selects face lists or licence plate lists; both are turned into the same ID and name pairs.
Result<std::vector<Field>> Service::Lists(bool faces, int64_t user, std::string_view token) const {
  Result<std::vector<DetectorItemList>> lists;
  if (user > 0) {
    lists = faces ? znClient->GetFacesListsByUserID(user) : znClient->GetLPRListsByUserID(user);
  } else if (!token.empty()) {
    lists = faces ? znClient->GetFacesLists(token) : znClient->GetLPRLists(token);
  } else {
    return Fail(NewError("user's token and cloud ID are both empty"));
  }
  if (!lists) return Fail(lists.error());
  std::vector<Field> out;
  for (const auto& l : *lists) out.push_back(Field{loose::Value(l.ID), loose::Value(l.Name)});
  // Added last and unconditionally, so the answer has this entry even when the user has no lists.
  out.push_back(Field{loose::Value(std::string(kNotInAnyListKey)), loose::Value(std::string(kNotInAnyList))});
  return out;
}

// Maps group IDs to names for the given domains. A missing sync client is an error here, whereas
// the camera listing in External answers with an empty list.
Result<std::map<std::string, std::string>> Service::CameraGroups(const std::vector<int64_t>& domains) const {
  std::string ids;
  // Text for the log only: domains 3 and 7 give "3,7".
  for (int64_t d : domains) ids += (ids.empty() ? "" : ",") + std::to_string(d);
  logger::Log().WithFields({{"where", std::string("getCameraGroups")}, {"domainIDs", ids}}).Debug("Starting to get camera groups");
  if (!configSyncClient) {
    logger::Log().Error("Failed to get camera groups: configSyncClient is nil");
    return Fail(NewError("failed to get camera groups"));
  }
  auto names = configSyncClient->GetGroupNamesByDomainsList(domains);
  if (!names) {
    logger::Log().WithError(names.error()).Error("Failed to get group names");
    return Fail(Errorf("get group names by domains list: {}", names.error()));
  }
  logger::Log().WithField("groupNames", static_cast<int64_t>(names->size())).Debug("Got group names from configSync");
  return names;
}

// Turns the descriptor's source name into one outside lookup and its results into key and display
// value pairs. The caller keeps ".enrich" sources away from here, since those take their keys from
// the events; an unrecognized name is an error.
Result<std::vector<Field>> Service::External(const Context& ctx, int64_t user, std::string_view team,
                                             const engine::FieldDescriptor& d, const DictionaryFieldRequest& r) const {
  const std::string& source = d.ExternalSource;
  std::vector<Field> out;
  if (source == "roder.sites") {
    auto sites = vmsManagerClient->GetRoderSites(team);
    if (!sites) return Fail(Errorf("get vsaas sites: {}", sites.error()));
    for (const auto& s : *sites) out.push_back(Field{loose::Value(s.ID), loose::Value(s.Name)});
  } else if (source == "zarnexnet.domains") {
    auto domains = znClient->GetDomains(r.Token, r.Limit);
    if (!domains) return Fail(Errorf("get cloud domains: {}", domains.error()));
    for (const auto& dom : *domains) out.push_back(Field{loose::Value(std::to_string(dom.ID)), loose::Value(dom.Name)});
  } else if (source == "zarnexnet.faces.lists" || source == "zarnexnet.lpr.lists") {
    // Both kinds share one method, so the comparison doubles as the faces flag.
    return Lists(source == "zarnexnet.faces.lists", user, r.Token);
  } else if (source == "zarnexnext.detectors") {
    auto domains = DomainsOrAll(r.Domains, r.Token, r.Limit);
    if (!domains) return Fail(domains.error());
    logger::Log().WithField("domains", static_cast<int64_t>(domains->size())).Debug("Get detectors for domains");
    auto detectors = nextClient->GetDetectors(ctx, r.Token, r.TokenType, *domains);
    if (!detectors) {
      logger::Log().WithError(detectors.error()).Error("failed to get detectors list");
      return Fail(Errorf("get detectors list: {}", detectors.error()));
    }
    logger::Log().WithField("detectors", static_cast<int64_t>(detectors->size())).Trace("Successfully got detectors list");
    for (const auto& det : *detectors) out.push_back(Field{loose::Value(det.AccessPoint), loose::Value(det.DisplayName)});
  } else if (source == "zarnexnext.map.list") {
    // Maps are asked for domain by domain, and only of online domains. They are appended in domain
    // order, and the first domain that fails ends the request with an error.
    auto online = GetOnlineDomainIDs(r.Token, r.Limit);
    if (!online) return Fail(Errorf("failed to get online domains: {}", online.error()));
    for (int64_t domain : *online) {
      auto maps = nextClient->GetMapList(ctx, r.Token, domain);
      if (!maps) return Fail(Errorf("failed to get map list for domain {}: {}", domain, maps.error()));
      for (const auto& [id, name] : *maps) out.push_back(Field{loose::Value(id), loose::Value(name)});
    }
  } else if (source == "zarnexnet.domain.cameras") {
    // The vendor, compared without regard to case, decides which service lists the cameras. This
    // branch works from the token's online domains; the other takes the domain from the parent
    // value.
    if (Lower(vendor) == "darvell") {
      const auto log = logger::Log().WithField("where", std::string("getROdeRDomainCameras"));
      auto online = GetOnlineDomainIDs(r.Token, r.Limit);
      if (!online) {
        log.WithError(online.error()).Error("failed to get online domains");
        return Fail(Errorf("failed to get online domains: {}", online.error()));
      }
      log.WithField("domainIDs", static_cast<int64_t>(online->size())).Debug("Got online domains");
      // Only the first online domain is asked. front() has an element to return because an empty
      // list was already reported as an error.
      auto cameras = nextClient->GetDomainCameras(ctx, r.Token, online->front());
      if (!cameras) {
        log.WithError(cameras.error()).Error("failed to get domain cameras");
        return Fail(Errorf("failed to get domain cameras: {}", cameras.error()));
      }
      logger::Log().WithField("cameras", static_cast<int64_t>(cameras->size())).Debug("Got domain cameras");
      for (const auto& c : *cameras) out.push_back(Field{loose::Value(c.ID), loose::Value(c.Name)});
    } else {
      // Without the sync client there is nobody to ask, so the list is empty, and the parent value
      // is not even parsed.
      if (!configSyncClient) return out;
      auto domain = strconv::ParseInt(r.ParentValue, 64);
      if (!domain) return Fail(Errorf("parse domain ID: {}", domain.error()));
      // The sync service answers for any domain it is asked about: only the caller's own are
      // asked. Another domain's cameras are none, as those of a domain that has none.
      if (std::find(r.Domains.begin(), r.Domains.end(), *domain) == r.Domains.end()) {
        logger::Log().WithField("domain", *domain).Warn("domain cameras refused: the domain is not the caller's");
        return out;
      }
      auto cameras = configSyncClient->GetCamerasByParams(*domain, false, false);
      if (!cameras) return Fail(Errorf("get domain cameras: {}", cameras.error()));
      for (const auto& [ap, c] : *cameras) out.push_back(Field{loose::Value(c.AccessPoint), loose::Value(c.DisplayName)});
    }
  } else {
    return Fail(NewError(fmt::format("unknown external source: {}", source)));
  }
  return out;
}

// An ordinary outside source supplies the whole answer. Otherwise each table yields its keys with
// the value of their latest event, an ".enrich" source may replace or split these, and the tables
// are merged by key, the newest time winning.
Result<Values> Service::GetDictionaryFieldValues(const Context& ctx, int64_t user, std::string_view team,
                                                 std::string_view name, engine::Filter& filter,
                                                 const DictionaryFieldRequest& r) const {
  auto start = Start(name);
  if (!start) return Fail(start.error());
  auto& [descriptors, tables] = *start;
  const engine::FieldDescriptor& d = descriptors.at(std::string(name));

  // The type and parent checks come before any outside lookup or event query, so a malformed
  // request ends after Start.
  if (d.Type != "dictionary") return Fail(ErrInvalidFieldType());
  if (!d.Parent.empty() && r.ParentValue.empty()) return Fail(ErrParentFieldValueNotSpecified());
  if (!d.ExternalSource.empty() && !d.ExternalSource.ends_with(".enrich")) {
    auto values = External(ctx, user, team, d, r);
    if (!values) return Fail(values.error());
    const auto n = static_cast<int64_t>(values->size());
    return Values{std::move(*values), n};
  }
  // Found before the event queries, so a failing domain lookup ends the request before any table
  // is read.
  std::vector<int64_t> group_domains;
  if (d.ExternalSource == "zarnexnet.camera.groups.enrich") {
    auto domains = DomainsOrAll(r.Domains, r.Token, r.Limit);
    if (!domains) return Fail(domains.error());
    group_domains = std::move(*domains);
  }
  // The field that holds the display value. A descriptor whose value is its own key, and the two
  // listed-item fields with this particular value, read the requested field itself; any other
  // reads "@" followed by the descriptor's Value.
  std::string value_field;
  if ((name == "detector.listedFace.list" || name == "detector.listedLpr.list") && d.Value == "detector_listedItem_list_id") {
    value_field = name;
  } else if (d.Key == d.Value) {
    value_field = name;
  } else {
    value_field = "@" + d.Value;
  }
  // Added once before the loop, so every table is read with the same conditions. An event counts
  // only if it has both the key and the value, so the latest event of a key cannot be one that
  // lacks its display value.
  filter.Clauses.push_back(Clause(std::string(name), "isnotnull"));
  filter.Clauses.push_back(Clause(value_field, "isnotnull"));

  // The keys in the order they were first seen. The map alone would return them sorted, and a
  // replaced candidate keeps its key's place.
  std::vector<std::string> order;
  std::map<std::string, FieldValue> merged;
  for (const auto& table : tables) {
    // The inner query finds the latest time of each key among the filtered events, and the outer
    // one reads the value at those pairs of key and time. If key A has "x" at 10:00 and "y" at
    // 11:00, the inner gives (A, 11:00) and the outer reads "y".
    auto inner = engine::NewQuery();
    inner->Select({QField(std::string(name)), QField("time.utc", "@max_time", "max")})
        .FromTable(table)
        .Where(filter)
        .GroupBy({std::string(name)})
        .OrderBy({engine::Sort{std::string(name), false, false}});
    engine::Query outer;
    outer.Distinct()
        .Select({QField(std::string(name), "@key", "", table), QField("time.utc", "", "", table),
                 QField(value_field, "@value", "", table)})
        .FromTable(table)
        .RelatesToSet({engine::RelationToSet{{std::string(name), "time.utc"}, "IN", inner}})
        .Limit(kMaxValues + 1);
    auto rows = queryEngine->Exec(tables, descriptors, outer, ctx);
    if (!rows) return Fail(Errorf("failed to execute query: {}", rows.error()));
    // The query asks for one row more than is allowed, so exactly kMaxValues rows pass and one
    // more shows that the table holds too many.
    if (rows->size() > static_cast<size_t>(kMaxValues)) return Fail(ErrTooManyDictionaryValues());

    std::vector<FieldValue> candidates;
    if (d.ExternalSource == "zarnexnet.listed.item.enrich") {
      // The events supply only the keys here; the display values come from the face and plate
      // services, each asked once per table for all keys together.
      std::vector<std::string> keys;
      for (const auto& row : *rows) keys.push_back(row.GetFieldAsString("key"));
      auto faces = znClient->GetFacesPreviews(keys);
      if (!faces) return Fail(Errorf("get faces previews: {}", faces.error()));
      auto plates = znClient->GetLprNumberInfo(keys);
      if (!plates) return Fail(Errorf("get lpr number info: {}", plates.error()));
      for (const auto& key : keys) {
        // The key for "no list" belongs to no face or plate, so it is kept with an empty text
        // before the lookups, which would otherwise drop it.
        if (key == kNotInAnyListKey) {
          candidates.push_back(FieldValue{loose::Value(key), loose::Value(std::string()), ""});
          continue;
        }
        auto face = std::find_if(faces->begin(), faces->end(), [&](const FacePreview& p) { return p.VmsID == key; });
        if (face != faces->end()) {
          // A face without metadata keeps its key and gets an empty value. Faces are tried before
          // plates, and a key found in neither is left out.
          candidates.push_back(FieldValue{loose::Value(key), face->Meta ? FaceCard(*face->Meta) : loose::Value(), ""});
          continue;
        }
        auto plate = std::find_if(plates->begin(), plates->end(), [&](const NumberInfo& n) { return n.VmsID == key; });
        if (plate != plates->end()) {
          loose::Object info;
          info.Put("Comment", loose::Value(plate->Comment));
          candidates.push_back(FieldValue{loose::Value(key), loose::Value(std::move(info)), ""});
        }
      }
    } else {
      // Declared outside the branch because source may point to it until the loop below has
      // finished.
      engine::Rows split;
      const engine::Rows* source = &*rows;
      if (d.ExternalSource == "zarnexnet.camera.groups.enrich") {
        std::string ids;
        for (int64_t id : group_domains) ids += (ids.empty() ? "" : ",") + std::to_string(id);
        logger::Log()
            .WithFields({{"where", std::string("splitCameraGroups")},
                         {"groupsObject", static_cast<int64_t>(rows->size())},
                         {"domainIDs", ids}})
            .Debug("Starting to split camera groups");
        auto names = CameraGroups(group_domains);
        if (!names) return Fail(Errorf("failed splitting camera groups: {}", names.error()));
        // A row's key may join several group IDs, and each ID becomes a row of its own with the
        // time of the original. A group found in several joined rows therefore appears several
        // times and is reduced to its newest by the merge.
        for (const auto& row : *rows) {
          const std::string joined = row.GetFieldAsString("key");
          const std::string time = row.GetFieldAsString("time_utc");
          size_t start = 0;
          while (start <= joined.size()) {
            size_t end = joined.find(engine::kListDelimiter, start);
            if (end == std::string::npos) end = joined.size();
            const std::string id = joined.substr(start, end - start);
            // Steps over the delimiter. After the last part end equals the size, so start becomes
            // size + 1 and the loop stops; a key without a delimiter makes exactly one pass.
            start = end + 1;
            std::string group_name;
            if (id == kDefaultCameraGroup) {
              group_name = kDefaultCameraGroupName;
            } else if (auto n = names->find(id); n != names->end()) {
              group_name = n->second;
            } else {
              // A group the sync service does not name is logged and skipped, and the other groups
              // are still answered.
              logger::Log().WithField("key", id).Error("group name not found");
              continue;
            }
            loose::Object o;
            // Uses the same names as the query's columns, so the loop below reads split rows and
            // database rows alike.
            o.Put("key", loose::Value(id));
            o.Put("value", loose::Value(group_name));
            o.Put("time_utc", loose::Value(time));
            split.push_back(std::move(o));
          }
        }
        source = &split;
      }
      for (const auto& row : *source) {
        candidates.push_back(FieldValue{loose::Value(row.GetFieldAsString("key")), row.GetField("value"),
                                        row.GetFieldAsString("time_utc")});
      }
    }
    // Merges this table's candidates into those of earlier tables.
    for (auto& c : candidates) {
      const std::string key = c.Key.DefaultText();
      auto found = merged.find(key);
      if (found == merged.end()) {
        order.push_back(key);
        merged.emplace(key, std::move(c));
        continue;
      }
      // A saved candidate without a time gives nothing to compare, so the later one replaces it.
      // This also keeps the empty times of face and plate candidates away from the parser.
      if (found->second.Time.empty()) {
        found->second = std::move(c);
        continue;
      }
      auto saved = Time::ParseRFC3339(found->second.Time);
      if (!saved) return Fail(Errorf("parse saved field time: {}", saved.error()));
      auto current = Time::ParseRFC3339(c.Time);
      if (!current) return Fail(Errorf("parse current field time: {}", current.error()));
      // Strictly newer wins, so equal times keep the candidate seen first. If one table has key A
      // at 10:00 and the next at 12:00, the second value is kept in the first one's place.
      if (*current > *saved) found->second = std::move(c);
    }
    // Needed besides the row check: several tables, or one row split into several groups, can pass
    // the bound together although each result was within it. Checked after each table, so no
    // further table is queried once the bound is passed.
    if (merged.size() > static_cast<size_t>(kMaxValues)) return Fail(ErrTooManyDictionaryValues());
  }
  Values out;
  // Every key in the order list was put into the map at the same moment and appears once, so at()
  // finds it and no value is moved twice.
  for (const auto& key : order) {
    auto& c = merged.at(key);
    out.fields.push_back(Field{std::move(c.Key), std::move(c.Value)});
  }
  out.total = static_cast<int64_t>(out.fields.size());
  return out;
}

// Outside values are fetched whole and then searched and paged in memory. Event values are
// searched and limited by the query itself, then freed of duplicates across tables.
Result<Values> Service::GetNonDictionaryFieldValues(std::string_view type, std::string_view name, std::string_view,
                                                    std::string_view parent, std::string_view team,
                                                    const std::vector<int64_t>& domains,
                                                    engine::Filter& filter, std::string_view search, int64_t limit,
                                                    int64_t offset) const {
  auto start = Start(name);
  if (!start) return Fail(start.error());
  auto& [descriptors, tables] = *start;
  const engine::FieldDescriptor& d = descriptors.at(std::string(name));

  // The caller's type must equal the descriptor's, so the later test of type for the search is a
  // test of the field's real type.
  if (d.Type != type) return Fail(ErrInvalidFieldType());
  if (!d.Parent.empty() && parent.empty()) return Fail(ErrParentFieldValueNotSpecified());
  if (!d.ExternalSource.empty()) {
    std::vector<Field> values;
    if (d.ExternalSource == "roder.site.cameras") {
      // The manager lists any site's cameras to whoever names it: only the team's own sites are
      // asked about (a caller of no team has none).
      if (team.empty()) return SearchAndPage({}, search, limit, offset);
      auto sites = vmsManagerClient->GetRoderSites(team);
      if (!sites) return Fail(Errorf("get vsaas sites: {}", sites.error()));
      if (std::ranges::none_of(*sites, [&](const RoderSite& s) { return s.ID == parent; })) {
        return SearchAndPage({}, search, limit, offset);
      }
      auto cameras = vmsManagerClient->GetRoderSiteCamerasIDs(parent);
      if (!cameras) return Fail(Errorf("get vsaas site cameras: {}", cameras.error()));
      for (const auto& c : *cameras) values.push_back(Field{loose::Value(c), std::nullopt});
    } else if (d.ExternalSource == "zarnexnet.camera.group.names") {
      auto names = CameraGroups(domains);
      if (!names) return Fail(names.error());
      // A group's name is what the picker shows and what a search looks for: it is searched as
      // the value's display text, and the answer carries it as the key alone.
      for (const auto& [id, group] : *names) {
        loose::Value name(id == kDefaultCameraGroup ? std::string(kDefaultCameraGroupName) : group);
        values.push_back(Field{name, name});
      }
      Values found = SearchAndPage(std::move(values), search, limit, offset);
      // Done after the search, which needs the display value to match against.
      for (auto& f : found.fields) f.Value.reset();
      return found;
    } else {
      return Fail(NewError(fmt::format("unknown external source: {}", d.ExternalSource)));
    }
    return SearchAndPage(std::move(values), search, limit, offset);
  }

  filter.Clauses.push_back(Clause(std::string(name), "isnotnull"));
  // Only text-like types get the search as a query condition; for the others the text adds no
  // clause.
  if (!search.empty() && (type == "set" || type == "string")) {
    filter.Clauses.push_back(Clause(std::string(name), "contains", loose::Value(std::string(search))));
  }
  Values out;
  // Each query is distinct only within its own table. If one table gives a and b and the next b
  // and c, the set lets b through once and the answer is a, b, c.
  std::set<std::string> seen;
  for (const auto& table : tables) {
    engine::Query q;
    q.Distinct().Select({QField(std::string(name), "@value")}).FromTable(table).Where(filter);
    if (offset > 0) q.Offset(offset);
    // A page beyond the bound, or none asked for, is read up to one value beyond it.
    q.Limit(limit > 0 && limit <= kMaxValues ? limit : kMaxValues + 1);
    auto rows = queryEngine->Exec(tables, descriptors, q);
    if (!rows) return Fail(Errorf("failed to execute query: {}", rows.error()));
    if (rows->size() > static_cast<size_t>(kMaxValues)) return Fail(ErrTooManyValues());
    for (const auto& row : *rows) {
      loose::Value v = row.GetField("value");
      // The key text is taken before the value is moved into the answer, and insert reports
      // whether it was new.
      if (seen.insert(KeyText(v)).second) out.fields.push_back(Field{std::move(v), std::nullopt});
    }
    // Each table may stay within the bound while their union does not, so the collected values are
    // checked again after every table.
    if (out.fields.size() > static_cast<size_t>(kMaxValues)) return Fail(ErrTooManyValues());
  }
  // Counts the values in this answer, unlike the total of SearchAndPage, which also counts matches
  // outside the page.
  out.total = static_cast<int64_t>(out.fields.size());
  return out;
}

}  // namespace zc::data::query::field
