/*
 * Answers the HTTP calls with which a site pushes events and keeps its recoveries. Each push takes
 * the caller's domain and team from the token claims, parses the body into loose objects and hands
 * the whole batch to the events service; what that service returns decides the status code. The
 * recovery calls work out an owner key from the same claims, turn compact times and optional
 * fields into plain values and leave the remaining checks to the recovery service. NewHandler
 * builds the one Handlers object, which holds both services and the limits, and hangs it on the
 * router.
 */
#include "data/supplier/rest/rest.h"


#include <fmt/format.h>

#include "common/loosejson/value.h"
#include "common/openapi/bind.h"
#include "common/unavailable.h"
#include "data/logger/logger.h"
#include "data/rest/frame.h"
#include "data/supplier/rest/api.h"

namespace zc::data::supplier::rest {
namespace {

const std::string kInternal = "internal server error";
const std::string kTooLarge = "events too large for the queue";

// This is the body type of the error answers, not zc::Error, which is what plain Error names
// further down in this namespace.
rest::Error Err(std::string m) { return rest::Error{std::move(m)}; }

// A push the queue could not take now (away, or no acknowledgement within its wait: it may have
// been taken all the same) is the site's to send again, after Retry-After; a push sent again is
// stored once.
const std::string kQueueAway = "the queue cannot take events now: push them again shortly";
// A push that could not be checked against the event tables' columns (the store that tells them
// is away) is not taken, and is the site's to send again alike.
const std::string kTablesAway = "the event tables cannot be read now: push the events again shortly";
// Each push operation has its own 503 type, hence the template parameter. Unless the error is the
// column types one, it is put down to the queue.
template <class Response503>
openapi::Response PushAgainLater(const zc::Error& err) {
  const bool tables = Is(err, ErrColumnTypesUnavailable());
  return data::rest::WithRetryAfter(std::make_unique<Response503>(Err(tables ? kTablesAway : kQueueAway)));
}

// Events are kept under the domain of the token that pushed them. A token that names no domain (a
// user's token) would file them under domain 0, where no query finds them: such a push is refused.
constexpr std::string_view kNoDomain = "events are pushed with a domain's token: this token names no domain";

using zc::Error;

// The pushed JSON values as objects; none when one of them is not an object. Their integers are
// kept as written (not through a double, which rounds those beyond 2^53), so that events reach
// their tables with the numbers the site sent.
std::optional<std::vector<loose::Object>> Objects(const std::vector<json::RawMessage>& raw) {
  // All or nothing: one bad value drops the whole batch; otherwise the result has the length and
  // order of raw.
  std::vector<loose::Object> out;
  for (const auto& r : raw) {
    auto v = loose::ParseJSON(r.text, loose::JSONNumbers::kExactIntegers);
    if (!v) return std::nullopt;
    auto m = v->template As<std::shared_ptr<loose::PlainMap>>();
    if (!m) return std::nullopt;
    out.emplace_back(*m);
  }
  return out;
}

bool IsNull(const json::RawMessage& r) {
  auto v = loose::ParseJSON(r.text);
  // A body that is not JSON at all counts as null too, so PushStatus answers both with the same
  // text.
  return !v || v->IsNull();
}

// snake_case: a lower-case letter, then lower-case letters and digits in parts joined by single
// underscores ("^[a-z][a-z0-9]*(?:_[a-z0-9]+)*$"). Checked by hand: std::regex matches by
// recursion and runs out of stack on a key of some ten thousand characters.
bool IsSnakeCase(std::string_view key) {
  if (key.empty() || key.front() < 'a' || key.front() > 'z') return false;
  // The first character is already known to be a letter, so no underscore is pending. "a_1"
  // passes, "a__b" stops at its second underscore and "a_" fails on the flag left set at the end.
  bool after_underscore = false;
  for (char ch : key.substr(1)) {
    if (ch == '_') {
      if (after_underscore) return false;
      after_underscore = true;
    } else if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
      after_underscore = false;
    } else {
      return false;
    }
  }
  return !after_underscore;
}

Error ValidatePsimEventFields(const loose::Object& e) {
  for (const auto& [k, v] : e.Members()) {
    // These two carry a double underscore, which IsSnakeCase refuses, so they are let through by
    // name. Only the event's top-level keys are looked at.
    if (k == "team__id" || k == "domain__id") continue;
    if (!IsSnakeCase(k)) return NewError(fmt::format("invalid field name '{}': must be snake_case", k));
  }
  return {};
}

// The owner under which a caller's recoveries are kept. A site's loader calls with its domain
// token, whose team is the all-zero one of every domain token: the site's recoveries are kept
// under a key of its own domain instead (the all-zero team with the domain's number in its last
// sixteen digits, which no team's random id is), so that sites whose servers share a name do not
// see or move each other's. A caller with a team of its own keeps its recoveries under that team.
std::string RecoveryOwner(const auth::ZarnexDataClaims& c) {
  // A caller without a domain keeps its team id whatever it is, and an empty team counts like the
  // domain token's.
  if (c.DomainID == 0 || (!c.TeamID.empty() && c.TeamID != auth::kDomainTokenTeam)) return c.TeamID;
  const std::string digits = fmt::format("{:016x}", static_cast<uint64_t>(c.DomainID));
  // Split 4 and 12 to keep the shape of a UUID, which the queries cast it to: domain 26 is
  // 000000000000001a in hex and gives 00000000-0000-0000-0000-00000000001a.
  return fmt::format("00000000-0000-0000-{}-{}", digits.substr(0, 4), digits.substr(4));
}

Recovery Convert(const recovery::Recovery& r) {
  Recovery out;
  // A zero count or offset stays unset: a recovery just created, at offset 0, is answered with no
  // offset.
  if (r.Count != 0) out.Count = r.Count;
  if (r.EventType) out.EventType = *r.EventType;
  out.From = FormatCompactTime(r.From);
  out.To = FormatCompactTime(r.To);
  out.Id = r.ID;
  if (r.EventsOffset != 0) out.Offset = r.EventsOffset;
  out.ServerID = r.ServerID;
  return out;
}

using Common = data::rest::CommonRoutes<StrictServerInterface, GetVersionInfoRequestObject, HealthcheckRequestObject,
                                        ReadinessRequestObject, GetMetricsRequestObject, GetOpenAPISpecRequestObject>;

class Handlers final : public Common, public AuthMiddleWares {
 public:
  // A limit of zero or less means the default: 10000 events, 100 seconds.
  Handlers(std::shared_ptr<Service> events, std::shared_ptr<recovery::Service> recoveries, HandlerOptions o,
           http::Handler metrics)
      : Common(std::move(metrics), o.show_swagger_api, rest::SpecJSON),
        events_(std::move(events)),
        recoveries_(std::move(recoveries)),
        limit_(o.recover_limit > 0 ? o.recover_limit : 10000),
        time_limit_(o.recover_time_limit > 0 ? o.recover_time_limit : 100),
        schemes_(std::move(o.auth_by_token), nullptr) {}

  void AuthTokenAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) override {
    schemes_.Run(w, r, next, {{"AuthToken"}});
  }

  openapi::Response PushEvents(openapi::RequestContext& ctx, PushEventsRequestObject req) override {
    auto c = Claims(ctx);
    if (req.Body.empty()) return std::make_unique<PushEvents400JSONResponse>(Err("at least one event should be specified"));
    if (c.DomainID == 0) return std::make_unique<PushEvents400JSONResponse>(Err(std::string(kNoDomain)));
    auto l = logger::Log().WithField("domain_id", c.DomainID).WithField("user_reroz_id", c.UserRerozID);
    l.Debug("Trying to process push events request");
    // Counted before parsing, so an overlong push is refused without the cost of reading its
    // events.
    if (auto err = events_->CheckEventCount(req.Body.size()); err) {
      l.WithError(err).Error("failed to push events");
      return std::make_unique<PushEvents413JSONResponse>(Err(kTooLarge));
    }
    auto objects = Objects(req.Body);
    if (!objects) {
      l.Error("event at invalid format supplied");
      return std::make_unique<PushEvents400JSONResponse>(Err("event at invalid format supplied"));
    }
    if (auto err = events_->ProcessDataloaderEvents(ctx.Context(), c.TeamID, c.DomainID, c.TeamRerozID,
                                                    std::move(*objects));
        err) {
      l.WithError(err).Error("failed to push events");
      // Only an invalid event's own message goes back to the caller, since it tells what to
      // correct; the other kinds get fixed texts. An error of none of these kinds falls through to
      // 500.
      if (Is(err, ErrInvalidEvent())) return std::make_unique<PushEvents400JSONResponse>(Err(err.Message()));
      if (Is(err, ErrEventsTooLarge())) return std::make_unique<PushEvents413JSONResponse>(Err(kTooLarge));
      if (Is(err, ErrUnavailable())) return PushAgainLater<PushEvents503JSONResponse>(err);
      return std::make_unique<PushEvents500JSONResponse>(Err(kInternal));
    }
    l.Debug("Push events request successfully processed");
    return std::make_unique<PushEvents200Response>();
  }

  openapi::Response PushStatus(openapi::RequestContext& ctx, PushStatusRequestObject req) override {
    auto c = Claims(ctx);
    if (IsNull(req.Body)) return std::make_unique<PushStatus400JSONResponse>(Err("no status in parameters"));
    if (c.DomainID == 0) return std::make_unique<PushStatus400JSONResponse>(Err(std::string(kNoDomain)));
    auto l = logger::Log().WithField("domain_id", c.DomainID).WithField("user_reroz_id", c.UserRerozID);
    l.Debug("Trying to process push status request");
    // A status is a single object; Objects takes a list, so the body goes in as a list of one, and
    // a success means front() below exists.
    auto objects = Objects({req.Body});
    if (!objects) {
      logger::Log().Error("status event at invalid format supplied");
      return std::make_unique<PushStatus400JSONResponse>(Err("status event at invalid format supplied"));
    }
    if (auto err = events_->ProcessStatusEvent(ctx.Context(), c.TeamID, c.DomainID, c.TeamRerozID, objects->front());
        err) {
      l.WithError(err).Error("failed to push status events");
      if (Is(err, ErrInvalidEvent())) return std::make_unique<PushStatus400JSONResponse>(Err(err.Message()));
      if (Is(err, ErrEventsTooLarge())) return std::make_unique<PushStatus413JSONResponse>(Err(kTooLarge));
      if (Is(err, ErrUnavailable())) return PushAgainLater<PushStatus503JSONResponse>(err);
      return std::make_unique<PushStatus500JSONResponse>(Err(kInternal));
    }
    l.Debug("Push status request successfully processed");
    return std::make_unique<PushStatus200Response>();
  }

  openapi::Response PushPsimEvent(openapi::RequestContext& ctx, PushPsimEventRequestObject req) override {
    auto c = Claims(ctx);
    if (req.Body.empty()) {
      return std::make_unique<PushPsimEvent400JSONResponse>(Err("at least one event should be specified"));
    }
    if (c.DomainID == 0) return std::make_unique<PushPsimEvent400JSONResponse>(Err(std::string(kNoDomain)));
    auto l = logger::Log().WithField("domain_id", c.DomainID).WithField("user_reroz_id", c.UserRerozID);
    l.Debug("Trying to process pushed PSIM events request");
    if (auto err = events_->CheckEventCount(req.Body.size()); err) {
      l.WithError(err).Error("failed to push PSIM event");
      return std::make_unique<PushPsimEvent413JSONResponse>(Err(kTooLarge));
    }
    auto objects = Objects(req.Body);
    if (!objects) {
      l.Error("PSIM event at invalid format supplied");
      return std::make_unique<PushPsimEvent400JSONResponse>(Err("PSIM event at invalid format supplied"));
    }
    // Every event is checked before any is handed on, so a bad field name in the last one keeps
    // the whole push out.
    for (const auto& e : *objects) {
      if (auto err = ValidatePsimEventFields(e); err) {
        l.WithError(err).Error("failed to validate PSIM event fields");
        return std::make_unique<PushPsimEvent400JSONResponse>(Err(err.Message()));
      }
    }
    if (auto err = events_->ProcessPsimEvents(ctx.Context(), c.TeamID, c.DomainID, c.TeamRerozID, c.UserRerozID,
                                              *objects);
        err) {
      l.WithError(err).Error("failed to push PSIM event");
      if (Is(err, ErrInvalidEvent())) return std::make_unique<PushPsimEvent400JSONResponse>(Err(err.Message()));
      if (Is(err, ErrEventsTooLarge())) return std::make_unique<PushPsimEvent413JSONResponse>(Err(kTooLarge));
      if (Is(err, ErrUnavailable())) return PushAgainLater<PushPsimEvent503JSONResponse>(err);
      return std::make_unique<PushPsimEvent500JSONResponse>(Err(kInternal));
    }
    l.Debug("PSIM event request successfully pushed");
    return std::make_unique<PushPsimEvent200Response>();
  }

  openapi::Response CreateRecovery(openapi::RequestContext& ctx, CreateRecoveryRequestObject req) override {
    auto c = Claims(ctx);
    const auto& p = req.Body;
    const std::string owner = RecoveryOwner(c);
    auto l = logger::Log().WithField("team_id", owner);
    l.Debug("trying to create recovery");
    // A missing start is read as empty text, which does not parse, so it gets the same 400 as a
    // malformed one.
    auto from = ParseCompactTime(p.From.value_or(""));
    if (!from) {
      l.WithError(from.error()).Error("failed to create recovery");
      return std::make_unique<CreateRecovery400JSONResponse>(Err("failed to parse recovery period start"));
    }
    auto to = ParseCompactTime(p.To.value_or(""));
    if (!to) {
      l.WithError(to.error()).Error("failed to create recovery");
      return std::make_unique<CreateRecovery400JSONResponse>(Err("failed to parse recovery period end"));
    }
    if (*to < *from) {
      l.Error("failed to create recovery");
      return std::make_unique<CreateRecovery400JSONResponse>(Err("invalid period"));
    }
    // A missing count becomes 0, which the recovery service refuses as invalid data; so is a
    // missing server id, passed below as empty text.
    int64_t count = p.Count.value_or(0);
    if (count > limit_) {
      // A count above the limit is refused for a short period and cut for a longer one. With the
      // defaults, 15000 events over 60 seconds give 400, while over 100 seconds or more the
      // recovery is created with 10000, so the caller has to read the count in the answer.
      if (*to < *from + std::chrono::seconds(time_limit_)) {
        return std::make_unique<CreateRecovery400JSONResponse>(Err("invalid count for specified time period"));
      }
      count = limit_;
    }
    std::optional<std::string> type;
    if (p.EventType && !p.EventType->empty()) type = *p.EventType;
    auto created = recoveries_->CreateRecovery(ctx.Context(), *from, *to, count, p.ServerID.value_or(""), owner, type);
    if (!created) {
      l.WithError(created.error()).Error("failed to create recovery");
      if (Is(created.error(), recovery::ErrInvalidData())) {
        return std::make_unique<CreateRecovery400JSONResponse>(Err(created.error().Message()));
      }
      return std::make_unique<CreateRecovery500JSONResponse>(Err(kInternal));
    }
    l.Debug("recovery successfully created");
    return std::make_unique<CreateRecovery200JSONResponse>(Convert(*created));
  }

  openapi::Response GetUncompletedRecoveries(openapi::RequestContext& ctx,
                                             GetUncompletedRecoveriesRequestObject req) override {
    auto c = Claims(ctx);
    std::optional<std::string> type;
    // An empty parameter means no filter: passed on as empty text, it would match only rows whose
    // type is empty.
    if (req.Params.EventType && !req.Params.EventType->empty()) type = *req.Params.EventType;
    const std::string owner = RecoveryOwner(c);
    auto l = logger::Log().WithField("team_id", owner).WithField("server_id", req.Params.ServerId);
    l.Debug("trying to get uncompleted recoveries");
    auto list = recoveries_->GetUncompletedRecoveries(ctx.Context(), req.Params.ServerId, owner, type);
    if (!list) {
      l.WithError(list.error()).Error("failed to get uncompleted recoveries");
      return std::make_unique<GetUncompletedRecoveries500JSONResponse>(Err(kInternal));
    }
    RecoveryList out;
    for (const auto& r : *list) out.push_back(Convert(r));
    l.Debug("successfully got uncompleted recoveries");
    return std::make_unique<GetUncompletedRecoveries200JSONResponse>(std::move(out));
  }

  openapi::Response UpdateRecoveryEventsOffset(openapi::RequestContext& ctx,
                                               UpdateRecoveryEventsOffsetRequestObject req) override {
    auto c = Claims(ctx);
    const std::string owner = RecoveryOwner(c);
    auto l = logger::Log().WithField("id", req.Id).WithField("team_id", owner).WithField("offset", req.Offset);
    l.Debug("trying to update recovery");
    // An unknown id, a deleted recovery and one kept under another owner all come back as
    // ErrNotFound, so the 404 does not tell them apart.
    if (auto err = recoveries_->UpdateRecovery(ctx.Context(), req.Id, owner, req.Offset); err) {
      l.WithError(err).Error("failed to update recovery");
      if (Is(err, recovery::ErrInvalidData())) {
        return std::make_unique<UpdateRecoveryEventsOffset400JSONResponse>(Err(err.Message()));
      }
      if (Is(err, recovery::ErrNotFound())) {
        return std::make_unique<UpdateRecoveryEventsOffset404JSONResponse>(Err(err.Message()));
      }
      return std::make_unique<UpdateRecoveryEventsOffset500JSONResponse>(Err(kInternal));
    }
    l.Debug("recovery successfully updated");
    return std::make_unique<UpdateRecoveryEventsOffset204Response>();
  }

 private:
  static auth::ZarnexDataClaims Claims(const openapi::RequestContext& ctx) {
    // A request that carries no claims gets default ones instead of an error, so the handlers need
    // no separate case for it.
    auto c = data::rest::ClaimsFromRequest(ctx.request);
    return c ? *c : auth::ZarnexDataClaims{};
  }

  std::shared_ptr<Service> events_;
  std::shared_ptr<recovery::Service> recoveries_;
  int64_t limit_;
  // In seconds: the shortest period for which a count above limit_ is cut rather than refused.
  int64_t time_limit_;
  data::rest::TokenSchemes schemes_;
};

}  // namespace

// Reads YYYYMMDDThhmmss with an optional fraction after a point or comma, as UTC:
// "20240131T094500.25" is 31 January 2024, 09:45:00.25. No zone mark is accepted, not even Z.
Result<zc::Time> ParseCompactTime(std::string_view s) {
  // Takes exactly n digits from position at; the length test comes first, so a short text fails
  // instead of being read past its end.
  auto num = [&](size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
      if (s[at + i] < '0' || s[at + i] > '9') return false;
      out = out * 10 + (s[at + i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  auto bad = [&] { return Fail(NewError(fmt::format("cannot parse \"{}\" as compact time", s))); };
  // The chain stops at the first failure, so all six numbers are set once it is passed, and the
  // size test has to stand before s[8].
  if (!num(0, 4, y) || !num(4, 2, mo) || !num(6, 2, d) || s.size() < 9 || s[8] != 'T' || !num(9, 2, h) ||
      !num(11, 2, mi) || !num(13, 2, se)) {
    return bad();
  }
  int nanos = 0;
  if (s.size() > 15) {
    if ((s[15] != '.' && s[15] != ',') || s.size() == 16) return bad();
    int scale = 100000000;
    for (size_t i = 16; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return bad();
      // Each digit is worth a tenth of the one before: ".25" adds 200000000 and 50000000. After
      // nine digits scale reaches 0, so further ones are still checked but add nothing.
      nanos += (s[i] - '0') * scale;
      scale /= 10;
    }
  }
  // Checked by hand because a minute such as 75 could roll into the next hour of the same day,
  // which the day comparison below would not notice. A second of 60 is refused too.
  if (h > 23 || mi > 59 || se > 59) return bad();
  auto t = zc::Time::Date(y, mo, d, h, mi, se, nanos);
  if (!t) return bad();
  if (t->UTC().day != d) return bad();  // a date that does not exist (Feb 30) rolls over
  return *t;
}

// Writes what ParseCompactTime reads, in UTC and to the millisecond; anything finer is cut off,
// not rounded.
std::string FormatCompactTime(zc::Time t) {
  auto c = t.UTC();
  std::string out = fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (int ms = c.nanosecond / 1000000; ms != 0) {
    // Padded to three digits so that the place is kept: 250 ms becomes "250" and then ".25", 7 ms
    // gives ".007". As ms is not 0, the trimming stops before the text is empty.
    std::string frac = fmt::format("{:03}", ms);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out;
}

std::shared_ptr<http::Router> NewHandler(std::shared_ptr<Service> events, std::shared_ptr<recovery::Service> recoveries,
                                         HandlerOptions opts, std::shared_ptr<middleware::RequestMetricsRegistry> registry,
                                         http::Handler metrics_handler) {
  // Read before opts is moved into the handlers below.
  const bool show = opts.show_swagger_api;
  auto handlers =
      std::make_shared<Handlers>(std::move(events), std::move(recoveries), std::move(opts), std::move(metrics_handler));
  auto router = data::rest::NewServiceRouter(std::move(registry), handlers, kBasePath);
  data::rest::AddDocumentRoutes(*router, kBasePath, SpecJSON, "ZarnexData Supplier", show);
  openapi::RegisterOptions ro;
  ro.base_url = std::string(kBasePath);
  ro.blocking = true;
  ro.wrap_route = data::rest::RefusingBadTexts(data::rest::BadTextAnswer, nullptr);
  // The same object is passed in both its roles, as the operations and as the auth middleware.
  RegisterHandlersWithOptions(router->Group(""), *handlers, *handlers, ro);
  return router;
}

}  // namespace zc::data::supplier::rest
