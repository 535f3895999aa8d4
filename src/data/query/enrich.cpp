// Result enrichment: what the events store does not hold, added to event rows after a query ran.
// The cloud is asked at most once per call for each kind of answer, a failed question included;
// no failure reaches the caller.
#include <fmt/format.h>

#include <functional>
#include <set>
#include <unordered_set>

#include "data/logger/logger.h"
#include "data/query/service.h"

namespace zc::data::query {
namespace {

// A row whose list id is this one belongs to no list: LoadImages leaves its list name unset and
// logs nothing.
constexpr std::string_view kNilList = "00000000-0000-0000-0000-000000000000";
constexpr std::string_view kListedFace = "listed_face_detected";
constexpr std::string_view kListedLpr = "listed_lpr_detected";

// Whether the row's detector type is the one given. Every row of a result is asked: a text
// member is compared where it lies, without the cast (and its error text for a row without one).
bool DetectorTypeIs(const loose::Object& row, std::string_view type) {
  static const std::string kKey = "detector_type";
  const auto& m = row.Members();
  auto it = m.find(kKey);
  if (it == m.end()) return false;
  if (const auto* text = it->second.As<std::string>()) return *text == type;
  return row.GetFieldAsString(kKey) == type;
}
bool IsListedFaceDetectedEvent(const loose::Object& row) { return DetectorTypeIs(row, kListedFace); }
bool IsListedLPRDetectedEvent(const loose::Object& row) { return DetectorTypeIs(row, kListedLpr); }

// An empty alias is an error like a missing one, so callers never go on to read or write a member
// with an empty name.
Result<std::string> GetAlias(const AliasMap& aliases, const std::string& key) {
  auto it = aliases.find(key);
  if (it == aliases.end() || it->second.empty()) return Fail(NewError(fmt::format("alias not found or empty for key: {}", key)));
  return it->second;
}

// Adds the key's role to the error for SetSnapshotURL, which returns it; RoiForEventWithAlias
// calls GetAlias directly and logs its own message.
Result<std::string> Alias(const AliasMap& aliases, const std::string& key) {
  auto a = GetAlias(aliases, key);
  if (!a) return Fail(Errorf("failed to get {} alias: {}", key, a.error()));
  return a;
}

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Percent-encoding of everything but unreserved characters and the ones given.
std::string Escape(std::string_view s, std::string_view keep) {
  std::string out;
  out.reserve(s.size());
  // The bytes are taken as unsigned so that those from 0x80 up format as two hex digits: the UTF-8
  // pair C3 A9 becomes %C3%A9. Multi-byte characters are thus encoded byte by byte.
  for (unsigned char c : s) {
    if (Unreserved(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A slash-separated path cleaned as a path: repeated slashes collapse, "." goes, ".." removes the
// segment before it, no trailing slash.
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The bound is inclusive so that the last segment is taken too; after it, start is size + 1 and
  // the loop ends. "/a//b/../c/" yields the segments a, b, "..", c between empty ones, and comes
  // out as "/a/c".
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view seg = path.substr(start, slash - start);
    if (seg == "..") {
      // A ".." with nothing before it is dropped, so the result always starts at the root.
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    start = slash + 1;
  }
  std::string out;
  for (const auto& p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

// The region is all or nothing: the first coordinate without an alias or a readable value is
// logged and ends the search with no region, and the snapshot link then asks for a fixed size
// instead of a crop.
std::optional<ROI> RoiForEventWithAlias(const loose::Object& row, const AliasMap& aliases) {
  double values[4];
  const char* keys[] = {"rectangle_x", "rectangle_y", "rectangle_w", "rectangle_h"};
  const char* names[] = {"x", "y", "w", "h"};
  for (int i = 0; i < 4; ++i) {
    auto alias = GetAlias(aliases, keys[i]);
    if (!alias) {
      logger::Log().WithError(alias.error()).Error(fmt::format("{} ROI field alias not found", names[i]));
      return std::nullopt;
    }
    // The variant that reports an error is needed here, because 0 is a valid coordinate and must
    // stay distinct from an absent one.
    auto v = row.MustGetFieldAsFloat64(*alias);
    if (!v) {
      logger::Log().WithError(v.error()).Error(fmt::format("{} ROI field absent or invalid", names[i]));
      return std::nullopt;
    }
    values[i] = *v;
  }
  return ROI{values[0], values[1], values[2], values[3]};
}

// The event time as 20240301T053000.250000 in its own zone.
std::string SnapshotTime(const loose::DateTime& t) {
  // The fraction is cut to microseconds, not rounded: 250000999 ns is written as .250000. The
  // offset only chooses the zone of the digits; no zone is written into the text.
  const auto c = t.instant.Civil(t.offset_seconds);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:06}", c.year, c.month, c.day, c.hour, c.minute, c.second,
                     c.nanosecond / 1000);
}

// When two lists share an id, the later one's name wins.
std::map<std::string, std::string> NamesByID(const std::vector<DetectorItemList>& lists) {
  std::map<std::string, std::string> out;
  for (const auto& l : lists) out[l.ID] = l.Name;
  return out;
}

Result<std::map<std::string, std::string>> GetTeamFacesLists(ZarnexNetClient& net, std::string_view token,
                                                             std::optional<int64_t> user) {
  // A token takes precedence over the user id, which is used only when the token is empty. With
  // neither, the question still goes out with the empty token.
  auto lists = !token.empty() || !user ? net.GetFacesLists(token) : net.GetFacesListsByUserID(*user);
  if (!lists) return Fail(Errorf("failed to get faces lists: {}", lists.error()));
  return NamesByID(*lists);
}

Result<std::map<std::string, std::string>> GetTeamLPRLists(ZarnexNetClient& net, std::string_view token,
                                                           std::optional<int64_t> user) {
  // The same choice as for faces. No size or offset is given, so the names come from the first
  // 1000 lists; an id beyond them is not found and its row gets no name.
  auto lists = !token.empty() || !user ? net.GetLPRLists(token) : net.GetLPRListsByUserID(*user);
  if (!lists) return Fail(Errorf("failed to get lpr lists: {}", lists.error()));
  return NamesByID(*lists);
}

}  // namespace

// Every member is written, empty texts and an age of 0 included, so readers of the row find the
// same set of members on each card.
loose::Value FaceCard(const FaceMetaInfo& m) {
  loose::Object o;
  o.Put("name", loose::Value(m.Name));
  o.Put("comment", loose::Value(m.Comment));
  o.Put("surname", loose::Value(m.Surname));
  o.Put("title", loose::Value(m.Title));
  o.Put("additionalComment", loose::Value(m.AdditionalComment));
  o.Put("department", loose::Value(m.Department));
  o.Put("gender", loose::Value(m.Gender));
  o.Put("age", loose::Value(m.Age));
  o.Put("thumbnail_url", loose::Value(m.ThumbnailURL));
  return loose::Value(std::move(o));
}

// Maps each name to itself, for rows whose columns carry the plain names. SetSnapshotURL fails on
// an absent alias, so a key it newly asks for must be added here as well. The map is built once,
// on first use, and then shared.
const AliasMap& SnapshotAliases() {
  static const AliasMap m = [] {
    AliasMap a;
    for (const char* k : {"camera_id", "time_utc", "detector_listedItem_matched_event_time_utc", "utc_nanoseconds",
                          "domain__id", "rectangle_x", "rectangle_y", "rectangle_w", "rectangle_h", "snapshot_url",
                          "original_snapshot_url"}) {
      a[k] = k;
    }
    return a;
  }();
  return m;
}

std::pair<std::string, std::string> SnapshotPathAndQuery(std::string_view camera, std::string_view time,
                                                         std::string_view token, const std::optional<ROI>& roi) {
  // The camera id keeps its slashes and colons; anything that would end the path ("?", "#") or
  // change it is percent-encoded, segment by segment. The token is a query value.
  const std::string cleaned = CleanPath(fmt::format("/archive/media/{}/{}", camera, time));
  std::string path;
  // The cleaned path always begins with a slash, so the first segment starts at 1. Cleaning comes
  // before encoding, and the separators are put back by hand so that they are not encoded
  // themselves: a segment "cam 1:0" becomes "cam%201:0".
  size_t start = 1;
  while (start <= cleaned.size()) {
    size_t slash = cleaned.find('/', start);
    if (slash == std::string::npos) slash = cleaned.size();
    path += '/';
    path += Escape(std::string_view(cleaned).substr(start, slash - start), ":");
    start = slash + 1;
  }
  std::string query = "threshold=1000";
  if (roi) {
    // The fixed format always writes six decimals and no exponent: 0.25 becomes 0.250000.
    query += fmt::format("&crop_x={:f}&crop_y={:f}&crop_width={:f}&crop_height={:f}", roi->X, roi->Y, roi->Width, roi->Height);
  } else {
    query += "&w=320&h=240";
  }
  // No extra character is kept here: a "&", "=" or "+" inside the token would otherwise be read as
  // part of the query's own syntax.
  if (!token.empty()) query += "&authToken=" + Escape(token, "");
  return {path, query};
}

// Both links are written at the very end, after the last step that can fail, so an error leaves
// the row unchanged. Without prefetched addresses each call asks the cloud for its row's domain;
// LoadImages passes them to avoid a request per row.
Error SetSnapshotURL(loose::Object& row, const AliasMap& aliases, std::string_view token, bool internal,
                     const DomainAddresses* addresses, ZarnexNetClient& net) {
  auto camera_key = Alias(aliases, "camera_id");
  if (!camera_key) return camera_key.error();
  const std::string camera = row.GetFieldAsString(*camera_key);
  logger::Log().WithField("camera_id", camera).Trace("snapshot camera");
  if (camera.empty()) return NewError("camera id not found at event");
  auto time_key = Alias(aliases, "time_utc");
  if (!time_key) return time_key.error();
  auto matched_key = Alias(aliases, "detector_listedItem_matched_event_time_utc");
  if (!matched_key) return matched_key.error();
  // The time of the matched event is preferred, as the picture wanted is that of the match; the
  // row's own time serves when there is none.
  auto at = row.GetFieldAsTime(*matched_key);
  if (!at) at = row.GetFieldAsTime(*time_key);
  if (!at) return NewError("time.utc invalid or absent");
  auto nanos_key = Alias(aliases, "utc_nanoseconds");
  if (!nanos_key) return nanos_key.error();
  loose::DateTime event = *at;
  const uint64_t nanos = row.GetFieldAsUint64(*nanos_key);
  // The nanoseconds are the fraction within the second, so the fraction already in the time is cut
  // first. With 05:30:00.250 and 250000000 the result stays at .250; without the cut it would be
  // .500. The cap keeps a value above the signed range from turning negative in the cast.
  event.instant = event.instant.Truncate(std::chrono::seconds(1)) +
                  std::chrono::nanoseconds(nanos > uint64_t{INT64_MAX} ? INT64_MAX : static_cast<int64_t>(nanos));
  auto domain_key = Alias(aliases, "domain__id");
  if (!domain_key) return domain_key.error();
  const int64_t domain = row.GetFieldAsInt64(*domain_key);
  if (domain == 0) return NewError("domain id not found at event");

  std::optional<DomainInfo> conn;
  if (addresses) {
    // Returned as it is, without wrapping, because LoadImages compares the error with the stored
    // failure to count such rows instead of logging each one.
    if (addresses->failure) return addresses->failure;
    if (auto it = addresses->info.find(domain); it != addresses->info.end()) conn = it->second;
  } else {
    auto answer = net.GetDomainConnInfo({domain});
    if (!answer) return Errorf("failed to get domain connection info: {}", answer.error());
    // The answer is used only if it is for the domain asked; otherwise the row ends with "web
    // server url not found" below.
    if (!answer->empty() && answer->front().ID == domain) conn = answer->front();
  }
  if (!conn || conn->WebServerURL.empty()) return NewError("web server url not found");
  std::string base = internal ? conn->InternalWebServerURL : conn->WebServerURL;
  // The path that follows begins with a slash, so "host/" would give "host//archive".
  if (!base.empty() && base.back() == '/') base.pop_back();

  const auto roi = RoiForEventWithAlias(row, aliases);
  const std::string time = SnapshotTime(event);
  // The first link crops to the region and the second shows the whole frame; without a region both
  // are the same.
  const auto [crop_path, crop_query] = SnapshotPathAndQuery(camera, time, token, roi);
  const auto [path, query] = SnapshotPathAndQuery(camera, time, token, std::nullopt);
  auto snapshot_key = Alias(aliases, "snapshot_url");
  if (!snapshot_key) return snapshot_key.error();
  auto original_key = Alias(aliases, "original_snapshot_url");
  if (!original_key) return original_key.error();
  row.Put(*snapshot_key, loose::Value(base + crop_path + "?" + crop_query));
  row.Put(*original_key, loose::Value(base + path + "?" + query));
  return {};
}

// Asks for all the domains of the rows in one request, each once and in the order first seen. Rows
// without a domain id are passed over, as SetSnapshotURL refuses them anyway, and no request is
// made if none is left. A failure is kept in the result, so that a row can tell a failed lookup
// from a domain the cloud did not return.
DomainAddresses LookUpDomainAddresses(const engine::Rows& rows, ZarnexNetClient& net) {
  DomainAddresses out;
  std::vector<int64_t> domains;
  std::set<int64_t> seen;
  for (const auto& r : rows) {
    const int64_t d = r.GetFieldAsInt64("domain__id");
    if (d != 0 && seen.insert(d).second) domains.push_back(d);
  }
  if (domains.empty()) return out;
  if (auto answer = net.GetDomainConnInfo(domains); answer) {
    for (const auto& i : *answer) out.info[i.ID] = i;
  } else {
    logger::Log().WithError(answer.error()).Error("failed to prefetch domain connection info for snapshot URLs");
    out.failure = Errorf("failed to get domain connection info: {}", answer.error());
  }
  return out;
}

// Works in a fixed order: addresses and list names are fetched first, one pass over the rows then
// writes names and links and gathers the face ids, and the previews of those faces are asked for
// and written last. Each step logs its own failure and the later ones still run, so rows may come
// back partly enriched.
void Service::LoadImages(const LoadImagesSettings& settings, engine::Rows& rows, std::string_view token,
                         std::optional<int64_t> user, bool internal) const {
  DomainAddresses addresses;
  if (settings.LoadSnapshots) addresses = LookUpDomainAddresses(rows, *zarnexNetClient);

  // List names, fetched once for each kind of listed event the rows hold.
  std::optional<std::map<std::string, std::string>> face_lists, lpr_lists;
  bool faces = false, plates = false;
  for (const auto& r : rows) {
    faces = faces || IsListedFaceDetectedEvent(r);
    plates = plates || IsListedLPRDetectedEvent(r);
    // Once both kinds have been seen, the remaining rows cannot change what is fetched.
    if (faces && plates) break;
  }
  if (faces) {
    if (auto l = GetTeamFacesLists(*zarnexNetClient, token, user)) {
      // The optional stays empty only when the fetch failed; a successful answer without lists is
      // an empty map, and the rows are then looked up in it without a match.
      face_lists = std::move(*l);
    } else {
      logger::Log().WithError(l.error()).Error("failed to fetch faces lists from cloud");
    }
  }
  if (plates) {
    if (auto l = GetTeamLPRLists(*zarnexNetClient, token, user)) {
      lpr_lists = std::move(*l);
    } else {
      logger::Log().WithError(l.error()).Error("failed to fetch lpr lists from cloud");
    }
  }

  // A set, so that a face seen in many rows is asked for once.
  std::set<std::string> face_items;
  auto list_name = [&](loose::Object& row) -> Error {
    if (IsListedFaceDetectedEvent(row)) {
      // Gathered before the list names are looked at, so that previews are still loaded when the
      // lists could not be fetched or the row has no list.
      if (auto item = row.MustGetFieldAsString("detector_listedItem_item_id")) face_items.insert(*item);
      if (!face_lists) return {};
      auto list = row.MustGetFieldAsString("detector_listedItem_list_id");
      if (!list || *list == kNilList) return {};
      if (auto it = face_lists->find(*list); it != face_lists->end()) {
        // The name goes under the member common to both kinds of event and under the one for
        // faces; the branch for plates does the same with its own.
        row.Put("detector_listedItem_list_name", loose::Value(it->second));
        row.Put("detector_listedFace_list_name", loose::Value(it->second));
      }
    } else if (lpr_lists) {
      // Only rows with a listed plate arrive here, since the loop below calls this for the two
      // listed kinds alone.
      auto list = row.MustGetFieldAsString("detector_listedItem_list_id");
      if (!list) {
        logger::Log().WithError(list.error()).Error("failed to get list id for listed lpr detected event");
        return {};
      }
      if (*list == kNilList) return {};
      if (auto it = lpr_lists->find(*list); it != lpr_lists->end()) {
        row.Put("detector_listedItem_list_name", loose::Value(it->second));
        row.Put("detector_listedLpr_list_name", loose::Value(it->second));
      } else {
        logger::Log().Debug(fmt::format("list name not found for list id: {}", *list));
      }
    }
    return {};
  };
  auto failed = [](const Error& err) {
    if (err) logger::Log().WithError(err).Error("failed to perform post-query operation for result row");
  };
  // The rows left without links by the failed lookup are told of once, with their number.
  int64_t unaddressed = 0;
  for (auto& row : rows) {
    if (IsListedFaceDetectedEvent(row) || IsListedLPRDetectedEvent(row)) failed(list_name(row));
    if (settings.LoadSnapshots) {
      auto err = SetSnapshotURL(row, SnapshotAliases(), token, internal, &addresses, *zarnexNetClient);
      // The first test matters: when the lookup succeeded and the row did too, both errors are
      // empty and would compare equal, counting a good row as unaddressed.
      if (err && err == addresses.failure) {
        ++unaddressed;
      } else {
        failed(err);
      }
    }
  }
  if (unaddressed > 0) {
    logger::Log().WithError(addresses.failure).WithField("rows", unaddressed).Error(
        "failed to perform post-query operation for result row");
  }

  // The ids are gathered whatever the settings say; the request is made only if its answer would
  // be written somewhere.
  if (!(settings.LoadThumbnails || settings.LoadMetainfo) || face_items.empty()) return;
  auto previews = zarnexNetClient->GetFacesPreviews(std::vector<std::string>(face_items.begin(), face_items.end()));
  if (!previews) {
    logger::Log().WithError(Errorf("failed to get faces previews: {}", previews.error())).Error("failed to get face previews");
    return;
  }
  // Points into the answer, which must therefore stay alive and unchanged until the last row is
  // done.
  std::map<std::string, const FacePreview*> by_id;
  for (const auto& p : *previews) by_id[p.VmsID] = &p;
  logger::Log().WithField("previews", static_cast<int64_t>(by_id.size())).Trace("found face previews");
  // By default the card replaces the face id it was found by, so nothing after this loop can read
  // the id from that member.
  const std::string target = settings.MetainfoTargetField.empty() ? "detector_listedItem_item_id" : settings.MetainfoTargetField;
  for (auto& row : rows) {
    // Read before the writes below, which may overwrite this very member. The listed kind is not
    // checked again: any row whose item id matches a fetched preview is filled.
    auto item = row.MustGetFieldAsString("detector_listedItem_item_id");
    if (!item) continue;
    auto it = by_id.find(*item);
    if (it == by_id.end()) continue;
    if (settings.LoadThumbnails) row.Put("thumbnail_url", loose::Value(it->second->PreviewLink));
    // A preview without a card still writes the target, with an empty value, so under the default
    // target the id is gone in that case too.
    if (settings.LoadMetainfo) row.Put(target, it->second->Meta ? FaceCard(*it->second->Meta) : loose::Value());
  }
}

}  // namespace zc::data::query
