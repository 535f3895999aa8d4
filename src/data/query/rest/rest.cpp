/*
 * Answers the HTTP operations of the query API: single, batched and CSV queries, previews,
 * reports, parking stays, watch-list searches, field values, users and heat maps. A query takes
 * one path through Handlers: the claims are read from the request, the converter makes an engine
 * query within their scope, the query service runs it, and the rows are filtered by camera group,
 * renamed for the "fields" view and written as JSON or CSV. Failures become statuses in
 * FailureResponse or in the handler. Answers made of rows hold their share of the result budget
 * until written, and streamed exports are bounded by slots counted under a mutex. NewHandler makes
 * the one Handlers object and mounts its routes.
 */
#include "data/query/rest/rest.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <mutex>
#include <set>
#include <unordered_map>
#include <variant>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/http/abort.h"
#include "common/json/codec.h"
#include "common/loosejson/cast.h"
#include "common/openapi/bind.h"
#include "common/pg/caller.h"
#include "common/strings.h"
#include "data/logger/logger.h"
#include "data/query/rest/api.h"
#include "data/query/rest/convert.h"
#include "data/query/rest/parking.h"
#include "data/query/rest/presets.h"
#include "data/query/rest/watchlist.h"
#include "data/pivot/pivot.h"

namespace zc::data::query::rest {

// ---- helpers ----

std::string UserToken(std::string_view authorization) {
  // Only these two spellings of the scheme are cut, seven characters with the space. Any other
  // text, "BEARER x" among them, is returned whole, and an empty header gives an empty token.
  if (authorization.starts_with("Bearer ") || authorization.starts_with("bearer ")) {
    return std::string(authorization.substr(7));
  }
  return std::string(authorization);
}

namespace {

// The fixed text of a 500 answer. The cause goes to the log and not to the client.
const std::string kInternal = "internal server error";
const std::string kUnsafePlace = "camera, node or video source holds a \".\" or \"..\" segment";
// A site id or a field's parent value that a peer's path cannot carry as one segment.
const std::string kUnsafeSite = "site id holds a \".\" or \"..\" segment";
const std::string kUnsafeParent = "parent value holds a \".\" or \"..\" segment";
// The answer of a query while a store it reads cannot be had.
constexpr std::string_view kStoreAway = "events store unavailable, try again later";
// Takes the place of the reason in a query error while masked_ is set; the log line still has the
// reason.
const std::string kMasked = "error message masked";
// Rows read and written at a time by the CSV export.
constexpr size_t kCSVChunkRows = 10000;

// A refused query as its log line shows it. A body within kLoggedQueryBytes is logged as the query
// it decoded to; a longer one by the start of its text (cut at a character's start) with its
// whole size, so that a body of megabytes costs neither the time to write it out again nor a line
// of megabytes (one request would rotate the earlier entries of the log file away).
std::string LoggedQuery(const rest::Query& q, std::string_view body) {
  if (body.size() <= kLoggedQueryBytes) return zc::json::Marshal(q);
  return LoggedQueryText(body);
}

}  // namespace

namespace {

using data::rest::Responder;
namespace swagger = zc::openapi::swagger;

// The parameter is an unsigned char because std::tolower is undefined for the negative values a
// plain char can have, as the bytes of UTF-8 text may.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Rows as one JSON array, written into one buffer.
void AppendRows(std::string& out, const engine::Rows& rows) {
  out += '[';
  loose::JSONWriting how;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ',';
    // A row that fails halfway has already left part of its text in out. Cutting back to this mark
    // keeps the array valid JSON, and the element put in its place keeps the number of elements
    // equal to the number of rows.
    const size_t mark = out.size();
    if (auto err = loose::AppendJSON(out, loose::Value(rows[i]), how); err) {
      out.resize(mark);
      out += "{}";  // a value JSON cannot hold (not a finite number): the row is answered empty
    }
  }
  out += ']';
}

zc::json::RawMessage RowsJSON(const engine::Rows& rows) {
  zc::json::RawMessage out;
  // A rough guess of 64 bytes a row, plus the two brackets, to spare the early reallocations;
  // longer rows still make the text grow.
  out.text.reserve(rows.size() * 64 + 2);
  AppendRows(out.text, rows);
  return out;
}

// The "datetime" member of a row as an instant.
std::optional<loose::DateTime> TimeOf(const loose::Object& row) {
  auto it = row.Members().find("datetime");
  if (it == row.Members().end()) return std::nullopt;
  // A missing member and a value that is no date both give nothing, and ExecuteQuery then leaves
  // its Delta at 0.
  auto t = cast::TryDateTime(it->second);
  if (!t) return std::nullopt;
  return *t;
}

// The domains as one text for log lines: 3 and 7 give "3,7", and no domains an empty text.
std::string DomainsText(const std::vector<int64_t>& ds) { return fmt::format("{}", fmt::join(ds, ",")); }

}  // namespace

// Renames the columns of every row, in place, from the store's keys to the field names of the API.
// For each row it copies the columns a descriptor knows, writes them under every name of their
// key, and only then removes the old keys. Columns no descriptor knows, such as the aliases of a
// query, stay as they are.
void ReplaceEventKeysWithFields(engine::Rows& rows, const engine::EventsFieldsDescriptors& descriptors) {
  // The descriptors turned round, from column key to the names it serves. It holds pointers into
  // descriptors, which must stay unchanged while the map is in use.
  std::map<std::string, std::vector<std::pair<std::string, const engine::FieldDescriptor*>>> by_key;
  for (const auto& [name, d] : descriptors) by_key[d.Key].emplace_back(name, &d);
  for (auto& row : rows) {
    // The values as the store gave them, read before any is stored under a name: a field's name
    // may be another field's column key.
    std::vector<std::pair<std::string, loose::Value>> columns;
    for (const auto& [k, v] : row.Members()) {
      if (by_key.contains(k)) columns.emplace_back(k, v);
    }
    // The names written in this row, for the removal at the end. Say key a belongs to field b, and
    // key c to field a: the row a=1, c=2 becomes b=1, a=2. Here a is an old key and a new name at
    // once, so it must stay, and only c goes.
    std::set<std::string> named;
    for (auto& [key, stored] : columns) {
      // A column key of several fields (time_utc is "time.utc" and "statuses.time.utc") gives its
      // value to each of their names: the name a query asked for is always among them.
      for (const auto& [name, d] : by_key.at(key)) {
        // Each name gets a copy of its own, since parsing below may replace the value.
        loose::Value value = stored;
        if (d->Type == "json") {
          // Only text, or a Ref that can be read as text, is parsed. Text that is not valid JSON
          // stays as it was, without a log line; a value of another kind is logged and also passed
          // on unchanged, so no row is dropped here.
          const bool text_kind = std::holds_alternative<std::string>(value.Get()) ||
                                 std::holds_alternative<loose::Value::Ref>(value.Get());
          if (auto text = cast::TryString(value); text && text_kind) {
            if (auto parsed = loose::ParseJSON(*text)) value = std::move(*parsed);
          } else {
            logger::Log().WithField("val", loose::ToJSON(value).value_or("")).Error("unknown JSON type");
          }
        }
        named.insert(name);
        row.Put(name, std::move(value));
      }
    }
    // The removal waits until all columns have been written, as only then is it known which old
    // keys serve as names.
    for (const auto& [key, stored] : columns) {
      if (!named.contains(key)) row.Remove(key);
    }
  }
}

namespace {

// "20240301T101500.12": the compact UTC form, up to three fraction digits, trailing zeros dropped.
std::string CompactTime(const loose::Value& v) {
  // A value that is no date is given as its text, and as an empty text if it has none, so the
  // answer keeps its entry.
  auto t = cast::TryDateTime(v);
  if (!t) return cast::TryString(v).value_or("");
  auto c = t->instant.UTC();
  std::string base = fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}", c.year, c.month, c.day, c.hour, c.minute,
                                 c.second);
  // Cut to whole milliseconds, not rounded: 120999999 ns is 120 ms. Less than one millisecond
  // gives the form without a fraction.
  int64_t ms = c.nanosecond / 1000000;
  if (ms == 0) return base;
  // Padded to three digits before the zeros are cut: 5 ms is "005" and not "5", and 120 ms becomes
  // "12". As ms is not 0 here, the cutting always meets another digit and ends.
  std::string frac = fmt::format("{:03d}", ms);
  while (frac.back() == '0') frac.pop_back();
  return base + "." + frac;
}

using Common = data::rest::CommonRoutes<StrictServerInterface, GetVersionInfoRequestObject, HealthcheckRequestObject,
                                        ReadinessRequestObject, GetMetricsRequestObject, GetOpenAPISpecRequestObject>;

// The operations of the query API and the authentication steps that run before them. One object
// serves all requests. Of its own counters and settings, requests change only the export counts,
// which exports_mu_ guards. A streamed export goes on using the object after its handler has
// returned, so the object must outlive its answers.
class Handlers final : public Common, public AuthMiddleWares {
 public:
  // Members are set in the order of their declaration, not of this list: converter_ reads
  // s_.accounts, so s_ must stay declared before it. One caller's share of the exports is a
  // quarter, rounded down but at least one: 10 exports give 2, and 3 give 1.
  Handlers(Services s, HandlerOptions o, http::Handler metrics)
      : Common(std::move(metrics), o.show_swagger_api, rest::SpecJSON),
        s_(std::move(s)),
        schemes_(std::move(o.auth_by_token), std::move(o.auth_by_share_token)),
        masked_(Lower(o.app_mode) == "prod"),
        dialect_(o.dialect),
        events_limit_(o.reports_events_limit),
        max_exports_(o.max_streamed_exports),
        exports_share_(std::max<size_t>(1, o.max_streamed_exports / 4)),
        converter_(static_cast<Dialect>(o.dialect), o.result_timezone_enabled, s_.accounts) {}

  // ---- security ----
  // The routes under /secured/: admitted before this by the wrapper of every route of the
  // surface (SecuredRoutesAdmission).
  void ServiceAdmissionAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) override {
    next(w, r);
  }
  void AuthTokenAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) override {
    // Each inner list is one alternative; here there is a single one, with a single scheme.
    schemes_.Run(w, r, next, {{"AuthToken"}});
  }
  void ShareTokenAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) override {
    schemes_.Run(w, r, next, {{"ShareToken"}});
  }
  void AnyOfAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next,
                           const std::vector<std::vector<std::string_view>>& alternatives) override {
    schemes_.Run(w, r, next, alternatives);
  }

  // ---- queries ----
  openapi::Response ExecuteQuery(openapi::RequestContext& ctx, ExecuteQueryRequestObject req) override {
    // Runs the query for its period and, if the period names one to compare with, a second time
    // for that. Total is the sum of both runs and Delta the distance between the times of their
    // first rows in milliseconds. If either run fails, its answer is the answer of the whole
    // request.
    auto claims = Claims(ctx);
    auto l = logger::Log().WithField("team_id", claims.TeamID);
    l.Debug("trying to execute query");
    // Writing the body out as JSON costs time on every request, so it is done only when trace
    // lines are kept.
    if (l.Enabled(log::Level::Trace)) l.WithField("query", zc::json::Marshal(req.Body)).Trace("query for execution");
    const std::string token = UserToken(req.Params.Authorization);
    auto descriptors = s_.dictionary->GetFieldsDescriptors(ctx.Context());
    if (!descriptors) {
      l.WithError(descriptors.error()).Error("getting fields descriptors failed");
      // A store that cannot be reached answers 503 with a time to come again; any other failure
      // here is a 500. The descriptors are fetched once and serve both runs.
      return StoreAway(descriptors.error()) ? ComeAgain() : Internal();
    }
    const std::string lang = req.Params.Lang.value_or("en");
    const bool internal = req.Params.Internal.value_or(false);
    rest::QueryResult result;
    auto main = Run(ctx, req.Body, claims, *descriptors, token, lang, internal, l);
    // A text in response only marks that failure holds the finished answer. Run has already
    // written the log line.
    if (!main.response.empty()) return std::move(main.failure);
    result.Result = RowsJSON(main.rows);
    result.Total = main.total;
    // Both arms of the condition are lvalues, so period refers to the request's own period and is
    // no copy. kNoPeriod serves a query without a filter or without a period.
    auto& period = req.Body.Filter && req.Body.Filter->Period ? req.Body.Filter->Period : kNoPeriod;
    ResultBudget::SharePtr compared_held;
    if (period && !period->Compare.empty()) {
      // The second run is the same query with the compare type in the place of its own. The
      // request itself is changed for it, so nothing after this line may rely on the first type.
      req.Body.Filter->Period->Type = period->Compare;
      auto compared = Run(ctx, req.Body, claims, *descriptors, token, lang, internal, l);
      if (!compared.response.empty()) return std::move(compared.failure);
      result.Compare = RowsJSON(compared.rows);
      // The second share is kept as well: the text made of the compared rows is part of the
      // answer, and the budget must count it until the answer is written.
      compared_held = std::move(compared.held);
      result.Total += compared.total;
      if (!main.rows.empty() && !compared.rows.empty()) {
        auto ta = TimeOf(main.rows.front());
        auto tb = TimeOf(compared.rows.front());
        if (ta && tb) {
          // Whole milliseconds, truncated towards zero.
          int64_t secs = ta->instant.Unix() - tb->instant.Unix();
          // The difference of the nanoseconds may be negative and then takes back part of a
          // second: for 10.250 s and 8.750 s, secs is 2 and nanos -500000000, which gives 2000 -
          // 500 = 1500 ms.
          int64_t nanos = int64_t{ta->instant.Nanosecond()} - tb->instant.Nanosecond();
          result.Delta = secs * 1000 + nanos / 1000000;
        }
      }
    }
    // Without a comparison, or when one side has no rows or no readable time, the answer carries 0
    // and not an absent member.
    if (!result.Delta) result.Delta = 0;
    l.Debug("Query successfully executed");
    return Holding(std::make_unique<ExecuteQuery200JSONResponse>(std::move(result)), {main.held, compared_held});
  }

  openapi::Response ExecuteBatchQuery(openapi::RequestContext& ctx, ExecuteBatchQueryRequestObject req) override {
    // All queries of the body are converted before any of them runs, so one that is refused
    // refuses the batch. They run in one call and answer as one array of row lists in the order of
    // the body.
    auto claims = Claims(ctx);
    auto l = logger::Log().WithField("team_id", claims.TeamID).WithField("domains", DomainsText(claims.Domains));
    l.Debug("trying to execute batch query");
    const std::string token = UserToken(req.Params.Authorization);
    auto items = converter_.Queries(req.Body, claims);
    if (auto* refused = std::get_if<ConversionError>(&items)) {
      l.WithField("error", refused->message).Error("failed to convert queries batch from request");
      return std::make_unique<ExecuteBatchQuery400JSONResponse>(
          rest::QueryError{masked_ ? kMasked : refused->message, ""});
    }
    auto& batch = std::get<std::vector<BatchItem>>(items);
    auto started = std::chrono::steady_clock::now();
    auto ran = s_.query->ExecuteBatchQuery(ctx.Context(), batch, token, std::nullopt, false);
    // The duration is registered for a failed run too, together with its error, so this stands
    // before the failure is looked at.
    s_.metrics->RegisterExecQueryRequestDuration(ran ? zc::Error() : ran.error(), std::chrono::steady_clock::now() - started);
    if (!ran) {
      if (As<RowBoundError>(ran.error())) {
        l.Error("batch refused: a result is beyond the rows an answer holds");
      } else {
        l.WithError(ran.error()).Error("batch execution failed");
      }
      return FailureResponse(ran.error());
    }
    rest::QueryResult result;
    // The outer array is written by hand and AppendRows adds each list to the same buffer, which
    // spares a copy per list: two lists come out as [[...],[...]].
    zc::json::RawMessage sets{"["};
    for (size_t i = 0; i < ran->sets.size(); ++i) {
      auto& rows = ran->sets[i];
      // List i is taken as the answer of query i, whose own filter and view apply to it. This
      // rests on the batch giving one list for each query, in order.
      const auto& q = req.Body[i];
      // The camera groups are filtered while the rows still have the store's keys, and the
      // renaming follows. Every path in these handlers keeps that order.
      FilterCameraGroupIDs(rows, AllowedCameraGroups(q.Filter));
      if (q.View && *q.View == "fields") ReplaceEventKeysWithFields(rows, ran->descriptors);
      if (i) sets.text += ',';
      AppendRows(sets.text, rows);
    }
    sets.text += ']';
    result.Result = std::move(sets);
    result.Delta = 0;
    l.Debug("batch successfully executed");
    return Holding(std::make_unique<ExecuteBatchQuery200JSONResponse>(std::move(result)), {ran->held});
  }

  openapi::Response GetQueryPreview(openapi::RequestContext& ctx, GetQueryPreviewRequestObject req) override {
    // Converts the query as ExecuteQuery does, within the caller's scope, but answers with the
    // statement's text and arguments instead of rows.
    auto claims = Claims(ctx);
    auto l = logger::Log().WithField("team_id", claims.TeamID).WithField("domains", DomainsText(claims.Domains));
    l.Debug("trying to get query preview");
    auto descriptors = s_.dictionary->GetFieldsDescriptors(ctx.Context());
    if (!descriptors) {
      l.WithError(descriptors.error()).Error("getting fields descriptors failed");
      return Internal();
    }
    auto conv = converter_.Query(req.Body, claims, &*descriptors);
    if (auto* refused = std::get_if<ConversionError>(&conv)) {
      l.WithField("error", refused->message).Error("failed to convert query from request");
      return std::make_unique<GetQueryPreview400JSONResponse>(rest::Error{refused->message});
    }
    auto& converted = std::get<Converted>(conv);
    // For a caller who may read no rows the conversion gives no query. There is then no statement
    // to show, so this route answers 500 where the query routes answer an empty result.
    if (!converted.query) {
      l.Error("query preview rendering failed: the caller may read no rows");
      return Internal();
    }
    auto preview = s_.query->GetQueryPreview(ctx.Context(), *converted.query);
    if (!preview) {
      l.WithError(preview.error()).Error("query preview rendering failed");
      return FailureResponse(preview.error());
    }
    rest::QueryPreview out;
    out.Text = preview->text;
    std::vector<zc::json::RawMessage> args;
    // Each argument is sent as JSON of its own kind. One that JSON cannot hold becomes null, so
    // the later ones keep their places in the list.
    for (const auto& a : preview->args) args.push_back(zc::json::RawMessage{loose::ToJSON(a).value_or("null")});
    out.Args = std::move(args);
    l.Debug("successfully got query preview");
    return std::make_unique<GetQueryPreview200JSONResponse>(std::move(out));
  }

  openapi::Response GetLatestEventTime(openapi::RequestContext& ctx, GetLatestEventTimeRequestObject) override {
    auto claims = Claims(ctx);
    auto l = logger::Log()
                 .WithField("domain_id", claims.DomainID)
                 .WithField("user_reroz_id", claims.UserRerozID)
                 .WithField("tokenType", claims.TokenType);
    l.Debug("trying to get latest event time");
    rest::LatestEventTime out;
    // A caller whose claims have no domain gets an empty list, and the query service is not asked.
    if (claims.DomainID != 0) {
      auto rows = s_.query->GetLatestEventsTime(claims.DomainID);
      if (!rows) {
        l.WithError(rows.error()).Error("failed to get latest event time");
        return std::make_unique<GetLatestEventTime500JSONResponse>(rest::Error{kInternal});
      }
      for (const auto& row : *rows) {
        LatestEventTimeItem item;
        item.EventType = row.GetFieldAsString("type");
        const auto& m = row.Members();
        auto t = m.find("latest_event_time_utc");
        // A row without the time still gives its event type, with an empty time beside it.
        item.LatestEventTime = t != m.end() ? CompactTime(t->second) : std::string();
        out.push_back(std::move(item));
      }
    }
    l.Debug("successfully got latest event time");
    return std::make_unique<GetLatestEventTime200JSONResponse>(std::move(out));
  }

  openapi::Response SecuredGetTeams(openapi::RequestContext&, SecuredGetTeamsRequestObject req) override {
    auto l = logger::Log();
    l.Debug("trying to get teams (secured)");
    // The request's limit has 64 bits and the service takes an int, so it is clamped before the
    // cast, which could otherwise change it to another number: 5000000000 becomes 1073741824, and
    // -7 becomes -1. An absent limit is passed as 0.
    auto teams = s_.query->SecuredGetTeams(static_cast<int>(std::clamp<int64_t>(req.Params.Limit.value_or(0), -1, 1 << 30)));
    if (!teams) {
      l.WithError(teams.error()).Error("failed to get teams (secured)");
      return std::make_unique<SecuredGetTeams500JSONResponse>(rest::Error{kInternal});
    }
    l.Debug("successfully got teams (secured)");
    return std::make_unique<SecuredGetTeams200JSONResponse>(std::move(*teams));
  }

  openapi::Response ExecuteQueryCSV(openapi::RequestContext& ctx, ExecuteQueryCSVRequestObject req) override {
    // There are two ways to the text. Without a pivot the rows are streamed under an export slot
    // and never held whole. With a pivot, or when the caller may read no rows, the text is made in
    // memory first and sent with its length.
    auto claims = Claims(ctx);
    auto l = logger::Log().WithField("team_id", claims.TeamID).WithField("domains", DomainsText(claims.Domains));
    l.Debug("trying to execute query with result in CSV format");
    // A separator no CSV text can be written with is refused before the query runs.
    if (CSVSeparatorRefused(req.Body.Separator)) {
      l.WithField("separator", req.Body.Separator).Error("query with result in CSV format refused: invalid separator");
      return std::make_unique<ExecuteQueryCSV400Response>();
    }
    const std::string token = UserToken(req.Params.Authorization);
    auto descriptors = s_.dictionary->GetFieldsDescriptors(ctx.Context());
    if (!descriptors) {
      l.WithError(descriptors.error()).Error("getting fields descriptors failed");
      return std::make_unique<ExecuteQueryCSV500Response>();
    }
    const rest::Query& q = *req.Body.Query;
    auto conv = converter_.Query(q, claims, &*descriptors);
    if (auto* refused = std::get_if<ConversionError>(&conv)) {
      l.WithField("error", refused->message).Error("failed to convert query with result in CSV format from request");
      return std::make_unique<ExecuteQueryCSV400Response>();
    }
    auto& converted = std::get<Converted>(conv);
    const auto allowed = AllowedCameraGroups(q.Filter);
    const bool fields_view = q.View && *q.View == "fields";
    // Without a query there is nothing to stream: that case takes no slot and goes on below with
    // no rows.
    if (!req.Body.Pivot && converted.query) {
      // A streamed export holds its connection for as long as its client reads: the export slots
      // bound them, and they do not count in the caller's share of the pool, where an export his
      // client stopped reading would hold up the caller's next requests. One caller holds at most
      // his share of the slots, so that his clients that stall leave the others exporting.
      auto slot = TakeExportSlot(std::string(pg::CallerOf(ctx.Context())));
      // Both refusals answer the same 503 with a time to come again; only the log says which bound
      // was met, and its number.
      if (auto* refused = std::get_if<SlotRefusal>(&slot)) {
        if (*refused == SlotRefusal::kCallerShare) {
          l.WithField("exports", exports_share_).Error(
              "query with result in CSV format refused: the caller runs as many exports as one may");
        } else {
          l.WithField("exports", max_exports_).Error("query with result in CSV format refused: as many exports run as may");
        }
        return ComeAgainCSV("too many exports at once");
      }
      // The answer is written after this handler has returned, so the function owns what it needs:
      // the query, the settings, the context and the slot. Only this object is held by pointer.
      // When the last copy of the function goes, written or not, the slot goes with it and the
      // place is free again.
      return std::make_unique<openapi::FuncResponse>(
          [this, slot = std::get<std::shared_ptr<ExportSlot>>(std::move(slot)), query = converted.query,
           settings = converted.settings, token, user = claims.UserRerozID, allowed, fields_view,
           separator = req.Body.Separator, header = req.Body.DisplayHeader, l,
           ctx = pg::WithoutCaller(ctx.Context())](http::ResponseWriter& w) {
            return StreamCSV(w, ctx, *query, settings, token, user, allowed, fields_view, separator, header, l);
          });
    }
    // A pivot needs every row before its first line: the rows are read whole.
    engine::Rows rows;
    engine::EventsFieldsDescriptors used;
    ResultBudget::SharePtr held;
    if (converted.query) {
      auto started = std::chrono::steady_clock::now();
      auto ran = s_.query->ExecuteQuery(ctx.Context(), *converted.query, converted.settings, token, "en", false,
                                        claims.UserRerozID);
      s_.metrics->RegisterExecQueryRequestDuration(ran ? zc::Error() : ran.error(),
                                                   std::chrono::steady_clock::now() - started);
      // A result too large for a pivot is the caller's to narrow and answers 400, while a full
      // budget passes and answers 503. Both are picked out before the general branch, which would
      // log and answer them as failures of the query.
      if (!ran && As<RowBoundError>(ran.error())) {
        l.Error("query with result in CSV format refused: its result is beyond the rows a pivot holds");
        return std::make_unique<ExecuteQueryCSV400Response>();
      }
      if (!ran && Is(ran.error(), ErrResultsBusy())) {
        l.Error("query with result in CSV format refused: as many results are held as may be");
        return ComeAgainCSV(ran.error().Message());
      }
      if (!ran) {
        l.WithError(ran.error()).Error("query with result in CSV format execution failed");
        if (RefusedStatement(ran.error())) return std::make_unique<ExecuteQueryCSV400Response>();
        return std::make_unique<ExecuteQueryCSV500Response>();
      }
      rows = std::move(ran->rows);
      used = std::move(ran->descriptors);
      held = std::move(ran->held);
    }
    FilterCameraGroupIDs(rows, allowed);
    // The renaming comes before the pivot, so in the "fields" view the pivot's keys are field
    // names, and otherwise the names the store gave.
    if (fields_view) ReplaceEventKeysWithFields(rows, used);
    if (req.Body.Pivot) {
      const auto& p = *req.Body.Pivot;
      auto pivoted = pivot::ConvertJSONData(rows, p.Row, p.Column.value_or(""), p.Value.value_or(""));
      if (!pivoted) {
        // The keys of the pivot are the caller's: keys the rows lack, or values that are no text.
        l.WithError(pivoted.error()).Error("failed query result pivot conversion");
        return std::make_unique<ExecuteQueryCSV400Response>();
      }
      rows = std::move(*pivoted);
      // Each pivoted row holds the columns of its own group: the text has the columns of all.
      const std::set<std::string> row_keys(p.Row.begin(), p.Row.end());
      // The row keys went through a set first, so a key named twice in the pivot counts once. A
      // row that lacks a column of another group is completed, and the cells this makes are
      // bounded, since many groups with different columns multiply.
      if (auto wide = CompleteColumns(rows, row_keys.size()); wide) {
        l.WithError(wide).Error("query with result in CSV format refused: its pivot is beyond the cells a pivot holds");
        return std::make_unique<ExecuteQueryCSV400Response>();
      }
    }
    auto csv = ConvertQueryResultToCSV(rows, req.Body.Separator, req.Body.DisplayHeader);
    if (!csv) {
      l.WithError(csv.error())
          .WithField("displayHeader", req.Body.DisplayHeader)
          .WithField("separator", req.Body.Separator)
          .Error("failed query result conversion to CSV format");
      return std::make_unique<ExecuteQueryCSV500Response>();
    }
    l.Debug("Query with result in CSV format successfully executed");
    auto ok = std::make_unique<ExecuteQueryCSV200TextplainResponse>();
    // The length is taken before the next line moves the text away; after the move csv no longer
    // has a size to rely on.
    ok->ContentLength = static_cast<int64_t>(csv->size());
    ok->Body.data = std::move(*csv);
    return Holding(std::move(ok), {held});
  }

  // ---- watch-list search ----
  openapi::Response SearchByWatchlist(openapi::RequestContext& ctx, SearchByWatchlistRequestObject req) override {
    // Builds one query from the search, runs it with the meta information of each match loaded,
    // and answers the rows grouped by date. Unlike ExecuteQuery it has no "fields" view and no
    // comparison.
    auto claims = Claims(ctx);
    auto l = logger::Log().WithField("team_id", claims.TeamID);
    l.Debug("trying to execute searchByWatchlist");
    const std::string token = UserToken(req.Params.Authorization);
    if (!swagger::HasBody(ctx.request)) {
      return std::make_unique<SearchByWatchlist400JSONResponse>(rest::QueryError{"request body is required", ""});
    }
    auto descriptors = s_.dictionary->GetFieldsDescriptors(ctx.Context());
    if (!descriptors) {
      l.WithError(descriptors.error()).Error("getting fields descriptors failed");
      return FailureResponse(descriptors.error());
    }
    const std::string list = req.Body.ListId.value_or("");
    // Only the list type "lpr" searches plates; an absent type or any other text takes the other
    // kind of search.
    auto conv = converter_.Query(BuildSearchByWatchlistQuery(req.Body, req.Body.ListType.value_or("") == "lpr"), claims,
                                 &*descriptors);
    if (auto* refused = std::get_if<ConversionError>(&conv)) {
      l.WithField("error", refused->message.empty() ? "failed to build watchlist query" : refused->message)
          .WithField("listId", list)
          .Error("failed to convert searchByWatchlist query");
      return std::make_unique<SearchByWatchlist400JSONResponse>(rest::QueryError{masked_ ? kMasked : refused->message, ""});
    }
    auto& converted = std::get<Converted>(conv);
    if (!converted.query) {
      // A caller without domains reads no events: no matches, not a failure of the service.
      rest::SearchByWatchlistResult none;
      // The list is made even though it is empty, so the answer has an empty list of groups and
      // not an absent member.
      none.DateGroups.emplace();
      return std::make_unique<SearchByWatchlist200JSONResponse>(std::move(none));
    }
    LoadImagesSettings settings = converted.settings;
    // Set on a copy of the converted settings, so whatever else the conversion asked for is kept.
    settings.LoadMetainfo = true;
    settings.MetainfoTargetField = std::string(kWatchlistMetaInfoKey);
    // A context of its own: a client that goes away does not cancel the search.
    auto started = std::chrono::steady_clock::now();
    auto ran = s_.query->ExecuteQuery(Context(), *converted.query, settings, token, "", false, claims.UserRerozID);
    s_.metrics->RegisterExecQueryRequest();
    s_.metrics->RegisterExecQueryRequestDuration(ran ? zc::Error() : ran.error(), std::chrono::steady_clock::now() - started);
    if (!ran) {
      l.WithError(ran.error()).WithField("listId", list).Error("searchByWatchlist query execution failed");
      return FailureResponse(ran.error());
    }
    rest::SearchByWatchlistResult out;
    out.DateGroups = BuildDateGroups(ran->rows, req.Body.ReportType.value_or(""));
    l.WithField("dateGroupsCount", out.DateGroups->size()).Debug("searchByWatchlist query successfully executed");
    return Holding(std::make_unique<SearchByWatchlist200JSONResponse>(std::move(out)), {ran->held});
  }

  // ---- reports ----
  openapi::Response GetReportData(openapi::RequestContext& ctx, GetReportDataRequestObject req) override {
    // The preset picks a builder, the builder makes the queries, and these are converted with the
    // caller's claims and run as one batch. Sites named in the body are first turned into cameras
    // and added to the clauses, so the builders know nothing of sites.
    auto claims = Claims(ctx);
    // Checked before anything else: a caller without domains gets a plain 200, even for a preset
    // that does not exist.
    if (claims.Domains.empty()) {
      return std::make_unique<openapi::FuncResponse>([](http::ResponseWriter& w) { return openapi::WriteStatus(w, 200); });
    }
    auto l = logger::Log()
                 .WithField("where", "getReportDataByPresetID")
                 .WithField("team_id", claims.TeamID)
                 .WithField("preset_id", req.PresetId);
    l.Debug("trying to get report data");
    const std::string token = UserToken(req.Params.Authorization);
    // This preset has no builder in the table, so it has to be caught before Builder, which would
    // call it unknown and answer 404.
    if (req.PresetId == kConsolidatedMapPreset) return ConsolidatedMap(ctx, claims, req.Params.Authorization, req.Body, l);
    const auto* builder = Builder(req.PresetId, l);
    if (!builder) return std::make_unique<GetReportData404JSONResponse>(rest::Error{"preset not found"});
    // A copy of the request's clauses, since the cameras of the sites are added to it. The
    // builder, and later RunReport, read this completed map.
    ClauseMap clauses = req.Body.Clauses.value_or(ClauseMap{});
    if (req.Body.Sites && !req.Body.Sites->empty()) {
      auto site_cameras = SiteCameras(*req.Body.Sites, l);
      if (!site_cameras) return SiteCamerasRefusal(site_cameras.error());
      const auto& cameras = *site_cameras;
      // Sites without a single camera have nothing to report: the answer is an empty list, and no
      // query is built.
      if (cameras.empty()) {
        rest::QueryResult empty;
        empty.Result = zc::json::RawMessage{"[]"};
        empty.Delta = 0;
        return std::make_unique<GetReportData200JSONResponse>(std::move(empty));
      }
      if (auto refused = AppendSitesCamerasToClauses(clauses, cameras)) {
        l.WithField("error", refused->message).Error("failed to append sites cameras to clauses");
        return std::make_unique<GetReportData400JSONResponse>(rest::Error{refused->message});
      }
    }
    // The limit comes from the service's options and not from the request; a builder applies it to
    // its listings.
    auto built = (*builder)(req.Body.Period, clauses, events_limit_);
    auto items = converter_.Queries(built, claims);
    if (auto* refused = std::get_if<ConversionError>(&items)) {
      l.WithField("error", refused->message).Error("failed to convert queries batch parameters");
      return std::make_unique<GetReportData400JSONResponse>(rest::Error{refused->message});
    }
    l.Debug("Queries converted");
    return RunReport(ctx, std::get<std::vector<BatchItem>>(items), token, std::nullopt, false, clauses, req.Body.View, l);
  }

  openapi::Response SecuredGetReportData(openapi::RequestContext& ctx, SecuredGetReportDataRequestObject req) override {
    // The report of a user the request names, not of a caller with claims. The account is looked
    // up, the user's domains are asked from the cloud, and a scope is made of these and the
    // request's team; from there the path is that of GetReportData.
    auto l = logger::Log()
                 .WithField("team_id", req.TeamId)
                 .WithField("user_id", req.UserId)
                 .WithField("preset_id", req.PresetId);
    l.Debug("trying to get report data");
    auto user = s_.accounts ? s_.accounts->GetUserByID(ctx.Context(), req.UserId)
                            : Result<std::optional<Account>>(std::optional<Account>());
    // A failed lookup, an unknown user and a service without accounts all answer the same 404.
    // This comes before the preset is looked up, so an unknown user hides an unknown preset.
    if (!user || !*user) return std::make_unique<SecuredGetReportData404JSONResponse>(rest::Error{"user not found"});
    const auto* builder = Builder(req.PresetId, l);
    if (!builder) return std::make_unique<SecuredGetReportData404JSONResponse>(rest::Error{"preset not found"});
    ClauseMap clauses = req.Body.Clauses.value_or(ClauseMap{});
    if (req.Body.Sites && !req.Body.Sites->empty()) {
      auto cameras = SiteCameras(*req.Body.Sites, l);
      if (!cameras) return SiteCamerasRefusal(cameras.error());
      if (auto refused = AppendSitesCamerasToClauses(clauses, *cameras)) {
        l.WithField("error", refused->message).Error("failed to append sites cameras to clauses");
        return std::make_unique<GetReportData400JSONResponse>(rest::Error{refused->message});
      }
    }
    auto ids = DomainIDsFromPermissions((*user)->RerozID);
    if (!ids) {
      l.WithError(ids.error()).Error("failed to get user domains from ZarnexNet");
      return std::make_unique<GetReportData400JSONResponse>(rest::Error{"failed to get user domains from ZarnexNet"});
    }
    l.WithField("domains", DomainsText(ids->value_or(std::vector<int64_t>{}))).Debug("Successfully got user domains from ZarnexNet");
    auth::ZarnexDataClaims scope;
    scope.TeamID = req.TeamId;
    // A user for whom the cloud gives no list of domains gets an empty one, the same as a caller
    // without domains.
    scope.Domains = ids->value_or(std::vector<int64_t>{});
    auto built = (*builder)(req.Body.Period, clauses, events_limit_);
    auto items = converter_.Queries(built, scope);
    if (auto* refused = std::get_if<ConversionError>(&items)) {
      l.WithField("error", refused->message).Error("failed to convert queries batch parameters");
      return std::make_unique<GetReportData400JSONResponse>(rest::Error{refused->message});
    }
    // There is no user token on this route, so the user's RerozID and the internal flag go with
    // the batch instead.
    return RunReport(ctx, std::get<std::vector<BatchItem>>(items), "", (*user)->RerozID, true, clauses, req.Body.View, l);
  }

  // ---- parking ----
  openapi::Response ExecuteParkingQuery(openapi::RequestContext& ctx, ExecuteParkingQueryRequestObject req) override {
    // Picks the builder for the store in use, runs its query and then sets two snapshot links in
    // each row, one for the entry and one for the exit. The limit of the service reaches only the
    // ClickHouse builder.
    auto claims = Claims(ctx);
    auto l = logger::Log().WithField("team_id", claims.TeamID);
    l.Debug("trying to execute parking query");
    const std::string token = UserToken(req.Params.Authorization);
    auto descriptors = s_.dictionary->GetFieldsDescriptors(ctx.Context());
    if (!descriptors) {
      l.WithError(descriptors.error()).Error("getting fields descriptors failed");
      return Internal();
    }
    // The reasons for which no query comes about are gathered here and answered in one place. Each
    // branch that leaves built empty sets a text, so once the test below is passed built.front()
    // exists.
    std::string failure;
    std::vector<rest::Query> built;
    auto params = ExtractParkingQueryParams(req.Body);
    if (!params) {
      failure = params.error().Message();
    } else if (dialect_ == static_cast<int>(Dialect::ClickHouse)) {
      built = NewBuildParkingQueryClickHouse(req.Body.Period, *params, events_limit_);
      if (built.empty()) failure = "parking query requires a bounded time period (forever is not supported)";
    } else {
      built = NewBuildParkingQuery(req.Body.Period, *params, 0);
      if (built.empty()) failure = "failed to build parking query";
    }
    if (!failure.empty()) {
      l.WithField("error", failure).Error("failed to build parking query");
      return std::make_unique<ExecuteParkingQuery400JSONResponse>(rest::QueryError{masked_ ? kMasked : failure, ""});
    }
    auto conv = converter_.Query(built.front(), claims, &*descriptors);
    if (auto* refused = std::get_if<ConversionError>(&conv)) {
      l.WithField("error", refused->message.empty() ? "Failed to build parking query" : refused->message)
          .Error("failed to build parking query");
      return std::make_unique<ExecuteParkingQuery400JSONResponse>(
          rest::QueryError{masked_ ? kMasked : refused->message, ""});
    }
    auto& converted = std::get<Converted>(conv);
    rest::QueryResult result;
    result.Delta = 0;
    if (!converted.query) {
      // A caller without domains reads no stays.
      result.Result = RowsJSON({});
      return std::make_unique<ExecuteParkingQuery200JSONResponse>(std::move(result));
    }
    auto started = std::chrono::steady_clock::now();
    auto ran = s_.query->ExecuteQuery(Context(), *converted.query, LoadImagesSettings{}, token, "", false,
                                      claims.UserRerozID);
    s_.metrics->RegisterExecQueryRequest();
    s_.metrics->RegisterExecQueryRequestDuration(ran ? zc::Error() : ran.error(),
                                                 std::chrono::steady_clock::now() - started);
    if (!ran) {
      l.WithError(ran.error()).WithField("query", LoggedQueryText(converted.query->MarshalJSON().value_or("")))
          .Error("parking query execution failed");
      return FailureResponse(ran.error());
    }
    // Made at the first request and only read from then on, since the column names of a stay do
    // not change.
    static const AliasMap entry = SideAliases("camera_entry", "in");
    static const AliasMap exit = SideAliases("camera_exit", "out");
    // Both sides of every stay on the addresses of one lookup; when it fails, each side's rows
    // left without links are told of once, with their number.
    const DomainAddresses addresses = LookUpDomainAddresses(ran->rows, *s_.cloud);
    int64_t unaddressed_entries = 0, unaddressed_exits = 0;
    for (auto& row : ran->rows) {
      // A row that fails with the lookup's own error is only counted, and any other error is
      // logged at once. The second test of err is needed because after a good lookup
      // addresses.failure is empty and equals the empty err of a row without failure. A row whose
      // link fails stays in the answer.
      if (auto err = SetSnapshotURL(row, entry, token, false, &addresses, *s_.cloud); err == addresses.failure && err) {
        ++unaddressed_entries;
      } else if (err) {
        l.WithError(err).Error("failed to set aliased snapshot URL for camera entry");
      }
      if (auto err = SetSnapshotURL(row, exit, token, false, &addresses, *s_.cloud); err == addresses.failure && err) {
        ++unaddressed_exits;
      } else if (err) {
        l.WithError(err).Error("failed to set aliased snapshot URL for camera exit");
      }
    }
    if (unaddressed_entries > 0) {
      l.WithError(addresses.failure).WithField("rows", unaddressed_entries).Error(
          "failed to set aliased snapshot URL for camera entry");
    }
    if (unaddressed_exits > 0) {
      l.WithError(addresses.failure).WithField("rows", unaddressed_exits).Error(
          "failed to set aliased snapshot URL for camera exit");
    }
    result.Result = RowsJSON(ran->rows);
    result.Total = ran->total;
    l.Debug("Parking query successfully executed");
    return Holding(std::make_unique<ExecuteParkingQuery200JSONResponse>(std::move(result)), {ran->held});
  }

  // ---- field values ----
  openapi::Response GetEventFieldValues(openapi::RequestContext& ctx, GetEventFieldValuesRequestObject req) override {
    // Lays out the claims as a FieldRequest, and FieldValues does the rest.
    // SecuredGetEventFieldValues fills the same shape from a team's account, so a change in
    // FieldValues touches both routes.
    auto claims = Claims(ctx);
    auto l = logger::Log()
                 .WithField("where", "getEventFieldValues")
                 .WithField("team_id", claims.TeamID)
                 .WithField("user_reroz_id", claims.UserRerozID)
                 .WithField("domains", DomainsText(claims.Domains))
                 .WithField("field", req.Name)
                 .WithField("type", req.Type);
    l.Debug("trying to get field values");
    FieldRequest fr;
    fr.token = UserToken(req.Params.Authorization);
    // Claims that name no token type are treated as those of an access token.
    fr.token_type = claims.TokenType.empty() ? "accessToken" : claims.TokenType;
    fr.user = claims.UserRerozID;
    fr.team = claims.TeamID;
    fr.team_name = claims.TeamName;
    // For a user exactly one of the two is set: with the full-audit right the audit values come
    // from all entries in scope, without it from the user's own.
    fr.full_audit = claims.Permissions.CanViewFullAudit;
    fr.own_audit = !claims.Permissions.CanViewFullAudit;
    fr.user_id = claims.UserID;
    fr.domains = claims.Domains;
    // Set only if a body was sent, so FieldValues can tell no filter from an empty one.
    if (swagger::HasBody(ctx.request)) fr.filter = std::move(req.Body);
    return FieldValues(ctx, req.Type, req.Name, req.Params.Lang, req.Params.ParentValue, req.Params.Search,
                       req.Params.Limit, req.Params.Offset, std::move(fr), l);
  }

  openapi::Response SecuredGetEventFieldValues(openapi::RequestContext& ctx, SecuredGetEventFieldValuesRequestObject req) override {
    auto l = logger::Log()
                 .WithField("where", "securedGetFieldValues")
                 .WithField("team_id", req.TeamId)
                 .WithField("field", req.Name)
                 .WithField("type", req.Type);
    l.Debug("trying to get secured field values");
    // A service without accounts is answered like an unknown team, "team not found", and not like
    // a failed lookup.
    auto team = s_.accounts ? s_.accounts->GetTeamByID(ctx.Context(), req.TeamId)
                            : Result<std::optional<TeamAccount>>(std::optional<TeamAccount>());
    if (!team) {
      l.WithError(team.error()).Error("failed to get cloud id by team id");
      return std::make_unique<GetEventFieldValues400JSONResponse>(rest::Error{"failed to get cloud id by team id"});
    }
    if (!*team) {
      l.Error("failed to get cloud id by team id");
      return std::make_unique<GetEventFieldValues400JSONResponse>(rest::Error{"team not found"});
    }
    // own_audit stays false here, as a team has no single user to whose entries the values could
    // be kept, and the token stays empty.
    FieldRequest fr;
    fr.token_type = "shareToken";
    fr.user = (*team)->RerozID;
    fr.team = req.TeamId;
    fr.team_name = (*team)->Name;
    // A failure is logged and leaves the domains empty, and so does a team without a list of
    // domains. FieldValues then answers an empty list with status 200.
    if (auto ids = DomainIDsFromPermissions((*team)->RerozID); !ids) {
      l.WithError(ids.error()).Error("failed to get domain ids from permissions");
    } else if (*ids) {
      fr.domains = std::move(**ids);
    }
    if (swagger::HasBody(ctx.request)) fr.filter = std::move(req.Body);
    return FieldValues(ctx, req.Type, req.Name, req.Params.Lang, req.Params.ParentValue, req.Params.Search,
                       req.Params.Limit, req.Params.Offset, std::move(fr), l);
  }

  // ---- users ----
  openapi::Response ListUsersInfo(openapi::RequestContext& ctx, ListUsersInfoRequestObject req) override {
    // Takes one page of users from the cloud's directory, asks for the domains of all of them in a
    // single call, and joins the two by user id. The order of the page is kept.
    auto claims = Claims(ctx);
    auto l = logger::Log().WithField("team_id", claims.TeamID);
    l.Debug("Trying to get users info");
    if (!claims.Permissions.CanViewFullAudit) {
      l.Error("user does not have permissions to view users info");
      return std::make_unique<ListUsersInfo403JSONResponse>(rest::Error{"user does not have permissions to view users info"});
    }
    // A page before the first or of negative size is the caller's mistake, refused before the
    // cloud is asked.
    for (auto [name, value] : {std::pair{"pageLimit", req.Params.PageLimit}, {"pageOffset", req.Params.PageOffset}}) {
      if (value && *value < 0) {
        return data::rest::ErrorResponse(400, fmt::format("{} in query should be greater than or equal to 0", name));
      }
    }
    GetUsersInfoFilters f{req.Params.PageLimit, req.Params.PageOffset,   req.Params.SortBy,
                          req.Params.OrderBy,   req.Params.SearchByEmail, req.Params.OnlineOnly};
    // A service without a directory is turned into an error here, so it takes the same path as a
    // failed call. The second call further down can then use the directory without a test.
    auto users = s_.directory ? s_.directory->GetUsersInfo(f)
                              : Result<std::vector<std::optional<UserInfo>>>(Fail(ErrNoDirectory()));
    if (!users) {
      l.WithError(users.error()).Error("failed to get users info");
      return FailureResponse(users.error());
    }
    // Only a search by email that finds nobody is a 404. An empty page of a plain listing is a 200
    // with an empty list.
    if (users->empty() && req.Params.SearchByEmail) {
      l.WithField("search_by_email", *req.Params.SearchByEmail).Debug("no users found matching search criteria");
      return std::make_unique<ListUsersInfo404JSONResponse>(rest::Error{"no users found matching the search criteria"});
    }
    std::vector<int64_t> ids;
    // A null user keeps its place in the page with the id 0. Below it becomes an entry with
    // nothing set but the activity time, so the page does not get shorter.
    for (const auto& u : *users) ids.push_back(u ? u->ID : 0);
    // An empty page has no domains to ask for: the cloud refuses an empty list of users.
    if (ids.empty()) return std::make_unique<ListUsersInfo200JSONResponse>(std::vector<InternalUserInfo>{});
    auto domains = s_.directory->GetDomainsByUserIds(ids);  // set: it gave the users
    if (!domains) {
      l.WithError(domains.error()).Error("failed to get users domains");
      return FailureResponse(domains.error());
    }
    std::map<int64_t, const std::vector<Domain>*> by_user;
    // The map holds pointers into domains, which lives until the answer is made, and so spares
    // copying the lists.
    for (const auto& d : *domains) by_user[d.UserID] = &d.Domains;  // the last entry of a user wins
    std::vector<InternalUserInfo> out;
    for (const auto& u : *users) {
      InternalUserInfo i;
      i.LastActivityTime = LastActivityTimeJSON(u ? u->LastActivityTime : std::nullopt);
      if (u) {
        i.Id = u->ID;
        i.Email = u->Email;
        i.IsOnline = u->IsOnline;
        i.UserGroupNames = u->UserGroupNames;
        i.UserSessionIPs = u->UserSessionIPs;
        // A user without domains has no DomainNames at all, rather than an empty list.
        if (auto it = by_user.find(u->ID); it != by_user.end() && !it->second->empty()) {
          auto& names = i.DomainNames.emplace();
          for (const auto& d : *it->second) names.push_back(d.Name);
        }
      }
      out.push_back(std::move(i));
    }
    return std::make_unique<ListUsersInfo200JSONResponse>(std::move(out));
  }

  // ---- heat maps ----
  openapi::Response GetHeatmap(openapi::RequestContext& ctx, GetHeatmapRequestObject req) override {
    auto claims = Claims(ctx);
    const int64_t domain = req.Params.DomainID.value_or(0);
    auto l = logger::Log()
                 .WithField("team_id", claims.TeamID)
                 .WithField("node", req.Node)
                 .WithField("device", req.Device)
                 .WithField("source", req.Source)
                 .WithField("domain_id", domain);
    l.Debug("trying to get heatmap");
    // The domain is checked before the period is read and before any heat map is asked for, so a
    // foreign domain answers 403 whatever else the request holds.
    if (!OwnDomain(claims, domain)) return Foreign(l);
    auto period = ConvertTimePeriodFromRequest(req.Body);
    if (!period) return BadPeriod(l, period.error());
    auto started = std::chrono::steady_clock::now();
    auto h = s_.heatmaps->GetHeatmap(ctx.Context(), UserToken(req.Params.Authorization), domain, req.Node, req.Device,
                                     req.Source, *period);
    s_.metrics->RegisterHeatMapRequestDuration(h ? zc::Error() : h.error(), std::chrono::steady_clock::now() - started);
    if (!h) {
      l.WithError(h.error()).Error("failed to get heatmap");
      if (UnsafePlace(h.error())) return std::make_unique<GetHeatmap400JSONResponse>(rest::Error{kUnsafePlace});
      return std::make_unique<GetHeatmap500JSONResponse>(rest::Error{kInternal});
    }
    l.Debug("successfully got heatmap");
    return std::make_unique<GetHeatmap200JSONResponse>(rest::Heatmap{h->Heatmap, h->Snapshot});
  }

  openapi::Response GetHeatmapNew(openapi::RequestContext& ctx, GetHeatmapNewRequestObject req) override {
    auto claims = Claims(ctx);
    const int64_t domain = req.Body.DomainId.value_or(0);
    auto l = logger::Log().WithField("where", "getHeatmapNew").WithField("team_id", claims.TeamID).WithField(
        "domain_id", domain);
    l.Debug("trying to get heatmap new");
    if (!OwnDomain(claims, domain)) return Foreign(l);
    // The call made there carries no user token, so the check above is what ties the domain to the
    // caller and must stay before it.
    return Tokenless(ctx, req.Body, l, "failed to get heatmap", "successfully got heatmap new");
  }

  openapi::Response SecuredGetHeatmap(openapi::RequestContext& ctx, SecuredGetHeatmapRequestObject req) override {
    auto l = logger::Log().WithField("where", "securedGetHeatmap").WithField("domainId", req.Body.DomainId.value_or(0));
    l.Debug("Trying to get secured heatmap");
    return Tokenless(ctx, req.Body, l, "failed to get secured heatmap", "Successfully got secured heatmap");
  }

  openapi::Response GetConsolidatedHeatmap(openapi::RequestContext& ctx, GetConsolidatedHeatmapRequestObject req) override {
    auto claims = Claims(ctx);
    const int64_t domain = req.Params.DomainId.value_or(0);
    auto l = logger::Log()
                 .WithField("team_id", claims.TeamID)
                 .WithField("node", req.Node)
                 .WithField("domain_id", domain)
                 .WithField("map_id", req.Body.MapId.value_or(""));
    l.Debug("trying to get consolidated heatmap");
    if (!OwnDomain(claims, domain)) return Foreign(l);
    auto period = ConvertTimePeriodFromRequest(req.Body.Period.value_or(rest::TimePeriod{}));
    if (!period) return BadPeriod(l, period.error());
    std::vector<std::string> sources;
    for (const auto& d : req.Body.DataSources) sources.push_back(d.AccessPoint);
    auto started = std::chrono::steady_clock::now();
    auto h = s_.heatmaps->GetConsolidatedHeatMap(ctx.Context(), UserToken(req.Params.Authorization), domain, req.Node,
                                                 req.Body.MapId.value_or(""), *period, sources);
    s_.metrics->RegisterHeatMapRequestDuration(h ? zc::Error() : h.error(), std::chrono::steady_clock::now() - started);
    if (!h) {
      l.WithError(h.error()).Error("failed to get consolidated heatmap");
      if (UnsafePlace(h.error())) {
        return std::make_unique<GetConsolidatedHeatmap400JSONResponse>(rest::Error{kUnsafePlace});
      }
      return std::make_unique<GetConsolidatedHeatmap500JSONResponse>(rest::Error{kInternal});
    }
    l.Debug("successfully got consolidated heatmap");
    return std::make_unique<GetConsolidatedHeatmap200JSONResponse>(rest::ConsolidatedHeatmap{h->Heatmap, h->MapImage});
  }

  openapi::Response NotImplemented(openapi::RequestContext&, std::string_view operation) override {
    // The name is built into a string of its own, because operation is only a view and the answer
    // is written later, when its text may be gone.
    std::string name = "query." + std::string(operation);
    return std::make_unique<openapi::FuncResponse>(
        [name](http::ResponseWriter& w) { return openapi::swagger::WriteNotImplemented(w, name); });
  }

 private:
  // What one run gives: rows with their total and their share of the budget, or a finished answer.
  // No rows and an empty response is a valid result, that of a caller who may read none.
  struct Run_ {
    engine::Rows rows;
    int64_t total = 0;
    ResultBudget::SharePtr held;
    std::string response;  // non-empty: failure holds the answer
    openapi::Response failure;
  };

  // One run of a query for ExecuteQuery, from the conversion to rows ready to be written. It is
  // called a second time for a comparison and keeps nothing between the calls. It logs its own
  // failures, so the caller only passes the answer on.
  Run_ Run(openapi::RequestContext& ctx, const rest::Query& q, const auth::ZarnexDataClaims& claims,
           const engine::EventsFieldsDescriptors& descriptors, const std::string& token, const std::string& lang,
           bool internal, const log::Logger& l) {
    Run_ out;
    auto conv = converter_.Query(q, claims, &descriptors);
    if (auto* refused = std::get_if<ConversionError>(&conv)) {
      l.WithField("error", refused->message).WithField("query", LoggedQuery(q, ctx.request.body)).Error(
          "failed to convert query from request");
      out.response = "refused";
      out.failure = std::make_unique<ExecuteQuery400JSONResponse>(
          rest::QueryError{masked_ ? kMasked : refused->message, ""});
      return out;
    }
    auto& converted = std::get<Converted>(conv);
    // An empty result and no failure: the store is not asked, and the run does not count in the
    // metrics.
    if (!converted.query) return out;  // the caller may read no rows
    auto started = std::chrono::steady_clock::now();
    auto ran = s_.query->ExecuteQuery(ctx.Context(), *converted.query, converted.settings, token, lang, internal,
                                      claims.UserRerozID);
    s_.metrics->RegisterExecQueryRequest();
    s_.metrics->RegisterExecQueryRequestDuration(ran ? zc::Error() : ran.error(), std::chrono::steady_clock::now() - started);
    // Answered by FailureResponse like the failures below and set apart only for the log, where
    // neither the error nor the query's text is written.
    if (!ran && As<RowBoundError>(ran.error())) {
      l.Error("query refused: its result is beyond the rows an answer holds");
      out.response = "refused";
      out.failure = FailureResponse(ran.error());
      return out;
    }
    if (!ran) {
      l.WithError(ran.error()).WithField("query", LoggedQueryText(converted.query->MarshalJSON().value_or(""))).Error(
          "query execution failed");
      out.response = "failed";
      out.failure = FailureResponse(ran.error());
      return out;
    }
    out.rows = std::move(ran->rows);
    out.total = ran->total;
    // The share moves out together with the rows it stands for; ExecuteQuery keeps it until the
    // answer is written.
    out.held = std::move(ran->held);
    FilterCameraGroupIDs(out.rows, AllowedCameraGroups(q.Filter));
    if (q.View && *q.View == "fields") {
      ReplaceEventKeysWithFields(out.rows, ran->descriptors);
      // Called after the renaming, on rows that have field names already. The other view, the
      // batches and the CSV texts do not go through it.
      FilterDefaultCameraGroup(out.rows);
    }
    return out;
  }

  // A place among the streamed exports that run at once, given back when its last copy goes (the
  // answer that streams the export holds it, and this handler outlives its answers).
  struct ExportSlot {
    Handlers* handlers = nullptr;  // null when exports are not counted
    std::string caller;            // whose share it is counted in; empty: nobody's
    ExportSlot() = default;
    ExportSlot(const ExportSlot&) = delete;  // a copy would give the place back twice
    ExportSlot& operator=(const ExportSlot&) = delete;
    // Runs on whichever thread lets the last copy go. GiveExportSlotBack locks exports_mu_ itself,
    // and the mutex is not recursive, so a slot must never be dropped while that mutex is held.
    ~ExportSlot() {
      if (handlers) handlers->GiveExportSlotBack(caller);
    }
  };
  // Why no place was given: kEveryPlace when as many exports run as may, kCallerShare when the
  // caller has used up his own part while others may still start.
  enum class SlotRefusal { kEveryPlace, kCallerShare };
  // A place of an export for caller (the frame's key of the claims' user; empty: none), or why
  // none: every place is taken, or the caller holds his share already. Work without a caller is
  // bounded by the places alone.
  std::variant<std::shared_ptr<ExportSlot>, SlotRefusal> TakeExportSlot(std::string caller) {
    // A maximum of 0 turns the counting off. The slot given then has no handlers, so its end gives
    // nothing back.
    if (max_exports_ == 0) return std::make_shared<ExportSlot>();
    {
      std::lock_guard lock(exports_mu_);
      // The total is looked at first, so when both bounds are met the refusal names the places and
      // not the share. Tests and counting happen under one lock; with a gap between them, two
      // requests could both take the last place.
      if (exports_ == max_exports_) return SlotRefusal::kEveryPlace;
      if (!caller.empty()) {
        // A caller seen for the first time gets an entry of 0 here. The share is at least 1, so
        // that entry passes the test and is raised at once, and a refusal never leaves an entry of
        // 0 behind.
        auto& held = callers_exports_[caller];
        // With 8 exports at most, the share is 2: a caller's third export is refused although 6
        // places are still free.
        if (held == exports_share_) return SlotRefusal::kCallerShare;
        ++held;
      }
      ++exports_;
    }
    auto slot = std::make_shared<ExportSlot>();
    slot->handlers = this;
    slot->caller = std::move(caller);
    return slot;
  }
  // Undoes what one TakeExportSlot counted, for the same caller text. It is called from the slot's
  // destructor, once for each counted slot.
  void GiveExportSlotBack(const std::string& caller) {
    std::lock_guard lock(exports_mu_);
    --exports_;
    if (caller.empty()) return;
    auto it = callers_exports_.find(caller);
    // An entry that falls to 0 is erased, so the map holds only callers with an export running and
    // does not grow with everyone who ever exported.
    if (it != callers_exports_.end() && --it->second == 0) callers_exports_.erase(it);
  }

  // The CSV export of a query without pivot: the rows are read through the store's cursor and
  // written as they come, so that neither the rows nor the text are ever held whole. Until the
  // first line is ready nothing is sent and a failure is answered 500; after that a failure can
  // only end the transfer, which is aborted so that the client never takes a short export for a
  // whole one.
  zc::Error StreamCSV(http::ResponseWriter& w, const Context& ctx, engine::Query& query,
                      const LoadImagesSettings& settings, const std::string& token, int64_t user,
                      const std::set<std::string>& allowed, bool fields_view, const std::string& separator,
                      bool header, const log::Logger& l) {
    CSVWriter csv(separator, header);
    std::string out;
    bool answered = false;
    // The failures that arise inside the callback are kept aside as well as returned, so that
    // afterwards the error StreamQuery gives back can be told apart: the CSV text, the client's
    // connection or the store.
    zc::Error csv_failed, write_failed;
    // The status can be sent only once. answered records that it has gone out, and until then an
    // error status can still be chosen.
    auto answer = [&](int status) {
      w.Header().Set("Content-Type", "text/plain");
      w.WriteHeader(status);
      answered = true;
    };
    auto started = std::chrono::steady_clock::now();
    auto err = s_.query->StreamQuery(
        ctx, query, settings, token, "en", false, user, kCSVChunkRows,
        [&](engine::Rows& rows, const engine::EventsFieldsDescriptors& descriptors) -> zc::Error {
          FilterCameraGroupIDs(rows, allowed);
          if (fields_view) ReplaceEventKeysWithFields(rows, descriptors);
          out.clear();
          if (csv_failed = csv.Append(out, rows); csv_failed) return csv_failed;
          // A chunk that gives no text does not open the answer, so a failure in a later chunk can
          // still be answered with an error status.
          if (out.empty()) return {};
          if (!answered) answer(200);
          if (auto n = w.Write(out); !n) {
            write_failed = n.error();
            return write_failed;
          }
          return {};
        });
    // A failure of the CSV text or of the client's connection is not the store's, so the metric
    // then gets the duration without an error.
    const bool store_failed = err && err != csv_failed && err != write_failed;
    s_.metrics->RegisterExecQueryRequestDuration(store_failed ? err : zc::Error(),
                                                 std::chrono::steady_clock::now() - started);
    if (!err) {
      // An export with no text at all has not been opened by the callback, and its 200 still has
      // to be sent.
      if (!answered) answer(200);
      l.Debug("Query with result in CSV format successfully executed");
      return {};
    }
    if (csv_failed && err == csv_failed) {
      l.WithError(err).WithField("displayHeader", header).WithField("separator", separator)
          .Error("failed query result conversion to CSV format");
    } else if ((write_failed && err == write_failed) || ctx.Err()) {
      // The client closed its connection: the writes fail, or the request's context ends first.
      l.WithError(err).Error("query with result in CSV format not delivered: the client went away");
    } else {
      l.WithError(err).Error("query with result in CSV format execution failed");
    }
    // Nothing has been sent yet, so the client can be told by the status: 400 if its query made no
    // valid statement or the store refused it, 500 for the rest.
    if (!answered) {
      if (RefusedStatement(err)) return ExecuteQueryCSV400Response().WriteResponse(w);
      return ExecuteQueryCSV500Response().WriteResponse(w);
    }
    http::AbortResponse(w);
    // No error is returned, as the failure has been logged above and the transfer has been ended.
    return {};
  }

  // Who asks for field values, and with what rights, in one shape for both routes: filled from a
  // user's claims in one and from a team's account in the other.
  struct FieldRequest {
    std::string token, token_type, team, team_name;
    int64_t user = 0;
    bool full_audit = false;
    // A user's values of the audit fields come from that user's own audit entries (without the
    // full-audit right), as its queries of them do.
    bool own_audit = false;
    // The user as the audit entries know him; it is set in the scope of the audit filter. The
    // number in user is another key, the one the dictionary lookup takes.
    std::string user_id;
    std::vector<int64_t> domains;
    std::optional<rest::Filter> filter;
  };

  openapi::Response FieldValues(openapi::RequestContext& ctx, const std::string& type, const std::string& name,
                                const std::optional<std::string>& lang, const std::optional<std::string>& parent,
                                const std::optional<std::string>& search, std::optional<int64_t> limit,
                                std::optional<int64_t> offset, FieldRequest fr, const log::Logger& l) {
    // A page of negative size or before the first is the caller's mistake.
    for (auto [what, value] : {std::pair{"limit", limit}, {"offset", offset}}) {
      if (value && *value < 0) {
        return std::make_unique<GetEventFieldValues400JSONResponse>(
            rest::Error{fmt::format("{} in query should be greater than or equal to 0", what)});
      }
    }
    rest::EventFieldValues empty;
    empty.Result = zc::json::RawMessage{"[]"};
    empty.Status = 200;
    // Without domains there are no values to give. The answer comes before the filter is
    // converted, so such a caller is not told of a filter that is wrong.
    if (fr.domains.empty()) return std::make_unique<GetEventFieldValues200JSONResponse>(std::move(empty));
    auth::ZarnexDataClaims scope;
    scope.TeamID = fr.team;
    scope.Domains = fr.domains;
    scope.Permissions.CanViewFullAudit = fr.full_audit;
    // Fields whose name begins with "audit." belong to the "audit_events" table, and their filter
    // is converted for it.
    auto filter = ConvertFilterFromRequest(fr.filter, scope, name.starts_with("audit.") ? "audit_events" : "");
    if (!filter) {
      l.WithError(filter.error()).Error("failed to convert filter from request");
      return std::make_unique<GetEventFieldValues400JSONResponse>(rest::Error{"failed to convert filter from request"});
    }
    // Takes the place of the filter converted above with one for the user's own entries.
    // scope.UserID is set only on this path, just before the converter reads it.
    if (name.starts_with("audit.") && fr.own_audit) {
      scope.UserID = fr.user_id;
      auto own = converter_.AuditFilter(fr.filter, scope);
      if (auto* refused = std::get_if<ConversionError>(&own)) {
        return std::make_unique<GetEventFieldValues400JSONResponse>(rest::Error{refused->message});
      }
      filter = std::get<engine::Filter>(std::move(own));
    }
    const std::string language = lang.value_or("en");
    auto started = std::chrono::steady_clock::now();
    // Starts as a failure, and the two known kinds of type replace it. The last branch returns, so
    // this first value is never read as a result.
    Result<field::Values> values = Fail(field::ErrInvalidFieldType());
    if (type == "set" || type == "number" || type == "string" || type == "datetime") {
      values = s_.fields->GetNonDictionaryFieldValues(type, name, language, parent.value_or(""), fr.team_name,
                                                      fr.domains, *filter, search.value_or(""), limit.value_or(0),
                                                      offset.value_or(0));
    } else if (type == "dictionary") {
      field::DictionaryFieldRequest dr;
      dr.Token = fr.token;
      dr.TokenType = fr.token_type;
      dr.Lang = language;
      dr.ParentValue = parent.value_or("");
      dr.Domains = fr.domains;
      dr.Limit = limit.value_or(0);
      values = s_.fields->GetDictionaryFieldValues(ctx.Context(), fr.user, fr.team_name, name, *filter, dr);
    } else {
      l.WithError(field::ErrInvalidFieldType()).Error("unknown field type");
      return std::make_unique<GetEventFieldValues400JSONResponse>(rest::Error{"unknown field type"});
    }
    s_.metrics->RegisterFieldsRequestDuration(values ? zc::Error() : values.error(),
                                              std::chrono::steady_clock::now() - started);
    if (!values) {
      l.WithError(values.error()).Error("failed to get event field values");
      // An unknown field is a 404. A wrong type, a missing parent value and too many values are
      // the caller's to mend and answer 400, with the error's own text. Whatever is not named here
      // becomes a 500 with a fixed text.
      if (Is(values.error(), field::ErrFieldNotFound())) {
        return std::make_unique<GetEventFieldValues404JSONResponse>(rest::Error{values.error().Message()});
      }
      if (Is(values.error(), field::ErrInvalidFieldType()) || Is(values.error(), field::ErrParentFieldValueNotSpecified()) ||
          Is(values.error(), field::ErrTooManyValues()) || Is(values.error(), field::ErrTooManyDictionaryValues())) {
        return std::make_unique<GetEventFieldValues400JSONResponse>(rest::Error{values.error().Message()});
      }
      if (UnsafePlace(values.error())) return std::make_unique<GetEventFieldValues400JSONResponse>(rest::Error{kUnsafeParent});
      return std::make_unique<GetEventFieldValues500JSONResponse>(rest::Error{kInternal});
    }
    auto items = field::FieldsJSON(values->fields);
    if (!items) {
      l.WithError(items.error()).Error("failed to get event field values");
      return std::make_unique<GetEventFieldValues500JSONResponse>(rest::Error{kInternal});
    }
    l.Debug("successfully got event field values");
    rest::EventFieldValues out;
    out.Result = zc::json::RawMessage{std::move(*items)};
    out.Status = 200;
    out.Total = values->total;
    return std::make_unique<GetEventFieldValues200JSONResponse>(std::move(out));
  }

  openapi::Response Tokenless(openapi::RequestContext& ctx, const rest::HeatmapParams& p, const log::Logger& l,
                              const char* failed, const char* succeeded) {
    // The common part of GetHeatmapNew and SecuredGetHeatmap, whose bodies name the place the same
    // way; they differ in their checks and in the log texts passed in. It does not check whose
    // domain it is: a caller that needs this must do so first.
    auto period = ConvertTimePeriodFromRequest(p.Period.value_or(rest::TimePeriod{}));
    if (!period) return BadPeriod(l, period.error());
    auto started = std::chrono::steady_clock::now();
    auto h = s_.heatmaps->GetHeatmapTokenless(ctx.Context(), p.DomainId.value_or(0), p.NodeName.value_or(""),
                                              p.Detector.value_or(""), p.Camera.value_or(""),
                                              p.VideoSource.value_or(""), *period);
    s_.metrics->RegisterHeatMapRequestDuration(h ? zc::Error() : h.error(), std::chrono::steady_clock::now() - started);
    if (!h) {
      l.WithError(h.error()).Error(failed);
      if (UnsafePlace(h.error())) return std::make_unique<GetHeatmapNew400JSONResponse>(rest::Error{kUnsafePlace});
      return std::make_unique<GetHeatmapNew500JSONResponse>(rest::Error{kInternal});
    }
    l.Debug(succeeded);
    return std::make_unique<GetHeatmapNew200JSONResponse>(rest::Heatmap{h->Heatmap, h->Snapshot});
  }

  static openapi::Response BadPeriod(const log::Logger& l, const zc::Error& err) {
    // The heat map routes all return this one, although its type is named after the consolidated
    // one.
    l.WithError(err).Error("failed to convert time period");
    return std::make_unique<GetConsolidatedHeatmap400JSONResponse>(rest::Error{"failed to convert time period"});
  }
  // Heat maps are given for the caller's own domains only.
  static bool OwnDomain(const auth::ZarnexDataClaims& c, int64_t domain) {
    // Either the claims' own domain or one of their list. An absent id reads as 0 in the request,
    // and claims without a domain hold 0 too; without the second test the two would match, and a
    // request that names no domain would pass.
    return (domain == c.DomainID && domain != 0) ||
           std::find(c.Domains.begin(), c.Domains.end(), domain) != c.Domains.end();
  }
  static openapi::Response Foreign(const log::Logger& l) {
    l.Error("heat map refused: the domain is not the caller's");
    return std::make_unique<GetHeatmapNew403JSONResponse>(rest::Error{"forbidden"});
  }

  // The heat map of a VMS map as a report (no queries).
  openapi::Response ConsolidatedMap(openapi::RequestContext& ctx, const auth::ZarnexDataClaims& claims,
                                    const std::string& authorization, const ReportFilters& body,
                                    const log::Logger& l) {
    const ClauseMap clauses = body.Clauses.value_or(ClauseMap{});
    auto map = ClauseText("heatMap", clauses);
    // Each value is read only if the one before it was, and otherwise carries that error on. The
    // one test of domain below thus covers all four, and the client is told of the first that
    // failed: the map, the server, the cameras, then the domain.
    Result<std::string> server = map ? ClauseText("server", clauses) : Result<std::string>(Fail(map.error()));
    Result<std::vector<std::string>> cameras =
        server ? ClauseTexts("camera", clauses) : Result<std::vector<std::string>>(Fail(server.error()));
    Result<int64_t> domain = cameras ? ClauseInt("domain", clauses) : Result<int64_t>(Fail(cameras.error()));
    if (!domain) {
      l.WithError(domain.error()).Error("failed to validate heatmap query params");
      return std::make_unique<GetReportData400JSONResponse>(rest::Error{domain.error().Message()});
    }
    if (!OwnDomain(claims, *domain)) return Foreign(l);
    std::string token = authorization;
    if (token.size() > 6 && token.starts_with("bearer ")) token = token.substr(7);
    // The two cuts follow each other, so "bearer Bearer x" leaves "x", while UserToken would cut
    // only the first word.
    if (token.size() > 6 && token.starts_with("Bearer ")) token = token.substr(7);
    auto period = ReportPeriod(body.Period.value_or(rest::TimePeriod{}));
    if (!period) {
      l.WithError(period.error()).Error("failed to get convert time period");
      return std::make_unique<GetReportData400JSONResponse>(rest::Error{period.error().Message()});
    }
    auto h = s_.query->GetConsolidatedHeatMap(ctx.Context(), token, *domain, *server, *map, *period, *cameras);
    if (!h) {
      l.WithError(h.error()).Error("failed to get consolidated heatmap");
      if (UnsafePlace(h.error())) return std::make_unique<GetReportData400JSONResponse>(rest::Error{kUnsafePlace});
      return std::make_unique<GetReportData500JSONResponse>(rest::Error{kInternal});
    }
    // The result is an array of one object, so a client reads it as a single row. The other
    // reports answer a list of row lists instead.
    std::string text;
    zc::json::Writer w(text);
    w.BeginArray();
    w.BeginObject();
    w.Key("snapshot");
    w.String(h->Snapshot);
    w.Key("mapImage");
    w.String(h->MapImage);
    w.Key("heatmap");
    w.String(h->Heatmap);
    w.EndObject();
    w.EndArray();
    rest::QueryResult result;
    result.Result = zc::json::RawMessage{std::move(text)};
    result.Delta = 0;
    return std::make_unique<GetReportData200JSONResponse>(std::move(result));
  }

  // The readers of a report's clauses.
  static Result<boost::json::value> ClauseValueOf(const std::string& name, const ClauseMap& clauses) {
    // Finds a clause and parses its JSON value. An empty text counts as null, which ClauseText and
    // ClauseTexts then refuse, so an entry without a value fails like one of a wrong kind and not
    // as bad JSON.
    auto it = clauses.find(name);
    if (it == clauses.end()) return Fail(NewError(fmt::format("clause {} not found", name)));
    boost::system::error_code ec;
    auto v = boost::json::parse(it->second.Value.text.empty() ? "null" : it->second.Value.text, ec);
    if (ec) return Fail(NewError(fmt::format("unknown type of clause {} value", name)));
    return v;
  }
  static Result<std::string> ClauseText(const std::string& name, const ClauseMap& clauses) {
    // Takes a string or the first element of an array: "a" and ["a","b"] both give a. An empty
    // array, null, a number or an array that starts with something else is refused.
    auto v = ClauseValueOf(name, clauses);
    if (!v) return Fail(v.error());
    if (v->is_null()) return Fail(NewError(fmt::format("unknown type of clause {} value", name)));
    if (v->is_array()) {
      const auto& a = v->get_array();
      if (a.empty() || !a[0].is_string()) return Fail(NewError(fmt::format("failed to cast first value of {} to string", name)));
      return std::string(a[0].get_string());
    }
    if (v->is_string()) return std::string(v->get_string());
    return Fail(NewError(fmt::format("failed to cast clause {} value to string", name)));
  }
  static Result<int64_t> ClauseInt(const std::string& name, const ClauseMap& clauses) {
    auto t = ClauseText(name, clauses);
    if (!t) return Fail(t.error());
    int64_t n = 0;
    // The number has to come as text, since ClauseText refuses a bare 42. The whole text must be
    // used up: "42" gives 42, while "42x" stops at the x and is refused, as are a leading space, a
    // plus sign and a number too large for 64 bits.
    auto [p, ec] = std::from_chars(t->data(), t->data() + t->size(), n);
    if (ec != std::errc() || p != t->data() + t->size() || t->empty()) {
      return Fail(NewError(fmt::format("failed to cast {} clause to int64", name)));
    }
    return n;
  }
  static Result<std::vector<std::string>> ClauseTexts(const std::string& name, const ClauseMap& clauses) {
    // Unlike ClauseText, takes nothing but an array, and one element that is no string refuses the
    // whole of it, with its index. An empty array gives an empty list.
    auto v = ClauseValueOf(name, clauses);
    if (!v) return Fail(v.error());
    if (!v->is_array()) return Fail(NewError(fmt::format("failed to cast {} clause to []interface", name)));
    std::vector<std::string> out;
    const auto& a = v->get_array();
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i].is_null()) return Fail(NewError(fmt::format("null pointer reference at index {}", i)));
      if (!a[i].is_string()) return Fail(NewError(fmt::format("unexpected type at index {}", i)));
      out.emplace_back(a[i].get_string());
    }
    return out;
  }
  // A report's period: a userdefined one reads "2006-01-02T15:04:05.000Z" bounds.
  static Result<engine::TimePeriod> ReportPeriod(const rest::TimePeriod& p) {
    engine::TimePeriod out;
    out.Type = p.Type.value_or("");
    // Bounds are read only for a "userdefined" period; with any other type, those sent along are
    // ignored, even if they are malformed.
    if (out.Type != "userdefined") return out;
    // A bound has 24 characters: in "2024-03-01T10:15:00.250Z" the point is at index 19 and the Z
    // at index 23, which leaves room for three digits. A text without a fraction is refused,
    // though it may be a valid time elsewhere.
    auto read = [](const std::string& text, const char* what) -> Result<engine::ZonedTime> {
      // Exactly three fraction digits and Z.
      if (text.size() != 24 || text[19] != '.' || text[23] != 'Z') {
        return Fail(Errorf("{}: parsing time {:?} as \"2006-01-02T15:04:05.000Z\": cannot parse", what, text));
      }
      // The test above looks only at the length and at two characters; whether the rest is a time
      // is decided here.
      auto t = ParseTimeString(text);
      if (!t) return Fail(Errorf("{}: {}", what, t.error()));
      return t;
    };
    auto from = read(p.From, "failed to parse period from");
    if (!from) return Fail(from.error());
    auto to = read(p.To, "failed to parse period to");
    if (!to) return Fail(to.error());
    out.From = *from;
    out.To = *to;
    return out;
  }

  // The keys of one side of a stay that the snapshot link reads and writes.
  static AliasMap SideAliases(const std::string& camera, const std::string& side) {
    // Maps the names the snapshot link is made from to the columns of one side. For "camera_entry"
    // and "in" the camera comes from "camera_entry" and rectangle_x from "rectangle_x_in", and the
    // link is put into "snapshot_url_in".
    AliasMap a;
    a["camera_id"] = camera;
    a["time_utc"] = "time_utc_" + side;
    // A stay has one time for each side, so the matched event's time reads the same column as the
    // event's own.
    a["detector_listedItem_matched_event_time_utc"] = "time_utc_" + side;
    a["utc_nanoseconds"] = "utc_nanoseconds_" + side;
    // The only name without a side: both readings of a stay share the domain column.
    a["domain__id"] = "domain__id";
    for (const char* r : {"x", "y", "w", "h"}) a[std::string("rectangle_") + r] = std::string("rectangle_") + r + "_" + side;
    a["snapshot_url"] = "snapshot_url_" + side;
    a["original_snapshot_url"] = "original_snapshot_url_" + side;
    return a;
  }

  // A report's queries run as one batch (timed), answered as the report's row lists.
  openapi::Response RunReport(openapi::RequestContext& ctx, const std::vector<BatchItem>& items, const std::string& token,
                              std::optional<int64_t> user, bool internal, const ClauseMap& clauses,
                              const std::optional<EventView>& view, const log::Logger& l) {
    // The last step of both report routes: one batch, timed, then ReportResult. The user's route
    // passes a token and no user, the secured one a user and an empty token.
    auto started = std::chrono::steady_clock::now();
    auto ran = s_.query->ExecuteBatchQuery(ctx.Context(), items, token, user, internal);
    s_.metrics->RegisterExecQueryRequestDuration(ran ? zc::Error() : ran.error(),
                                                 std::chrono::steady_clock::now() - started);
    if (!ran) {
      l.WithError(ran.error()).Error("failed to execute query for report");
      return FailureResponse(ran.error());
    }
    // ReportResult changes the rows of ran in place but leaves the share alone, which is copied
    // into the answer and keeps the budget counted until the answer is written.
    return Holding(std::make_unique<GetReportData200JSONResponse>(ReportResult(*ran, clauses, view)), {ran->held});
  }

  // A report's row lists: each one's camera groups kept to those of the "cameraGroup" clause, keyed
  // by field names with the "fields" view.
  static rest::QueryResult ReportResult(BatchResult& ran, const ClauseMap& clauses, const std::optional<EventView>& view) {
    // AllowedCameraGroups reads a filter, while a report has its clauses in a map. The
    // "cameraGroup" entry is therefore copied into a filter of its own, with the field set to
    // "camera.group" whatever field the request named.
    std::optional<Filter> groups;
    if (auto it = clauses.find("cameraGroup"); it != clauses.end()) {
      groups.emplace();
      groups->Clauses.emplace();
      Clause c = it->second;
      c.Field = "camera.group";
      groups->Clauses->push_back(std::move(c));
    }
    const auto allowed = AllowedCameraGroups(groups);
    rest::QueryResult result;
    zc::json::RawMessage sets{"["};
    for (size_t i = 0; i < ran.sets.size(); ++i) {
      auto& rows = ran.sets[i];
      FilterCameraGroupIDs(rows, allowed);
      if (view && *view == "fields") ReplaceEventKeysWithFields(rows, ran.descriptors);
      if (i) sets.text += ',';
      AppendRows(sets.text, rows);
    }
    sets.text += ']';
    result.Result = std::move(sets);
    result.Delta = 0;
    return result;
  }

  // The builder of a report preset; none (logged) for an unknown preset and for the parking
  // query, which has a route of its own.
  static const ReportBuilderFunc* Builder(const std::string& preset, const log::Logger& l) {
    // The pointer returned leads into the static table of ReportBuilders, so it stays valid for
    // the life of the process.
    const auto& builders = ReportBuilders();
    auto it = builders.find(preset);
    if (it == builders.end() || preset == "parkingQuery") {
      l.Error("preset not found");
      return nullptr;
    }
    return &it->second;
  }

  // "too many sites: at most <bound>": more distinct sites than one report asks the manager for.
  static const zc::Error& ErrTooManySites() {
    // Made once and never destroyed, so the error SiteCameras returns is the one
    // SiteCamerasRefusal tests for, and it can still be used while other statics are being torn
    // down.
    static const zc::Error& e = *new zc::Error(NewError(fmt::format("too many sites: at most {}", kMaxReportSites)));
    return e;
  }

  // What a report is answered when its sites' cameras cannot be had: a site id that would leave
  // its path segment and too many sites are the caller's mistakes, the rest the manager's.
  openapi::Response SiteCamerasRefusal(const zc::Error& err) const {
    if (UnsafePlace(err)) return std::make_unique<GetReportData400JSONResponse>(rest::Error{kUnsafeSite});
    if (Is(err, ErrTooManySites())) return std::make_unique<GetReportData400JSONResponse>(rest::Error{err.Message()});
    return std::make_unique<GetReportData500JSONResponse>(rest::Error{kInternal});
  }

  // The cameras of a report's sites from the VMS manager, each site asked once, in the order of
  // its first naming; a failure is logged. More distinct sites than a report takes are refused
  // before the manager is asked anything.
  Result<std::vector<std::string>> SiteCameras(const std::vector<std::string>& named, const log::Logger& l) {
    std::vector<std::string> sites;
    // The views point into named, which outlives this set.
    std::set<std::string_view> seen;
    for (const auto& site : named) {
      if (!seen.insert(site).second) continue;
      // Tested after the duplicates are skipped, so it counts distinct sites: with a bound of 3,
      // the list a, b, a, c passes, and a further d is refused.
      if (sites.size() == kMaxReportSites) return Fail(ErrTooManySites());
      sites.push_back(site);
    }
    std::vector<std::string> cameras;
    for (const auto& site : sites) {
      auto ids = s_.vms_manager->GetRoderSiteCamerasIDs(site);
      if (!ids) {
        l.WithField("site_id", site).WithError(ids.error()).Error("failed to fetch site cameras");
        // One site that fails ends the whole call. A list short of its cameras would make the
        // report look complete when it is not.
        return Fail(ids.error());
      }
      cameras.insert(cameras.end(), ids->begin(), ids->end());
    }
    return cameras;
  }

  // The error for a service set up without a directory of users, met by ListUsersInfo and by
  // DomainIDsFromPermissions.
  static const zc::Error& ErrNoDirectory() {
    static const zc::Error& e = *new zc::Error(NewError("no client of the cloud's users in this service"));
    return e;
  }
  // Three outcomes have to be told apart: an error, no list, and a list. Both callers treat no
  // list as an empty one.
  Result<std::optional<std::vector<int64_t>>> DomainIDsFromPermissions(int64_t user) {
    if (!s_.directory) return Fail(ErrNoDirectory());
    return s_.directory->GetDomainIDsFromPermissions(user);
  }

  // A statement the store refused answers 400 with its text and the statement, one that could not
  // be made from the caller's query (an unknown field, say) 400 with the reason; anything else 500.
  openapi::Response FailureResponse(const zc::Error& err) {
    if (auto qe = As<engine::QueryError>(err)) {
      return std::make_unique<ExecuteQuery400JSONResponse>(
          rest::QueryError{masked_ ? kMasked : qe->ErrorMessage, qe->QueryPreview});
    }
    if (auto se = As<engine::StatementError>(err)) {
      return std::make_unique<ExecuteQuery400JSONResponse>(
          rest::QueryError{masked_ ? kMasked : se->Cause().Message(), ""});
    }
    static_assert(kMaxLimit == static_cast<int64_t>(kMaxRows), "a limit the conversion takes is one an answer holds");
    // The rows of an answer are held whole: the query service refuses a query without a limit
    // whose rows are more than an answer holds (the CSV export, which streams, reads every row).
    if (auto rb = As<RowBoundError>(err)) {
      return std::make_unique<ExecuteQuery400JSONResponse>(rest::QueryError{masked_ ? kMasked : rb->Message(), ""});
    }
    // Two ways to a 503 that differ in the text: a full budget gives its own message, a store that
    // is away the fixed one. What none of the tests knows ends as a 500 below.
    if (Is(err, ErrResultsBusy())) return ComeAgain(err.Message());
    if (StoreAway(err)) return ComeAgain();
    return Internal();
  }

  // A store that could not be had says nothing of the query, which only reads: the caller comes
  // again once it is back.
  bool StoreAway(const zc::Error& err) const { return s_.store_away && s_.store_away(err); }
  // Like StoreAway, asks a test that comes with the services and may be unset; an unset one says
  // no, and the failure is then answered as a 500.
  bool UnsafePlace(const zc::Error& err) const { return s_.unsafe_place && s_.unsafe_place(err); }
  // The same while the results the service holds at once are at its budget.
  static openapi::Response ComeAgain(std::string message = std::string(kStoreAway)) {
    return data::rest::WithRetryAfter(std::make_unique<ExecuteQuery503JSONResponse>(rest::Error{std::move(message)}));
  }
  // The CSV export's: as many exports run, or results are held, as may.
  static openapi::Response ComeAgainCSV(std::string message) {
    return std::make_unique<openapi::FuncResponse>([message = std::move(message)](http::ResponseWriter& w) {
      w.Header().Set("Retry-After", std::string(data::rest::kRetryAfterSeconds));
      openapi::swagger::ServeError(w, 503, 503, message);
      return zc::Error();
    });
  }

  // An answer made of rows that holds their shares of the budget until it has been written (or
  // its request has ended unwritten), then gives them back.
  class HoldingResponse final : public openapi::ResponseObject {
   public:
    HoldingResponse(openapi::Response inner, std::vector<ResultBudget::SharePtr> held)
        : inner_(std::move(inner)), held_(std::move(held)) {}
    // Writes the inner answer and then lets everything go at once, without waiting for this object
    // to be destroyed. The method is const, so the members are mutable. It works only once, as the
    // inner answer is gone afterwards.
    zc::Error WriteResponse(http::ResponseWriter& w) const override {
      auto err = inner_->WriteResponse(w);
      // The text made of the rows goes before the shares do, so the budget does not count its
      // memory as free while it is still taken.
      inner_.reset();
      held_.clear();
      return err;
    }

   private:
    mutable openapi::Response inner_;
    mutable std::vector<ResultBudget::SharePtr> held_;
  };
  static openapi::Response Holding(openapi::Response inner, std::vector<ResultBudget::SharePtr> held) {
    // A share is null where nothing was run, as without a comparison or for a caller without
    // domains. With no share left, the answer is returned as it is, without the wrapper.
    std::erase(held, nullptr);
    if (held.empty()) return inner;
    return std::make_unique<HoldingResponse>(std::move(inner), std::move(held));
  }

  // A statement that could not be made from the caller's query, or that the store refused.
  static bool RefusedStatement(const zc::Error& err) {
    return As<engine::StatementError>(err) || As<engine::QueryError>(err);
  }
  static openapi::Response Internal() {
    return std::make_unique<ExecuteQuery500JSONResponse>(rest::Error{kInternal});
  }
  // A request without claims reads as one with empty claims, so it has no domains and no rights
  // instead of being an error here.
  static auth::ZarnexDataClaims Claims(openapi::RequestContext& ctx) {
    auto c = data::rest::ClaimsFromRequest(ctx.request);
    return c ? *c : auth::ZarnexDataClaims{};
  }

  // A named object for ExecuteQuery to refer to when a query has no period; a temporary in its
  // place would make the whole condition yield a copy.
  static inline const std::optional<rest::TimePeriod> kNoPeriod;

  Services s_;
  data::rest::TokenSchemes schemes_;
  // Set when app_mode is "prod" in any mix of cases; query errors then carry kMasked in place of
  // the reason.
  bool masked_;
  int dialect_;
  // The limit handed to the report builders and to the ClickHouse parking builder.
  int64_t events_limit_;
  size_t max_exports_;
  size_t exports_share_;  // of one caller: a quarter of max_exports_, at least one
  std::mutex exports_mu_;
  // Changed only under exports_mu_, like the counts by caller below. It can be more than their
  // sum, as an export without a caller is counted here alone.
  size_t exports_ = 0;  // streamed exports running
  std::unordered_map<std::string, size_t> callers_exports_;  // the callers' that run, by caller
  Converter converter_;
};

}  // namespace

// Makes the one Handlers object and shares it with the mounted routes. The services are moved into
// it, but opts is copied, because MountSurface still needs it whole on the next line. The function
// passed in last registers the generated routes on the group it is given.
std::shared_ptr<http::Router> NewHandler(Services services, HandlerOptions opts,
                                         std::shared_ptr<middleware::RequestMetricsRegistry> registry,
                                         http::Handler metrics_handler) {
  auto handlers = std::make_shared<Handlers>(std::move(services), opts, std::move(metrics_handler));
  return data::rest::MountSurface(handlers, std::move(registry), kBasePath, SpecJSON, "ZarnexData Query", opts,
                                  [](auto group, auto& si, auto& auth, const auto& ro) {
                                    RegisterHandlersWithOptions(group, si, auth, ro);
                                  });
}

}  // namespace zc::data::query::rest
