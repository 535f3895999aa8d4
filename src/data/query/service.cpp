#include "data/query/service.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/strconv/strconv.h"
#include "common/strings.h"
#include "data/logger/logger.h"
#include "data/query/audit.h"
#include "data/query/heatmap/heatmap.h"

namespace zc::data::query {
namespace {

constexpr std::string_view kDescriptionField = "audit.event.description";
const char* const kDescriptionFields[] = {"audit.event.ip",          "audit.event.type", "audit.event.params",
                                          "audit.event.previous.params", "audit.user.name", "reroz.domain"};

// "2006-01-02T15:04:05" with up to two digits of hundredths (a trailing zero dropped), then "Z",
// in the time's own zone.
std::string CompositeText(const loose::DateTime& t) {
  const auto c = t.instant.Civil(t.offset_seconds);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (const int hundredths = c.nanosecond / 10'000'000; hundredths != 0) {
    out += fmt::format(".{}", hundredths % 10 == 0 ? fmt::format("{}", hundredths / 10) : fmt::format("{:02}", hundredths));
  }
  return out + "Z";
}

}  // namespace

Result<int64_t> ParseTime(std::string_view text) {
  const size_t colon = text.find(':');
  std::string_view hours_text, minutes_text = text;
  if (colon != std::string_view::npos) {
    hours_text = text.substr(0, colon);
    minutes_text = text.substr(colon + 1);
  }
  int64_t hours = 0;
  if (colon != std::string_view::npos) {
    auto h = strconv::Atoi(hours_text);
    if (!h) return Fail(Errorf("failed to parse hours: {}", h.error()));
    hours = *h;
  }
  auto m = strconv::Atoi(minutes_text);
  if (!m) return Fail(Errorf("failed to parse minutes: {}", m.error()));
  if (*m < 0 || *m > 59 || hours < 0 || hours > 23) return Fail(NewError(fmt::format("invalid time: {}", text)));
  return hours * 60 + *m;
}

Error HandleCompositeDatetimeField(const engine::FieldDescriptor& descriptor, const std::string& field,
                                   loose::Object& row) {
  loose::DateTime base;
  int64_t offset_minutes = 0;
  for (const auto& component : descriptor.Fields) {
    std::string_view key = component;
    while (!key.empty() && key.front() == '@') key.remove_prefix(1);
    while (!key.empty() && key.back() == '@') key.remove_suffix(1);
    const auto& members = row.Members();
    auto it = members.find(std::string(key));
    const loose::Value* v = it == members.end() ? nullptr : &it->second;
    if (v) {
      if (const auto* ref = v->As<loose::Value::Ref>()) {
        if (*ref && ((*ref)->As<loose::DateTime>() || (*ref)->As<std::string>() || (*ref)->As<int64_t>() ||
                     (*ref)->As<uint8_t>())) {
          v = ref->get();
        } else if (!*ref) {
          continue;  // a null reference adds nothing
        }
      }
      if (const auto* t = v->As<loose::DateTime>()) {
        base = *t;
        continue;
      }
      if (const auto* s = v->As<std::string>()) {
        auto minutes = ParseTime(*s);
        if (!minutes) return Errorf("failed to parse time for composite field: {}", minutes.error());
        offset_minutes = *minutes;
        continue;
      }
      if (const auto* i = v->As<int64_t>()) {
        offset_minutes = *i * 60;
        continue;
      }
      if (const auto* u = v->As<uint8_t>()) {
        offset_minutes = int64_t{*u} * 60;
        continue;
      }
    }
    return NewError(fmt::format("failed to parse time for composite field, unknown field type {} of {}",
                                v ? v->TypeName() : "<nil>", key));
  }
  loose::DateTime t = base;
  t.instant = t.instant + std::chrono::minutes(offset_minutes);
  row.Put(field, loose::Value(CompositeText(t)));
  return {};
}

std::string LoggedQueryText(std::string_view text) {
  if (text.size() <= kLoggedQueryBytes) return std::string(text);
  return fmt::format("{}... ({} bytes)", text.substr(0, UTF8Prefix(text, kLoggedQueryBytes)), text.size());
}

std::string RowBoundError::Message() const {
  if (bytes_ && batch_) {
    return fmt::format("results of the batch beyond {} bytes together: ask for fewer rows or fields", bound_);
  }
  if (bytes_) return fmt::format("result beyond {} bytes: ask for fewer rows or fields, or export it as CSV", bound_);
  if (batch_) return fmt::format("results of the batch beyond {} rows together: ask for fewer rows", bound_);
  return fmt::format("result beyond {} rows: ask with a limit, or export it as CSV", bound_);
}

namespace {

// What a value holds beside its own place: texts past the string's inline room, the members of
// objects, the items of lists.
size_t ValueBytes(const loose::Value& v);

size_t MembersBytes(const loose::PlainMap& m) {
  // A map node: its links and colour, the key and the value.
  constexpr size_t kNode = 4 * sizeof(void*) + sizeof(std::string) + sizeof(loose::Value);
  size_t n = sizeof(loose::PlainMap) + 2 * sizeof(void*);  // the map and its shared handle's block
  for (const auto& [key, value] : m) {
    n += kNode + (key.size() > 15 ? key.size() + 1 : 0) + ValueBytes(value);
  }
  return n;
}

size_t ValueBytes(const loose::Value& v) {
  if (const auto* s = v.As<std::string>()) return s->size() > 15 ? s->size() + 1 : 0;
  if (const auto* b = v.As<loose::Bytes>()) return b->size();
  if (const auto* o = v.As<loose::Object>()) return MembersBytes(o->Members());
  if (const auto* m = v.As<std::shared_ptr<loose::PlainMap>>()) return *m ? MembersBytes(**m) : 0;
  if (const auto* l = v.As<std::shared_ptr<loose::List>>()) {
    if (!*l) return 0;
    size_t n = sizeof(loose::List) + 2 * sizeof(void*);
    for (const auto& item : **l) n += sizeof(loose::Value) + ValueBytes(item);
    return n;
  }
  if (const auto* r = v.As<loose::Value::Ref>()) return *r ? sizeof(loose::Value) + 2 * sizeof(void*) + ValueBytes(**r) : 0;
  return 0;
}

}  // namespace

size_t RowBytes(const loose::Object& row) { return sizeof(loose::Object) + MembersBytes(row.Members()); }

Result<engine::Rows> Service::Read(const Context& ctx, const engine::EventsTables& tables,
                                   const engine::EventsFieldsDescriptors& descriptors,
                                   const engine::SQLStatementBuilder& statement, bool batch,
                                   ResultBudget::Share* share) const {
  if (!share || !budget_ || !budget_->CountsBytes()) return queryEngine->Exec(tables, descriptors, statement, ctx);
  engine::Rows out;
  Error refused;
  auto err = queryEngine->Scan(tables, descriptors, statement, kCountedPieceRows, [&](engine::Rows& piece) -> Error {
    size_t bytes = 0;
    for (const auto& row : piece) bytes += RowBytes(row);
    refused = share->Grow(ctx, bytes);
    if (refused) return refused;
    if (out.empty()) {
      out = std::move(piece);
    } else {
      out.insert(out.end(), std::make_move_iterator(piece.begin()), std::make_move_iterator(piece.end()));
    }
    return {};
  }, ctx);
  if (!err) return out;
  if (refused && err == refused) {
    if (Is(refused, ErrAnswerBytes())) return Fail(Error(std::make_shared<RowBoundError>(budget_->AnswerBytes(), batch, true)));
    if (Is(refused, ErrResultsBusy())) return Fail(refused);
  }
  return Fail(err);
}

Result<engine::Rows> Service::BoundedExec(const Context& ctx, const engine::EventsTables& tables,
                                          const engine::EventsFieldsDescriptors& descriptors, engine::Query& query,
                                          ResultBudget::Share* share) const {
  return BoundedExec(ctx, tables, descriptors, query, maxRows, false, share);
}

Result<engine::Rows> Service::BoundedExec(const Context& ctx, const engine::EventsTables& tables,
                                          const engine::EventsFieldsDescriptors& descriptors, engine::Query& query,
                                          size_t left, bool batch, ResultBudget::Share* share) const {
  const int64_t limit = query.GetLimit();
  const bool beyond = limit == 0 || (batch && static_cast<uint64_t>(limit) > left);
  if (maxRows == 0 || !beyond) return Read(ctx, tables, descriptors, query, batch, share);
  // Capped, not given a limit: a projection over a distinct-keyed aggregation is rewritten only
  // without one, and runs the statement its preview shows.
  const engine::Query capped = query.Capped(static_cast<int64_t>(left) + 1);
  auto rows = Read(ctx, tables, descriptors, capped, batch, share);
  // An item that alone, without a limit, is beyond the bound is refused as a query of its own is.
  const bool together = batch && (left < maxRows || limit != 0);
  if (rows && rows->size() > left) return Fail(Error(std::make_shared<RowBoundError>(maxRows, together)));
  return rows;
}

Result<ResultBudget::SharePtr> Service::TakeShare(const Context& ctx,
                                                  const std::vector<const engine::Query*>& queries) const {
  if (!budget_) return ResultBudget::SharePtr();
  size_t rows = 0;
  for (const auto* q : queries) {
    const int64_t limit = q ? q->GetLimit() : 0;
    const size_t own = limit > 0 ? static_cast<size_t>(limit) : maxRows > 0 ? maxRows : budget_->Capacity();
    rows += maxRows > 0 ? std::min(own, maxRows) : own;
  }
  if (maxRows > 0) rows = std::min(rows, maxRows);
  auto share = budget_->Take(ctx, rows);
  if (!share && Is(share.error(), ErrResultsBusy())) return Fail(share.error());
  if (!share) return Fail(Errorf("query execution failed: {}", share.error()));
  return share;
}

Result<int64_t> Service::GetTotal(const Context& ctx, const engine::Query& query, const engine::EventsTables& tables,
                                  const engine::EventsFieldsDescriptors& descriptors) const {
  if (query.GetOffset() != 0) return int64_t{0};
  auto unlimited = std::make_shared<engine::Query>(query);
  unlimited->Limit(0);
  engine::Query count;
  count.SelectRaw("count(*) AS total").FromSubquery(unlimited, "@dataset");
  auto rows = queryEngine->Exec(tables, descriptors, count, ctx);
  if (!rows) return Fail(Errorf("failed to execute total query: {}", rows.error()));
  return rows->empty() ? int64_t{0} : rows->front().GetFieldAsInt64("total");
}

void Service::AddDescriptionFields(engine::Query& query) {
  auto fields = query.GetFields();
  const auto selects = [&fields](std::string_view name) {
    return std::any_of(fields.begin(), fields.end(), [&](const engine::QueryField& f) { return f.Field == name; });
  };
  if (!selects(kDescriptionField)) return;
  for (const char* name : kDescriptionFields) {
    if (selects(name)) continue;
    engine::QueryField f;
    f.Field = name;
    fields.push_back(std::move(f));
  }
  query.SetFields(fields);
}

Result<Service::Completion> Service::CompletionOf(const engine::Query& query,
                                                  const engine::EventsFieldsDescriptors& descriptors,
                                                  std::string_view lang, int64_t user) const {
  Completion c;
  for (const auto& f : query.GetFields()) {
    if (f.Field == kDescriptionField && !c.audit) {
      auto templates = dictClient->GetAuditTemplateForLang(lang);
      if (!templates) return Fail(Errorf("failed to get audit description templates: {}", templates.error()));
      c.templates = std::move(*templates);
      if (auto d = zarnexNetClient->GetDomainsByUserID(user); d) {
        c.domains = std::move(*d);
      } else {
        logger::Log().WithError(d.error()).Error("failed to get domain names");
      }
      c.audit = true;
    }
    if (f.Field == kDescriptionField) c.steps.emplace_back(f.Field, nullptr);
    if (auto it = descriptors.find(f.Field);
        it != descriptors.end() && it->second.Type == "composite" && it->second.ResultType == "datetime") {
      c.steps.emplace_back(f.Field, &it->second);
    }
  }
  return c;
}

Error Service::Complete(const Completion& c, engine::Rows& rows, std::string_view lang) {
  for (const auto& [field, composite] : c.steps) {
    for (auto& row : rows) {
      if (!composite) {
        if (auto err = HandleAuditDescription(row, c.templates, c.domains, lang); err) {
          return Errorf("failed to get create audit description: {}", err);
        }
      } else if (auto err = HandleCompositeDatetimeField(*composite, field, row); err) {
        return err;
      }
    }
  }
  return {};
}

Result<QueryResult> Service::ExecuteQuery(const Context& ctx, engine::Query& query, const LoadImagesSettings& settings,
                                          std::string_view token, std::string_view lang, bool internal,
                                          int64_t user) const {
  auto tables = dictClient->GetEventsTables(ctx);
  if (!tables) return Fail(Errorf("failed to get tables from dictionary: {}", tables.error()));
  AddDescriptionFields(query);
  auto descriptors = dictClient->GetFieldsDescriptors(ctx);
  if (!descriptors) return Fail(Errorf("failed to get events fields descriptor from dictionary: {}", descriptors.error()));

  QueryResult out;
  auto share = TakeShare(ctx, {&query});
  if (!share) return Fail(share.error());
  out.held = std::move(*share);
  if (query.GetCountRows()) {
    auto total = GetTotal(ctx, query, *tables, *descriptors);
    if (!total) return Fail(Errorf("failed to get total rows count from query: {}", total.error()));
    out.total = *total;
  }
  auto rows = BoundedExec(ctx, *tables, *descriptors, query, out.held.get());
  if (!rows && (As<RowBoundError>(rows.error()) || Is(rows.error(), ErrResultsBusy()))) return Fail(rows.error());
  if (!rows) return Fail(Errorf("query execution failed: {}", rows.error()));
  auto completion = CompletionOf(query, *descriptors, lang, user);
  if (!completion) return Fail(completion.error());
  if (auto err = Complete(*completion, *rows, lang); err) return Fail(err);
  if (out.held) out.held->Shrink(rows->size());
  LoadImages(settings, *rows, token, std::nullopt, internal);
  out.rows = std::move(*rows);
  out.descriptors = std::move(*descriptors);
  return out;
}

Error Service::StreamQuery(const Context& ctx, engine::Query& query, const LoadImagesSettings& settings,
                           std::string_view token, std::string_view lang, bool internal, int64_t user, size_t chunk,
                           const RowsSink& sink) const {
  auto tables = dictClient->GetEventsTables(ctx);
  if (!tables) return Errorf("failed to get tables from dictionary: {}", tables.error());
  AddDescriptionFields(query);
  auto descriptors = dictClient->GetFieldsDescriptors(ctx);
  if (!descriptors) return Errorf("failed to get events fields descriptor from dictionary: {}", descriptors.error());
  auto completion = CompletionOf(query, *descriptors, lang, user);
  if (!completion) return completion.error();
  // The errors of completion and of the sink come back as they are; only the store's are wrapped.
  Error own;
  auto err = queryEngine->Stream(*tables, *descriptors, query, chunk, [&](engine::Rows& rows) -> Error {
    own = Complete(*completion, rows, lang);
    if (own) return own;
    LoadImages(settings, rows, token, std::nullopt, internal);
    own = sink(rows, *descriptors);
    return own;
  }, ctx);
  if (!err) return {};
  if (own && err == own) return err;
  return Errorf("query execution failed: {}", err);
}

Result<BatchResult> Service::ExecuteBatchQuery(const Context& ctx, const std::vector<BatchItem>& items,
                                               std::string_view token, std::optional<int64_t> user,
                                               bool internal) const {
  auto tables = dictClient->GetEventsTables(ctx);
  if (!tables) return Fail(Errorf("failed to get tables from dictionary: {}", tables.error()));
  auto descriptors = dictClient->GetFieldsDescriptors(ctx);
  if (!descriptors) return Fail(Errorf("failed to get events fields descriptor from dictionary: {}", descriptors.error()));
  BatchResult out;
  std::vector<const engine::Query*> queries;
  for (const auto& item : items) queries.push_back(item.Query.get());
  auto share = TakeShare(ctx, queries);
  if (!share) return Fail(share.error());
  out.held = std::move(*share);
  size_t left = maxRows;
  size_t read = 0;
  for (const auto& item : items) {
    auto json = item.Query ? item.Query->MarshalJSON() : Result<std::string>(std::string("null"));
    const log::RawJSON logged{json ? *json : "null"};
    logger::Log().WithField("item", logged).Debug("trying to execute query");
    if (!item.Query) return Fail(Errorf("query execution failed: {}", NewError("unspecified query")));
    auto rows = BoundedExec(ctx, *tables, *descriptors, *item.Query, left, true, out.held.get());
    if (!rows && (As<RowBoundError>(rows.error()) || Is(rows.error(), ErrResultsBusy()))) return Fail(rows.error());
    if (!rows) {
      // The item as a JSON value, or the start of a longer one as text.
      const log::FieldValue item = logged.text.size() <= kLoggedQueryBytes
                                       ? log::FieldValue(logged)
                                       : log::FieldValue(LoggedQueryText(logged.text));
      logger::Log().WithFields({{"item", item}, {"error", rows.error().Message()}}).Error("query execution failed");
      return Fail(Errorf("query execution failed: {}", rows.error()));
    }
    if (maxRows > 0) left -= rows->size();
    read += rows->size();
    out.sets.push_back(std::move(*rows));
  }
  if (out.held) out.held->Shrink(read);
  // Every item is read before any gets its links: a batch refused at its last item asked nothing.
  for (size_t i = 0; i < items.size(); ++i) LoadImages(items[i].Settings, out.sets[i], token, user, internal);
  out.descriptors = std::move(*descriptors);
  return out;
}

Result<engine::Statement> Service::GetQueryPreview(const Context& ctx, const engine::Query& query) const {
  auto tables = dictClient->GetEventsTables(ctx);
  if (!tables) return Fail(Errorf("failed to get tables from dictionary: {}", tables.error()));
  auto descriptors = dictClient->GetFieldsDescriptors(ctx);
  if (!descriptors) return Fail(Errorf("failed to get events fields descriptor from dictionary: {}", descriptors.error()));
  auto preview = queryEngine->GetQueryPreview(*tables, *descriptors, query);
  if (!preview) return Fail(Errorf("failed to get query preview: {}", preview.error()));
  return preview;
}

Result<engine::Rows> Service::GetLatestEventsTime(int64_t domain) const {
  auto rows = queryEngine->GetLatestEventsTime(domain);
  if (!rows) return Fail(Errorf("failed to get latest events time: {}", rows.error()));
  return rows;
}

Result<std::vector<std::string>> Service::SecuredGetTeams(int limit) const {
  auto tables = dictClient->GetEventsTables(Context());
  if (!tables) return Fail(Errorf("failed to get tables from dictionary: {}", tables.error()));
  engine::Query q;
  q.FromTable("events").Distinct().SelectRaw("team__id").Unscoped();
  if (limit > 0) q.Limit(limit);
  auto rows = queryEngine->Exec(*tables, {}, q);
  if (!rows) return Fail(Errorf("failed to execute teams query: {}", rows.error()));
  std::vector<std::string> teams;
  teams.reserve(rows->size());
  for (const auto& r : *rows) teams.push_back(r.GetFieldAsString("team__id"));
  return teams;
}

Result<HeatMap> Service::GetConsolidatedHeatMap(const Context& ctx, std::string_view token, int64_t domain,
                                                std::string_view server, std::string_view map,
                                                const engine::TimePeriod& period,
                                                const std::vector<std::string>& cameras) const {
  return heatmap::Service(zarnexNextClient).GetConsolidatedHeatMap(ctx, token, domain, server, map, period, cameras);
}

}  // namespace zc::data::query
