#include "data/query/rest/watchlist.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "common/json/codec.h"
#include "common/loosejson/cast.h"

namespace zc::data::query::rest {
namespace {

QueryField Named(const char* name) {
  QueryField f;
  f.Field = name;
  return f;
}

Clause ClauseOf(const char* field, const char* op, std::string value_json) {
  Clause c;
  c.Field = field;
  c.Op = op;
  c.Value.text = std::move(value_json);
  return c;
}

std::string TextsJSON(const std::vector<std::string>& texts) {
  std::string out;
  zc::json::Writer w(out);
  w.BeginArray();
  for (const auto& t : texts) w.String(t);
  w.EndArray();
  return out;
}

// "2024-03-01T10:15:00.12Z": UTC, the fraction without trailing zeros (none when zero).
std::string Timestamp(const loose::DateTime& t) {
  const auto c = t.instant.UTC();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute,
                                c.second);
  if (c.nanosecond != 0) {
    std::string frac = fmt::format("{:09d}", c.nanosecond);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

std::string Day(const loose::DateTime& t) {
  const auto c = t.instant.UTC();
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

std::optional<FaceMetaInfo> FaceMetaInfoFromObject(const loose::Object& o) {
  if (o.Empty()) return std::nullopt;
  FaceMetaInfo m;
  m.Name = o.GetFieldAsString("name");
  m.Surname = o.GetFieldAsString("surname");
  m.Gender = o.GetFieldAsString("gender");
  m.Title = o.GetFieldAsString("title");
  m.Department = o.GetFieldAsString("department");
  m.Comment = o.GetFieldAsString("comment");
  m.AdditionalComment = o.GetFieldAsString("additionalComment");
  m.ThumbnailUrl = o.GetFieldAsString("thumbnail_url");
  m.Age = o.GetFieldAsInt64("age");
  return m;
}

WatchlistResultItem RowToWatchlistResultItem(const loose::Object& row, const char* order) {
  WatchlistResultItem item;
  item.DomainId = row.GetFieldAsInt64("domain__id");
  item.CameraId = row.GetFieldAsString("camera_id");
  item.DetectorId = row.GetFieldAsString("detector_id");
  item.RectangleX = row.GetFieldAsFloat64("rectangle_x");
  item.RectangleY = row.GetFieldAsFloat64("rectangle_y");
  item.RectangleW = row.GetFieldAsFloat64("rectangle_w");
  item.RectangleH = row.GetFieldAsFloat64("rectangle_h");
  item.ItemId = row.GetFieldAsString("detector_listedItem_item_id");
  item.ListId = row.GetFieldAsString("detector_listedItem_list_id");
  item.Plate = row.GetFieldAsString("detector_lpr_plate");
  item.SnapshotUrl = row.GetFieldAsString("snapshot_url");
  item.HasSnapshot = !item.SnapshotUrl.empty();
  item.MetaInfo = RowFaceMetaInfo(row);
  item.Order = order;
  if (auto t = row.GetFieldAsTime("time_utc"); t && !t->instant.IsZero()) item.Timestamp = Timestamp(*t);
  return item;
}

}  // namespace

Query BuildSearchByWatchlistQuery(const SearchByWatchlistRequest& req, bool lpr) {
  Query q;
  q.Table = "events";
  for (const char* name : {"camera", "detector", "domain.id", "time.utc", "time.utc_nano", "rectangle.x", "rectangle.y",
                           "rectangle.w", "rectangle.h", "listedItem.matchedEvent.time.utc", "listedItem.item_id",
                           "listedItem.list_id", "detector.type"}) {
    q.Fields.push_back(Named(name));
  }
  if (lpr) q.Fields.push_back(Named("detector.lpr.plate"));

  std::vector<std::string> cameras;
  for (const auto& entry : req.Cameras) {
    for (const auto& id : entry.CameraIds) {
      cameras.push_back(id.size() >= 6 && id.starts_with("hosts/") ? id.substr(6) : id);
    }
  }
  Filter f;
  f.Period.emplace();
  f.Period->Type = "userdefined";
  f.Period->From = req.BeginTime.value_or("");
  f.Period->To = req.EndTime.value_or("");
  f.Clauses.emplace();
  std::string type;
  zc::json::Writer(type).String(lpr ? "listed_lpr_detected" : "listed_face_detected");
  f.Clauses->push_back(ClauseOf("detector.type", "eq", std::move(type)));
  f.Clauses->push_back(ClauseOf(lpr ? "detector.listedLpr.list" : "detector.listedFace.list", "in",
                                TextsJSON({req.ListId.value_or("")})));
  if (!cameras.empty()) f.Clauses->push_back(ClauseOf("camera", "in", TextsJSON(cameras)));
  q.Filter = std::move(f);
  Sort oldest;
  oldest.Field = "time.utc";
  q.OrderBy.emplace().push_back(std::move(oldest));
  if (req.Limit > 0) q.Limit = req.Limit;
  return q;
}

std::optional<FaceMetaInfo> RowFaceMetaInfo(const loose::Object& row) {
  const auto& m = row.Members();
  auto it = m.find(std::string(kWatchlistMetaInfoKey));
  if (it == m.end()) return std::nullopt;
  const loose::Value* v = &it->second;
  if (const auto* ref = v->As<loose::Value::Ref>()) {
    if (!*ref) return std::nullopt;
    v = ref->get();
  }
  if (const auto* o = v->As<loose::Object>()) return FaceMetaInfoFromObject(*o);
  if (const auto* pm = v->As<std::shared_ptr<loose::PlainMap>>(); pm && *pm) {
    return FaceMetaInfoFromObject(loose::Object(*pm));
  }
  return std::nullopt;
}

std::vector<WatchlistDateGroup> BuildDateGroups(const engine::Rows& rows, std::string_view report_type) {
  const std::string_view mode = report_type.empty() ? std::string_view("comprehensive") : report_type;
  // Date, then member id, to its rows in result order.
  std::map<std::string, std::map<std::string, std::vector<const loose::Object*>>> by_day;
  for (const auto& row : rows) {
    auto t = row.GetFieldAsTime("time_utc");
    if (!t || t->instant.IsZero()) continue;
    by_day[Day(*t)][row.GetFieldAsString("detector_listedItem_item_id")].push_back(&row);
  }
  std::vector<WatchlistDateGroup> out;
  for (const auto& [day, members] : by_day) {
    std::vector<WatchlistResultItem> items;
    for (const auto& [member, matches] : members) {
      if (mode == "firstAndLast") {
        items.push_back(RowToWatchlistResultItem(*matches.front(), "first"));
        if (matches.size() >= 2) items.push_back(RowToWatchlistResultItem(*matches.back(), "last"));
      } else if (mode == "uniqueVisits") {
        items.push_back(RowToWatchlistResultItem(*matches.front(), "undefined"));
      } else {
        for (const auto* r : matches) items.push_back(RowToWatchlistResultItem(*r, "undefined"));
      }
    }
    if (items.empty()) continue;
    WatchlistDateGroup g;
    g.Date = day;
    g.Results = std::move(items);
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace zc::data::query::rest
