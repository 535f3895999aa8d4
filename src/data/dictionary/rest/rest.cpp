/*
 * Serves the dictionary's HTTP operations by calling the matching service and copying its result
 * into the generated response types. NewHandler builds one handler object and mounts it with its
 * routes; that object also runs the token schemes. A typical operation reads the caller's claims,
 * builds a logger, asks its service and maps either the rows or the error to a status code. Reads
 * use claims for logging, or to select statuses by domain, while adding and deleting a status also
 * check the token's kind and the caller's domains before the store is changed. The services are
 * shared between requests, and the handlers keep no state per request.
 */
#include "data/dictionary/rest/rest.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "common/openapi/bind.h"
#include "common/utf8.h"
#include "data/dictionary/rest/api.h"
#include "data/engine/period.h"
#include "data/logger/logger.h"

namespace zc::data::dictionary::rest {
namespace {

using data::rest::Responder;

// The fixed body text of the 500 answers built here. The actual cause goes to the log, so internal
// error text does not reach the caller.
const std::string kInternal = "internal server error";

// Works byte by byte on its own copy. The lambda takes unsigned char because std::tolower is
// undefined for negative values, which bytes above 127 become where char is signed.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}
// The request's language: lower case, English when absent.
std::string LangOf(const std::optional<std::string>& lang) {
  // "EN" becomes "en", and an empty string counts as absent. That matters for event tables, where
  // the service reads an empty language as a request for names without descriptions.
  return lang && !lang->empty() ? Lower(*lang) : std::string(kDefaultLang);
}

// Logs the language as the caller sent it, before lowering, and leaves the field out when none was
// sent. The default is logged beside it, so a log line shows which fallback applied.
log::Logger WithLang(log::Logger l, const std::optional<std::string>& lang) {
  if (lang) l = l.WithField("lang", *lang);
  return l.WithField("default_lang", std::string(kDefaultLang));
}

// A field without a descriptor still appears in the answer, with its name and a default-built
// descriptor. This differs from the in-process client, which drops such fields.
EventField MapField(const schema::EventField& f) {
  EventField out;
  out.Name = f.Name;
  if (f.Descriptor) {
    const auto& d = *f.Descriptor;
    // Empty texts and lists are not assigned, so the answer's member keeps its default instead of
    // holding an empty value. Type and Tables are copied whatever they hold.
    if (!d.Key.empty()) out.Descriptor.Key = d.Key;
    if (!d.Value.empty()) out.Descriptor.Value = d.Value;
    out.Descriptor.Type = d.Type;
    if (!d.Children.empty()) out.Descriptor.Childs = d.Children;
    if (!d.Fields.empty()) out.Descriptor.Fields = d.Fields;
    if (!d.ResultType.empty()) out.Descriptor.ResultType = d.ResultType;
    out.Descriptor.Tables = d.Tables;
    if (!d.ExternalSource.empty()) out.Descriptor.ExternalSource = d.ExternalSource;
  }
  return out;
}

using Common = data::rest::CommonRoutes<StrictServerInterface, GetVersionInfoRequestObject, HealthcheckRequestObject,
                                        ReadinessRequestObject, GetMetricsRequestObject, GetOpenAPISpecRequestObject>;

// One object is both the operations' implementation and the security middleware, while Common
// brings the routes shared with other services.
class Handlers final : public Common, public AuthMiddleWares {
 public:
  // The order matters: bases are built before members, so show_swagger_api is read before the two
  // authenticators are moved out of o. As o is a copy, the caller's options stay whole.
  Handlers(Services s, HandlerOptions o, http::Handler metrics)
      : Common(std::move(metrics), o.show_swagger_api, rest::SpecJSON),
        s_(std::move(s)),
        schemes_(std::move(o.auth_by_token), std::move(o.auth_by_share_token)) {}

  // ---- security ----
  // The routes under /secured/: admitted before this by the wrapper of every route of the
  // surface (SecuredRoutesAdmission).
  void ServiceAdmissionAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) override {
    next(w, r);
  }
  void AuthTokenAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) override {
    // Asks for one alternative that consists of one scheme. Run decides whether next is reached,
    // so nothing may be written to w here.
    schemes_.Run(w, r, next, {{"AuthToken"}});
  }
  void ShareTokenAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) override {
    schemes_.Run(w, r, next, {{"ShareToken"}});
  }
  void AnyOfAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next,
                           const std::vector<std::vector<std::string_view>>& alternatives) override {
    schemes_.Run(w, r, next, alternatives);
  }

  // Operations without a handler (the PSIM ones) answer 501 naming their group.
  openapi::Response NotImplemented(openapi::RequestContext& ctx, std::string_view operation) override {
    // An operation "GetX" is reported as "p_s_i_m.GetX". The text is built into an owned string
    // and captured by value, because the response is written after this call returns, when the
    // operation view may no longer be valid.
    std::string name = "p_s_i_m." + std::string(operation);
    return std::make_unique<openapi::FuncResponse>(
        [name](http::ResponseWriter& w) { return openapi::swagger::WriteNotImplemented(w, name); });
  }

  // ---- event fields and columns ----
  openapi::Response GetEventsFields(openapi::RequestContext& ctx, GetEventsFieldsRequestObject req) override {
    // Claims serve only the log here. A request without them is still answered, with an empty
    // team_id in the log line.
    auto claims = data::rest::ClaimsFromRequest(ctx.request);
    auto l = WithLang(logger::Log().WithField("where", "getEventsFields")
                          .WithField("team_id", claims ? claims->TeamID : std::string()),
                      req.Params.Lang);
    l.Debug("trying to get events fields");
    return Fields(ctx, l);
  }
  openapi::Response GetEventsFieldsSecured(openapi::RequestContext& ctx, GetEventsFieldsSecuredRequestObject) override {
    auto l = logger::Log();
    l.Debug("trying to get events fields");
    return Fields(ctx, l);
  }
  openapi::Response GetColumns(openapi::RequestContext& ctx, GetColumnsRequestObject) override {
    auto l = logger::Log();
    l.Debug("trying to get schema columns");
    auto cols = s_.schema->GetColumns(ctx.Context());
    if (!cols) {
      l.WithError(cols.error()).Error("failed to get schema columns");
      return std::make_unique<GetColumns500JSONResponse>(rest::Error{kInternal});
    }
    l.Debug("successfully got schema columns");
    Columns out;
    // The braces fill Column by position: name, table, type. All come from the schema's column, so
    // a change in the order of the generated members must be followed here.
    for (const auto& c : *cols) out.push_back(Column{c.Name, c.TableName, c.Type});
    return std::make_unique<GetColumns200JSONResponse>(std::move(out));
  }

  // ---- event tables ----
  openapi::Response GetEventsTables(openapi::RequestContext& ctx, GetEventsTablesRequestObject req) override {
    auto claims = data::rest::ClaimsFromRequest(ctx.request);
    auto l = WithLang(logger::Log().WithField("where", "getEventsTables")
                          .WithField("team_id", claims ? claims->TeamID : std::string()),
                      req.Params.Lang);
    l.Debug("trying to get tables");
    auto tables = s_.tables->GetTablesForLang(ctx.Context(), LangOf(req.Params.Lang));
    if (!tables) {
      l.WithError(tables.error()).Error("failed to get tables");
      return std::make_unique<GetEventsTables500JSONResponse>(rest::Error{kInternal});
    }
    l.Debug("successfully got tables");
    EventsTables out;
    // Description goes before name, following the member order of the generated type. Reversing
    // two texts would probably still compile and silently mix them up in the answer.
    for (const auto& t : *tables) out.push_back(EventTable{t.Description, t.Name});
    return std::make_unique<GetEventsTables200JSONResponse>(std::move(out));
  }
  openapi::Response GetEventsTablesSecured(openapi::RequestContext& ctx, GetEventsTablesSecuredRequestObject) override {
    auto l = logger::Log();
    l.Debug("trying to get tables");
    // No language is passed because only names are sent back, so the descriptions need not be
    // fetched.
    auto tables = s_.tables->GetTablesForLang(ctx.Context(), "");
    if (!tables) {
      l.WithError(tables.error()).Error("failed to get tables");
      return std::make_unique<GetEventsTablesSecured500JSONResponse>(rest::Error{kInternal});
    }
    l.Debug("successfully got tables");
    std::vector<std::string> out;
    for (const auto& t : *tables) out.push_back(t.Name);
    return std::make_unique<GetEventsTablesSecured200JSONResponse>(std::move(out));
  }

  // ---- time periods ----
  openapi::Response GetTimePeriods(openapi::RequestContext& ctx, GetTimePeriodsRequestObject req) override {
    auto claims = data::rest::ClaimsFromRequest(ctx.request);
    auto l = WithLang(logger::Log().WithField("where", "getTimePeriods")
                          .WithField("team_id", claims ? claims->TeamID : std::string()),
                      req.Params.Lang);
    l.Debug("trying to get time periods");
    auto periods = s_.periods->GetTimePeriods(ctx.Context(), LangOf(req.Params.Lang));
    if (!periods) {
      l.WithError(periods.error()).Error("failed to get time periods");
      return std::make_unique<GetTimePeriods500JSONResponse>(rest::Error{kInternal});
    }
    l.Debug("successfully got time periods");
    TimePeriods out;
    for (const auto& p : *periods) {
      rest::TimePeriod t;
      t.Type = p.Type;
      t.Tag.Type = p.Tag;
      t.Main = p.Main;
      t.Compare = p.Compare;
      // A period without computed bounds has empty From and To. Leaving them unset lets a reader
      // tell "no bounds" from a bound with a value.
      if (!p.From.empty()) t.From = p.From;
      if (!p.To.empty()) t.To = p.To;
      out.push_back(std::move(t));
    }
    return std::make_unique<GetTimePeriods200JSONResponse>(std::move(out));
  }
  openapi::Response CompareTimePeriod(openapi::RequestContext& ctx, CompareTimePeriodRequestObject req) override {
    auto claims = data::rest::ClaimsFromRequest(ctx.request);
    auto l = logger::Log()
                 .WithField("where", "compareTimePeriod")
                 .WithField("team_id", claims ? claims->TeamID : std::string())
                 .WithField("time_period", req.Timeperiod);
    l.Debug("trying to compare time period");
    auto periods = s_.periods->CompareTimePeriod(ctx.Context(), req.Timeperiod);
    if (!periods) {
      l.WithError(periods.error()).Error("failed to compare time period");
      // A period the dictionary does not know, or one without bounds of its own, is the caller's
      // to mend: answered with the reason.
      if (Is(periods.error(), engine::ErrInvalidPeriodType()) || Is(periods.error(), engine::ErrInvalidPeriodValue())) {
        // Here the caller gets the error's own message, since it says what to change in the
        // request. Other failures fall through to the fixed 500 text.
        return data::rest::ErrorResponse(400, periods.error().Message());
      }
      return std::make_unique<CompareTimePeriod500JSONResponse>(rest::Error{kInternal});
    }
    l.Debug("successfully compared time period");
    TimePeriodsComparison out;
    for (const auto& p : *periods) out.push_back(TimePeriodComparison{p.From, p.To, p.Type});
    return std::make_unique<CompareTimePeriod200JSONResponse>(std::move(out));
  }

  // ---- event statuses ----
  openapi::Response GetEventStatuses(openapi::RequestContext& ctx, GetEventStatusesRequestObject req) override {
    auto claims = data::rest::ClaimsFromRequest(ctx.request);
    // The caller's domains go to the service as the selection. Without claims the list is empty
    // and the request still goes on, so the result for an empty list is the repository's to
    // decide.
    const auto domains = claims ? claims->Domains : std::vector<int64_t>{};
    auto l = WithLang(logger::Log().WithField("where", "getEventsStatuses"), req.Params.Lang);
    l.Debug("Trying to get statuses");
    auto statuses = s_.statuses->GetStatusesForLang(ctx.Context(), LangOf(req.Params.Lang), kDefaultLang, domains);
    if (!statuses) {
      l.WithError(statuses.error()).Error("failed to get statuses");
      return std::make_unique<GetEventStatuses500JSONResponse>(rest::Error{kInternal});
    }
    l.Debug("Successfully got statuses");
    EventsStatuses out;
    for (const auto& s : *statuses) {
      EventStatus e;
      e.Name = s.Name;
      // Zero is the default of Status::Id and stands for "no id", so it is left out, as is an
      // empty color.
      if (s.Id != 0) e.Id = s.Id;
      if (!s.Color.empty()) e.Color = s.Color;
      out.push_back(std::move(e));
    }
    return std::make_unique<GetEventStatuses200JSONResponse>(std::move(out));
  }
  openapi::Response AddEventStatus(openapi::RequestContext& ctx, AddEventStatusRequestObject req) override {
    auto l = logger::Log().WithField("where", "addEventStatus");
    l.Debug("Trying to add new status");
    auto claims = data::rest::ClaimsFromRequest(ctx.request);
    // This check comes first because it also proves that claims are present; the later *claims
    // relies on it.
    if (!IsAccessToken(claims)) {
      l.Error("status change refused: not an access token");
      return std::make_unique<AddEventStatus403JSONResponse>(rest::Error{"forbidden"});
    }
    status::Status s;
    // The values are copied out and the body is left intact, because the 200 answer at the end
    // sends that body back. Missing members become empty texts or an empty list.
    s.Name = req.Body.Status.value_or("");
    s.Lang = req.Body.Lang.value_or("");
    s.Translation = req.Body.Translation.value_or("");
    s.Color = req.Body.Color.value_or("");
    s.Domains = req.Body.Domains.value_or(std::vector<int64_t>{});
    // One foreign domain refuses the whole request: a caller with domains 1 and 2 who names 2 and
    // 3 gets 403, and no link is made for 2 either. An empty list passes, hence the next check.
    if (!AllOwn(*claims, s.Domains)) {
      l.Error("status change refused: a domain is not the caller's");
      return std::make_unique<AddEventStatus403JSONResponse>(rest::Error{"forbidden"});
    }
    // A status is added for domains: without one there is nothing to link it to, and the store
    // would keep a status row of no domain after refusing it.
    if (s.Domains.empty()) {
      l.Error("status change refused: no domains");
      return std::make_unique<AddEventStatus400JSONResponse>(rest::Error{"domains must name at least one domain"});
    }
    // Longer than the row's columns hold is the caller's mistake, refused before anything of it is
    // stored.
    for (const auto& [name, text, most] : {std::tuple{"lang", &s.Lang, status::kMaxLangCharacters},
                                           std::tuple{"color", &s.Color, status::kMaxColorCharacters}}) {
      // Counts characters, not bytes, as varchar does. Two Cyrillic letters take four bytes in
      // UTF-8 but fit the two characters of lang, while "eng" is refused with "lang is longer than
      // 2 characters".
      if (utf8::Characters(*text) > most) {
        l.WithField(name, *text).Error("status change refused: a text is too long");
        return std::make_unique<AddEventStatus400JSONResponse>(
            rest::Error{fmt::format("{} is longer than {} characters", name, most)});
      }
    }
    auto added = s_.statuses->AddNewStatus(ctx.Context(), s);
    if (!added) {
      l.WithError(added.error()).Error("failed to add status");
      // A status already linked to all the named domains is the caller's mistake and gets a 400
      // with its reason; other store errors stay a 500.
      if (Is(added.error(), status::ErrStatusAlreadyExists())) {
        return std::make_unique<AddEventStatus400JSONResponse>(rest::Error{added.error().Message()});
      }
      return std::make_unique<AddEventStatus500JSONResponse>(rest::Error{kInternal});
    }
    l.Debug("Successfully added status");
    // Echoes the request body, not the stored row, so an id given by the store is not part of the
    // answer. The body is moved, so it must not be read after this.
    return std::make_unique<AddEventStatus200JSONResponse>(std::move(req.Body));
  }
  openapi::Response DeleteEventStatus(openapi::RequestContext& ctx, DeleteEventStatusRequestObject req) override {
    auto l = logger::Log().WithField("where", "deleteEventStatus").WithField("statusID", req.Id);
    l.Debug("Trying to delete status");
    // Ids up to and including 8 are refused, zero and negative ones too; 9 is the first that can
    // go further. The test needs neither claims nor the database, so it runs before both.
    if (req.Id <= status::kLastDefaultStatusID) {
      l.Error("Failed to delete status because it is the default status");
      return std::make_unique<DeleteEventStatus400JSONResponse>(rest::Error{"cannot delete default statuses"});
    }
    auto claims = data::rest::ClaimsFromRequest(ctx.request);
    if (!IsAccessToken(claims)) {
      l.Error("status change refused: not an access token");
      return std::make_unique<DeleteEventStatus403JSONResponse>(rest::Error{"forbidden"});
    }
    // The request names only an id, so the domains must be read from the store before the right to
    // delete can be judged. For a status linked to 3 and 5, a caller with only 3 gets 403 and
    // nothing is deleted.
    auto linked = s_.statuses->GetStatusDomains(ctx.Context(), req.Id);
    if (!linked) {
      l.WithError(linked.error()).Error("failed to delete status");
      return std::make_unique<DeleteEventStatus500JSONResponse>(rest::Error{kInternal});
    }
    if (!AllOwn(*claims, *linked)) {
      l.Error("status change refused: a domain is not the caller's");
      return std::make_unique<DeleteEventStatus403JSONResponse>(rest::Error{"forbidden"});
    }
    // An Error that tests true means failure, the reverse of the Result values above, where false
    // does.
    if (auto err = s_.statuses->DeleteStatus(ctx.Context(), req.Id); err) {
      l.WithError(err).Error("failed to delete status");
      return std::make_unique<DeleteEventStatus500JSONResponse>(rest::Error{kInternal});
    }
    l.Debug("Successfully deleted status");
    return std::make_unique<DeleteEventStatus204Response>();
  }

  // ---- audit templates ----
  openapi::Response GetAuditTemplatesSecured(openapi::RequestContext& ctx, GetAuditTemplatesSecuredRequestObject req) override {
    auto l = WithLang(logger::Log().WithField("where", "getAuditTemplatesSecured"), req.Params.Lang);
    l.Debug("Trying to get audit description template");
    auto templates = s_.audit->GetAuditTemplateForLang(ctx.Context(), LangOf(req.Params.Lang));
    if (!templates) {
      l.WithError(templates.error()).Error("failed to get audit description template");
      return std::make_unique<GetAuditTemplatesSecured500JSONResponse>(rest::Error{kInternal});
    }
    l.Debug("Successfully got audit templates");
    // The map is moved out of the local result, which is not used again; the keys are event types
    // and the values template texts.
    return std::make_unique<GetAuditTemplatesSecured200JSONResponse>(std::move(*templates));
  }

 private:
  // Shared by the user and the secured route, so both answer with the response types generated for
  // GetEventsFields. The logger comes from the caller and keeps the fields that caller added.
  openapi::Response Fields(openapi::RequestContext& ctx, const log::Logger& l) {
    auto fields = s_.fields->GetEventsFields(ctx.Context());
    if (!fields) {
      l.WithError(fields.error()).Error("failed to get events fields");
      return std::make_unique<GetEventsFields500JSONResponse>(rest::Error{kInternal});
    }
    l.Debug("successfully got events fields");
    EventsFields out;
    for (const auto& f : *fields) out.push_back(MapField(f));
    return std::make_unique<GetEventsFields200JSONResponse>(std::move(out));
  }
  // Absent claims give false, so a true result also means the optional may be dereferenced. Case
  // is ignored: "AccessToken" and "accesstoken" both pass.
  static bool IsAccessToken(const std::optional<auth::ZarnexDataClaims>& c) {
    return c && Lower(c->TokenType) == "accesstoken";
  }
  // True when every listed domain is among the claims' domains; order and duplicates make no
  // difference. With claims 1 and 2, the list 2, 2 passes and 2, 3 fails.
  static bool AllOwn(const auth::ZarnexDataClaims& c, const std::vector<int64_t>& domains) {
    return std::all_of(domains.begin(), domains.end(), [&](int64_t d) {
      return std::find(c.Domains.begin(), c.Domains.end(), d) != c.Domains.end();
    });
  }

  // The handlers call through these pointers without testing them, so all six services must be set
  // before a request arrives.
  Services s_;
  data::rest::TokenSchemes schemes_;
};

}  // namespace

// The options are used twice, so they are copied into the handlers and then passed whole to
// MountSurface. Services, registry and metrics handler have one user each and are moved.
std::shared_ptr<http::Router> NewHandler(Services services, HandlerOptions opts,
                                         std::shared_ptr<middleware::RequestMetricsRegistry> registry,
                                         http::Handler metrics_handler) {
  auto handlers = std::make_shared<Handlers>(std::move(services), opts, std::move(metrics_handler));
  return data::rest::MountSurface(handlers, std::move(registry), kBasePath, SpecJSON, "ZarnexData Dictionary", opts,
                                  [](auto group, auto& si, auto& auth, const auto& ro) {
                                    // The generated registration function is wrapped in a generic
                                    // lambda so that MountSurface can call it without knowing this
                                    // surface's types.
                                    RegisterHandlersWithOptions(group, si, auth, ro);
                                  });
}

}  // namespace zc::data::dictionary::rest
