// Domain operations of API version 3: a site's tunnel agent asks where to connect and a VMS
// connects with a user's add code, renames or deletes its own domain; users list, read, change,
// place and delete their domains, manage custom fields, subscriptions, managed and corvial
// domains, and see regions, clusters, video storage and tunnel connections. The domain
// application service checks every right; a handler builds the request's context and audit
// record, calls one operation and converts its answer.
#include <charconv>

#include <fmt/format.h>

#include "cloud/appservices/domains/core.h"
#include "cloud/appservices/domains/service.h"
#include "cloud/handler/v3/domain_records.h"
#include "cloud/handler/v3/handlers.h"
#include "cloud/errors/apperror.h"
#include "cloud/errors/entity.h"
#include "cloud/util/errorsutil/errorsutil.h"
#include "cloud/util/paging.h"
#include "cloud/util/text.h"
#include "common/loosejson/value.h"

namespace zc::v3 {

namespace {

// The characters a domain's name may have (its column and its tree node's).
constexpr size_t kMaxDomainNameCharacters = 100;

}  // namespace

namespace domains = appservices::domains;

namespace {

// What the agent is told when it asked too often: wait and ask again.
constexpr std::string_view kRateLimitReason = "rate.limit.exceeded";

// The domain type a list asks for by its short name: unknown names match no domain.
std::string DomainTypeOf(std::string_view item) {
  // The comparison is exact and respects case, so "Managed" counts as an unknown name.
  if (item == "on-site") return std::string(model::DomainTypeVMSOnSite);
  if (item == "managed") return std::string(model::DomainTypeManaged);
  // An empty item is read as a request for tunnel devices, so it selects the same type as "tunnel"
  // and is not ignored.
  if (item == "tunnel" || item.empty()) return std::string(model::DomainTypeTunnelDevice);
  if (item == "corvial") return std::string(model::DomainTypeCorvial);
  // An unknown name still yields an entry in the caller's list. If it were dropped, a request
  // naming only unknown types would look like one with no type filter at all.
  return "";
}

// Fields are addressed here by id and the parameter's Name stays unset, while DeleteManagedDomain
// and SwitchManagedDomain address theirs by name. Order and duplicates are kept as sent, so any
// rule about repeated ids has to be applied by the service.
std::vector<model::DomainManagedFieldParam> FieldParams(const std::vector<bp::DomainManagedUpdateField>& fields) {
  std::vector<model::DomainManagedFieldParam> out;
  out.reserve(fields.size());
  for (const auto& f : fields) out.push_back(model::DomainManagedFieldParam{.ID = f.Id, .Value = f.Value});
  return out;
}

// Gives the checks made in this layer one common key, with the description telling the caller what
// was wrong. The result is a plain Error, so it can go straight to handleError.
Error BadRequest(std::string description) {
  return apperror::NewValidationError("error.bad.request", std::move(description)).Err();
}

}  // namespace

zc::openapi::Response backendV3Handlers::GetZRPConnectAddr(zc::openapi::RequestContext& ctx,
                                                           bp::GetZRPConnectAddrRequestObject request) {
  // The handlers below open in the same order: the service is taken and tested, then the context
  // is made, then the call is logged. An operation whose service is not set up therefore answers
  // before any context exists.
  auto app = services_.domain_app;
  if (!app) return NotImplemented(ctx, "GetZRPConnectAddr");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-GetZRPConnectAddr");
  // The caller's address is taken from the request's metadata and handed to the service with the
  // domain, so it is not something the body can state.
  const RequestMeta meta = getMetaFromRequest(ctx.request);
  auto domain = getDomainFromRequestCtx(ctx);
  // Validation has to come before the body is converted for the service, since the conversion
  // below is dereferenced without a test of its own.
  if (auto err = validate(request.Body)) return handleError(dbctx->GetContext(), err);
  // The domain id is that of the authenticated domain, so an agent can ask only for its own
  // connection.
  domains::GetZRPConnectAddrParams params{.DomainID = domain->ID, .IP = meta.IP,
                                          .Body = *convertGetZrpParamsBody(&request.Body)};
  auto info = app->ResolveZrpConnectInfo(*dbctx, params);
  if (!info) {
    // The limiter's refusal is tried first, because it must reach the agent as a normal answer
    // with a pause. An empty optional means that the error was of another kind and takes the
    // common route. The answer owns its response object, so it is moved out.
    if (auto answer = handleGetZrpConnError(*dbctx, info.error())) return std::move(*answer);
    return handleError(dbctx->GetContext(), info.error());
  }
  // The telemetry key and switch come from the server's own settings and are the same for all
  // domains; the other values come from the service's decision for this domain.
  const auto& a = cfg_.App();
  bp::ZrpConnectAddr out;
  out.ZrpTunnelProtocol = info->ZrpTunnelProtocol;
  out.ConnAddr = info->ZrpConnectAddr;
  out.ConnSecured = info->ZrpConnectSecured;
  out.GetAllUnitsInterval = info->GetAllUnitsInterval;
  out.OtelApiKey = a.OTelApiKey;
  out.OtelTraceEnable = a.OTelTraceEnable;
  out.PoolSize = info->ZrpAgentPoolSize;
  out.Reason = info->Reason;
  out.RunConfigSync = info->RunConfigSync;
  out.RunDataLoader = info->RunDataLoader;
  out.RunProxy = info->RunProxy;
  out.SubscribeIPDeviceStateEvents = info->SubscribeIPDeviceStateEvents;
  out.SyncSecurityIntervalMinutes = info->SyncSecurityIntervalMinutes;
  return std::make_unique<bp::GetZRPConnectAddr200JSONResponse>(std::move(out));
}

// Returns an empty optional when the error is not its concern, which leaves the caller to answer
// it. An empty error counts as not its concern too.
std::optional<zc::openapi::Response> backendV3Handlers::handleGetZrpConnError(model::DBContext& dbctx,
                                                                              const Error& err) const {
  // Only the connect-attempt limiter's refusal is answered as a pause; any other failure is an
  // error answer.
  if (!err || !domains::IsTooManyConnectionAttempts(err)) return std::nullopt;
  // The cast is used without a test, so IsTooManyConnectionAttempts must hold only for errors that
  // carry an AppError. Anyone widening that predicate has to keep this in step.
  auto refusal = As<apperror::AppError>(err);
  // Stays empty when the refusal has no values or lacks RateTTLSec. That case is not special: the
  // parse below rejects an empty text and the pause becomes 0.
  std::string ttl;
  if (refusal->Values) {
    if (auto it = refusal->Values->find("RateTTLSec"); it != refusal->Values->end()) ttl = it->second;
  }
  // The waiting time is logged as the raw text, before it is parsed, so the log shows what the
  // limiter really supplied even when it turns out not to be a number.
  dbctx.Log()
      .WithField("errorStr", refusal->Key)
      .WithField("description", refusal->Desc)
      .WithField("repeat_after_sec", ttl)
      .Error("too.many.zrp.connect.attempts");
  int64_t seconds = 0;
  // The whole text must be a non-negative number. "30" gives 30; "30s" stops at the s, so end is
  // not the end of the text; "-5" parses but is negative; an empty text or one too large for 64
  // bits sets ec.
  auto [end, ec] = std::from_chars(ttl.data(), ttl.data() + ttl.size(), seconds);
  if (ec != std::errc() || end != ttl.data() + ttl.size() || seconds < 0) {
    dbctx.Log().WithField("error", "RateTTLSec \"" + ttl + "\" is no number of seconds").Error("parse error value");
    // The reset is needed because a rejected text may already have stored a value: "30s" leaves 30
    // behind and "-5" leaves -5. After it the agent is told a pause of 0.
    seconds = 0;
  }
  // Only the reason and the pause are filled in, and the connection fields stay at their defaults,
  // so an agent must look at Reason before using an address. A limiter time of 30 seconds becomes
  // 30000 ms. The multiplication is done only up to INT64_MAX / 1000, since beyond that it would
  // overflow a signed integer; larger values become INT64_MAX.
  bp::ZrpConnectAddr out;
  out.Reason = std::string(kRateLimitReason);
  // The limiter counts seconds; the agent waits the milliseconds it is told.
  out.RepeatAfterMs = seconds <= INT64_MAX / 1000 ? seconds * 1000 : INT64_MAX;
  // The refusal goes out with status 200, so a client that looks at the status alone cannot tell
  // it from a successful answer.
  return std::make_unique<bp::GetZRPConnectAddr200JSONResponse>(std::move(out));
}

zc::openapi::Response backendV3Handlers::ListDomainRegions(zc::openapi::RequestContext& ctx,
                                                           bp::ListDomainRegionsRequestObject) {
  auto app = services_.domain_app;
  if (!app) return NotImplemented(ctx, "ListDomainRegions");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-ListDomainRegions");
  auto user = getUserFromRequestCtx(ctx);
  auto regions = app->ListSupportDomainRegions(*dbctx, *user);
  if (!regions) return handleError(dbctx->GetContext(), regions.error());
  // Both lists are moved out of the service's result, so regions must not be read after this
  // statement.
  return std::make_unique<bp::ListDomainRegions200JSONResponse>(
      bp::DomainRegions{.ManagedDomainsRegions = std::move(regions->Managed),
                        .RemoteDomainsRegions = std::move(regions->Remote)});
}

zc::openapi::Response backendV3Handlers::ListAllVideoStoragePaths(zc::openapi::RequestContext& ctx,
                                                                  bp::ListAllVideoStoragePathsRequestObject) {
  auto app = services_.domain_app;
  if (!app) return NotImplemented(ctx, "ListAllVideoStoragePaths");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-ListAllVideoStoragePaths");
  auto user = getUserFromRequestCtx(ctx);
  auto paths = app->ListVideoStoragePaths(*dbctx, *user);
  if (!paths) return handleError(dbctx->GetContext(), paths.error());
  std::vector<bp::VideoStoragePath> out;
  out.reserve(paths->size());
  // Each path gets an entry, including one that could not be examined, so a single unavailable
  // disk does not fail the whole list.
  for (const auto& p : *paths) {
    bp::VideoStoragePath one{.Path = p.Path};
    if (p.Err) {
      // Whatever the path's error was, the client gets this one reason and FreeSize stays unset.
      // The actual error is not written to the answer.
      one.ErrorReason = "video.storage.not.exist.or.no.permission";
    } else {
      // The service's size is signed and the API's is unsigned. Without the test, -1 would turn
      // into 18446744073709551615 bytes of free space; with it, a negative size reads as 0.
      one.FreeSize = p.FreeSize > 0 ? static_cast<uint64_t>(p.FreeSize) : 0;
    }
    out.push_back(std::move(one));
  }
  return std::make_unique<bp::ListAllVideoStoragePaths200JSONResponse>(std::move(out));
}

zc::openapi::Response backendV3Handlers::VideoStorageFreeSpaceLeft(zc::openapi::RequestContext& ctx,
                                                                   bp::VideoStorageFreeSpaceLeftRequestObject request) {
  auto app = services_.domain_app;
  if (!app) return NotImplemented(ctx, "VideoStorageFreeSpaceLeft");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-VideoStorageFreeSpaceLeft");
  auto user = getUserFromRequestCtx(ctx);
  // Asks about the storage of one domain, where ListAllVideoStoragePaths lists the paths
  // themselves. A failure here is an error answer, since there are no other entries to save.
  auto left = app->GetVideoStorageFreeSpaceLeftBytes(*dbctx, *user, request.DomainId);
  if (!left) return handleError(dbctx->GetContext(), left.error());
  // A negative remainder is reported as 0, for the same reason as the size of a storage path: the
  // cast to unsigned would otherwise make it enormous.
  return std::make_unique<bp::VideoStorageFreeSpaceLeft200JSONResponse>(
      bp::VideoStorageFreeSpace{.FreeSpaceLeftBytes = *left > 0 ? static_cast<uint64_t>(*left) : 0});
}

zc::openapi::Response backendV3Handlers::DomainRemoveCoords(zc::openapi::RequestContext& ctx,
                                                            bp::DomainRemoveCoordsRequestObject request) {
  auto app = services_.domain_app;
  if (!app) return NotImplemented(ctx, "DomainRemoveCoords");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-DomainRemoveCoords");
  auto user = getUserFromRequestCtx(ctx);
  // This is the way to clear a position. UpdateDomainByUser cannot do it, because coordinates left
  // out of its body are passed on as not given.
  if (auto err = app->DeleteDomainCoords(*dbctx, *user, request.DomainId)) return handleError(dbctx->GetContext(), err);
  return std::make_unique<bp::DomainRemoveCoords200Response>();
}

zc::openapi::Response backendV3Handlers::GenerateDomainTokensByDomain(zc::openapi::RequestContext& ctx,
                                                                      bp::GenerateDomainTokensByDomainRequestObject) {
  auto app = services_.domain_app;
  if (!app) return NotImplemented(ctx, "GenerateDomainTokensByDomain");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-GenerateDomainTokensByDomain");
  // The caller is a domain and its token decides for whom the new tokens are made. The request has
  // no parameters to choose another one.
  auto domain = getDomainFromRequestCtx(ctx);
  auto tokens = app->GenerateDomainsTokenByDomainUser(*dbctx, *domain);
  if (!tokens) {
    return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed generate domain tokens by domain", tokens.error()));
  }
  // The tokens are moved into the answer and are not available afterwards, so anything that needs
  // them must run before this line.
  return std::make_unique<bp::GenerateDomainTokensByDomain200JSONResponse>(bp::DomainTokensResult{.Tokens = std::move(*tokens)});
}

zc::openapi::Response backendV3Handlers::ListUserDomains(zc::openapi::RequestContext& ctx,
                                                         bp::ListUserDomainsRequestObject request) {
  auto app = services_.domain_app;
  if (!app) return NotImplemented(ctx, "ListUserDomains");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-ListUserDomains");
  auto user = getUserFromRequestCtx(ctx);
  const auto& q = request.Params;
  // The list stays empty when no type is given at all, which is a different request from one that
  // names types this code does not know.
  std::vector<std::string> types;
  if (q.Type) {
    types.reserve(q.Type->size());
    // Repeated types are not merged: the items "tunnel" and an empty one give the same type twice.
    for (const auto& item : *q.Type) types.push_back(DomainTypeOf(item));
  }
  // A missing offset starts at 0 and a missing limit takes the common default. The window is built
  // before it is checked so that the check below sees the values that will really be used.
  util::ListPageParamsImpl page(q.PageOffset.value_or(0), q.PageLimit.value_or(util::kDefaultPageLimit));
  // The database refuses a negative window: say so instead of failing the request.
  if (page.Offset() < 0 || page.Limit() < 0) {
    return handleError(dbctx->GetContext(), BadRequest("page[offset] and page[limit] must not be negative"));
  }
  // Left empty when the parameter is absent, and then the service gets a null pointer. A parameter
  // that is present but lists nothing gives a structure with no flag set by this loop.
  std::optional<model::ExcludeDomainInfoParams> exclude;
  if (q.ExcludeDomainInfo) {
    exclude.emplace();
    // Names that match none of the four are skipped without an error, so a misspelt exclusion
    // shows only as data that is still in the answer.
    for (const auto& item : *q.ExcludeDomainInfo) {
      if (item == "managedFields") exclude->ManagedFields = true;
      if (item == "securitySyncedStatus") exclude->SecuritySyncedStatus = true;
      if (item == "userDomainPermissions") exclude->UserDomainPermissions = true;
      if (item == "zrpInfo") exclude->ZrpInfo = true;
    }
  }
  // The exclusions are lent by pointer into this function's own optional, which must outlive the
  // call. The context is passed as it is, with no transaction opened around the listing.
  auto listed = app->ListDomainsByUserPagedNotTx(*dbctx, types, *user, page, exclude ? &*exclude : nullptr);
  if (!listed) return handleError(dbctx->GetContext(), listed.error());
  // The page's count and the total come from the service and are not recomputed from the converted
  // domains, so a filter added in the loop below would make them disagree with the list.
  bp::UserDomainsPage out{.CountInPage = listed->Count, .TotalCount = listed->Total};
  out.Domains.reserve(listed->Domains.size());
  for (const auto& d : listed->Domains) out.Domains.push_back(convertPresentDomain(d.get(), cfg_));
  return std::make_unique<bp::ListUserDomains200JSONResponse>(std::move(out));
}

zc::openapi::Response backendV3Handlers::ConnectDomain(zc::openapi::RequestContext& ctx,
                                                       bp::ConnectDomainRequestObject request) {
  auto app = services_.domain_app;
  // The older layer is required too, because it provides the transaction service used below. With
  // either one absent the operation is not served.
  if (!app || !services_.older) return NotImplemented(ctx, "ConnectDomain");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-ConnectDomain");
  // The code in the body is the credential; the service checks it and sends this record.
  putAudit(*dbctx, ctx.request);
  // Declared outside the callback so that the new domain's data outlives the transaction. The
  // answer is built from it only after the transaction has reported success.
  domains::DomainAddInfoJWT added;
  Error err = services_.older->TransactionService().DoInTransactionMode(*dbctx, [&](model::DBContext& tx) -> Error {
    // A domain connected this way always gets the on-site VMS type, whatever the body says; the
    // body's SystemType is kept as the product name.
    domains::DomainInfo info{.DomainType = std::string(model::DomainTypeVMSOnSite),
                             .DomainName = request.Body.Name,
                             .CompanyName = request.Body.CompanyName,
                             .ProductName = request.Body.SystemType};
    // The call uses the transaction's context tx and not the outer dbctx. With the outer one, its
    // writes would not belong to the transaction opened here.
    auto made = app->AddDomainWithJWTByUserToken(tx, request.Body.UserCode, info);
    // The failure is returned from the callback and not answered here, so the transaction service
    // learns that the work failed and passes the error on to the outer check.
    if (!made) return errorsutil::WrapErr("failed add domain by user code", made.error());
    added = std::move(*made);
    return Error();
  });
  // Covers failures of the callback and of the transaction itself. Testing here keeps a token from
  // being handed out for a domain whose transaction reported an error.
  if (err) return handleError(dbctx->GetContext(), err);
  return std::make_unique<bp::ConnectDomain200JSONResponse>(
      bp::ConnectDomainResult{.DomainId = added.ID, .DomainToken = added.AuthToken, .PublicKey = added.PublicKey});
}

zc::openapi::Response backendV3Handlers::ListDomainsWithGroups(zc::openapi::RequestContext& ctx,
                                                               bp::ListDomainsWithGroupsRequestObject request) {
  auto app = services_.domain_app;
  if (!app) return NotImplemented(ctx, "ListDomainsWithGroups");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-ListDomainsWithGroups");
  auto user = getUserFromRequestCtx(ctx);
  // The parent group goes to the service as it came in the request, so what an absent parent means
  // is settled there.
  auto listed = app->ListDomainsWithGroupsByUserNotTx(*dbctx, *user, request.Params.ParentGroupId);
  if (!listed) return handleError(dbctx->GetContext(), listed.error());
  // One pass of the converter separates groups from domains. The two names are parts of a local
  // pair, so both can be moved into the answer.
  auto [groups, list] = convertDomainListWithGroups(*listed, cfg_);
  return std::make_unique<bp::ListDomainsWithGroups200JSONResponse>(
      bp::DomainListWithGroups{.DomainGroups = std::move(groups), .Domains = std::move(list)});
}

zc::openapi::Response backendV3Handlers::ListDomainsVMSVersion(zc::openapi::RequestContext& ctx,
                                                               bp::ListDomainsVMSVersionRequestObject request) {
  auto app = services_.domain_app;
  if (!app) return NotImplemented(ctx, "ListDomainsVMSVersion");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-ListDomainsVMSVersion");
  auto user = getUserFromRequestCtx(ctx);
  // Sorting and searching are done by the service. The loop below keeps its order and converts row
  // by row.
  auto listed = app->ListDomainsVMSVersionInfo(*dbctx, *user, request.Params.SortBy, request.Params.SearchString);
  if (!listed) return handleError(dbctx->GetContext(), listed.error());
  std::vector<bp::DomainVMSVersion> out;
  out.reserve(listed->size());
  for (const auto& d : *listed) out.push_back(convertDomainToDomainVMSVersion(&d));
  return std::make_unique<bp::ListDomainsVMSVersion200JSONResponse>(std::move(out));
}

zc::openapi::Response backendV3Handlers::ListAllDomains(zc::openapi::RequestContext& ctx,
                                                        bp::ListAllDomainsRequestObject request) {
  auto app = services_.domain_app;
  if (!app) return NotImplemented(ctx, "ListAllDomains");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-ListAllDomains");
  auto user = getUserFromRequestCtx(ctx);
  // Limit and offset are handed over as given, without the default and the check for negative
  // values that ListUserDomains applies in this layer.
  auto listed = app->ListAllDomains(*dbctx, *user, request.Params.PageLimit, request.Params.PageOffset);
  if (!listed) return handleError(dbctx->GetContext(), listed.error());
  // Count and Total are the service's figures, set before the rows are gone through.
  bp::AllDomainsPage out{.Count = listed->Count, .Total = listed->Total};
  out.Domains.reserve(listed->Domains.size());
  for (const auto& d : listed->Domains) {
    // Empty entries are skipped, so the list can be shorter than Count. The test must stay ahead
    // of the reads below, which go through the pointer.
    if (!d) continue;
    bp::ListDomainWithFields one;
    // The domain is reduced to its id, name and creation time, and the custom fields are added
    // next to it. Connection state and permissions are not part of this list.
    one.Domain = bp::ListDomain{.CreateTime = d->Domain.Created, .Id = d->Domain.ID, .Name = d->Domain.Name};
    for (const auto& f : d->DomainManagedFields) one.DomainManagedFields.push_back(convertDomainManagedField(f));
    out.Domains.push_back(std::move(one));
  }
  return std::make_unique<bp::ListAllDomains200JSONResponse>(std::move(out));
}

zc::openapi::Response backendV3Handlers::CreateDomainSubscriptions(zc::openapi::RequestContext& ctx,
                                                                   bp::CreateDomainSubscriptionsRequestObject request) {
  auto app = services_.domain_app;
  if (!app) return NotImplemented(ctx, "CreateDomainSubscriptions");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-CreateDomainSubscriptions");
  // The kind is one of the table's two: any other text is the caller's mistake, not the store's.
  if (auto err = validate(request.Body)) return handleError(dbctx->GetContext(), err);
  auto user = getUserFromRequestCtx(ctx);
  const auto& b = request.Body;
  // The subscriber is the UserId of the body and may differ from the user who makes the request.
  // Both are passed, so the service can judge whether one may subscribe the other.
  if (auto err = app->CreateDomainSubscription(*dbctx, *user, b.UserId, b.DomainId, b.Type, b.SubscribeOnDetectors,
                                               b.SubscribeOnDisconnections)) {
    return handleError(dbctx->GetContext(), err);
  }
  return std::make_unique<bp::CreateDomainSubscriptions200Response>();
}

zc::openapi::Response backendV3Handlers::DeleteDomainSubscriptions(zc::openapi::RequestContext& ctx,
                                                                   bp::DeleteDomainSubscriptionsRequestObject request) {
  auto app = services_.domain_app;
  if (!app) return NotImplemented(ctx, "DeleteDomainSubscriptions");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-DeleteDomainSubscriptions");
  auto user = getUserFromRequestCtx(ctx);
  // The kind given at creation is not part of this request: the subscriber and the domain are all
  // that identify what is removed.
  if (auto err = app->DeleteDomainSubscription(*dbctx, *user, request.Body.UserId, request.Body.DomainId)) {
    return handleError(dbctx->GetContext(), err);
  }
  return std::make_unique<bp::DeleteDomainSubscriptions200Response>();
}

zc::openapi::Response backendV3Handlers::CreateManagedDomain(zc::openapi::RequestContext& ctx,
                                                             bp::CreateManagedDomainRequestObject request) {
  auto app = services_.domain_app;
  if (!app) return NotImplemented(ctx, "CreateManagedDomain");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-CreateManagedDomain");
  auto user = getUserFromRequestCtx(ctx);
  // The audit record is attached to the context before the service is called, so that it is there
  // for the service whether the creation succeeds or fails.
  putAudit(*dbctx, ctx.request, user.get());
  const auto& b = request.Body;
  // The custom fields are converted by id with FieldParams. The initialisers must follow the
  // declaration order of the parameters, so a new member has to be inserted at its place.
  model::CreateManagedDomainParams params{.ArchivePath = b.ArchivePath,
                                          .ArchiveEncryptionNeeded = b.ArchiveEncryptionNeeded,
                                          .ClusterName = b.ClusterName,
                                          .Region = b.Region,
                                          .DomainManagedFields = FieldParams(b.DomainManagedFields)};
  auto made = app->CreateManagedDomain(*dbctx, *user, params);
  if (!made) return handleError(dbctx->GetContext(), made.error());
  return std::make_unique<bp::CreateManagedDomain201JSONResponse>(bp::ManagedDomainResult{.Id = made->ID});
}

zc::openapi::Response backendV3Handlers::DeleteManagedDomain(zc::openapi::RequestContext& ctx,
                                                             bp::DeleteManagedDomainRequestObject request) {
  auto app = services_.domain_app;
  if (!app) return NotImplemented(ctx, "DeleteManagedDomain");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-DeleteManagedDomain");
  auto user = getUserFromRequestCtx(ctx);
  putAudit(*dbctx, ctx.request, user.get());
  model::DeleteManagedDomainParams params;
  params.DomainID = request.Body.DomainId;
  // The field is given by name and value, with no id, unlike the fields sent at creation. It
  // accompanies the domain id and the service receives both.
  params.Field = model::DomainManagedFieldParam{.Name = request.Body.Field.Name, .Value = request.Body.Field.Value};
  if (auto err = app->DeleteManagedDomain(*dbctx, *user, params)) return handleError(dbctx->GetContext(), err);
  return std::make_unique<bp::DeleteManagedDomain200Response>();
}

// The switch and the single-node creation call the older layer and send their own audit record,
// whatever the outcome, before the answer.
zc::openapi::Response backendV3Handlers::SwitchManagedDomain(zc::openapi::RequestContext& ctx,
                                                             bp::SwitchManagedDomainRequestObject request) {
  // This operation and the single-node creation depend on the managed-domain service, not on
  // domain_app, so they can be unavailable while the other domain operations work.
  auto svc = services_.managed_domains;
  if (!svc) return NotImplemented(ctx, "SwitchManagedDomain");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-SwitchManagedDomain");
  auto user = getUserFromRequestCtx(ctx);
  const auto meta = getMetaFromRequest(ctx.request);
  const auto& b = request.Body;
  // The error is kept and not returned at once, because the audit record below has to be sent for
  // a failed switch as well.
  Error err = svc->SwitchManagedDomain(*dbctx, *user, b.DomainId,
                                       model::DomainManagedFieldParam{.Name = b.Field.Name, .Value = b.Field.Value}, b.Status);
  // The message is built with the error, so the record carries the outcome. An empty error marks
  // success.
  auto msg = model::NewAuditMessage("audit.managed.domain.switch", err);
  msg->WithUser(user.get()).WithDomainID(b.DomainId).WithTZ(meta.TimeZone).WithIP(meta.IP);
  // The audit service is optional. Without it the switch has still been carried out and is
  // answered in the usual way.
  if (services_.audit) services_.audit->LogUserAction(*dbctx, *msg);
  if (err) return handleError(dbctx->GetContext(), err);
  return std::make_unique<bp::SwitchManagedDomain200Response>();
}

zc::openapi::Response backendV3Handlers::CreateSingleNodeManagedDomain(
    zc::openapi::RequestContext& ctx, bp::CreateSingleNodeManagedDomainRequestObject request) {
  auto svc = services_.managed_domains;
  if (!svc) return NotImplemented(ctx, "CreateSingleNodeManagedDomain");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-CreateSingleNodeManagedDomain");
  auto user = getUserFromRequestCtx(ctx);
  const auto meta = getMetaFromRequest(ctx.request);
  // On success the result is a pair: first the domain's id, second the site's. Both are returned
  // to the client.
  auto made = svc->CreateSingleNodeManagedDomain(*dbctx, *user, FieldParams(request.Body.DomainManagedFields));
  auto msg = model::NewAuditMessage("audit.managed.domain.create", made ? Error() : made.error());
  // After a failure there is no domain to name, so the record gets id 0. Reading made->first
  // without this test would access a result that holds an error.
  msg->WithUser(user.get()).WithDomainID(made ? made->first : 0).WithTZ(meta.TimeZone).WithIP(meta.IP);
  // Sent before the outcome is examined, so even a creation refused for lack of configuration
  // leaves a record.
  if (services_.audit) services_.audit->LogUserAction(*dbctx, *msg);
  // The settings leave the platform calculator out: the operation is not served here.
  if (!made && Is(made.error(), model::ErrPlatformCalculatorNotConfigured())) {
    return NotImplemented(ctx, "CreateSingleNodeManagedDomain");
  }
  // Must come after the test for the missing calculator. In the opposite order that case would be
  // answered as a common error and not as an operation that is not served.
  if (!made) return handleError(dbctx->GetContext(), made.error());
  return std::make_unique<bp::CreateSingleNodeManagedDomain201JSONResponse>(
      bp::SingleNodeManagedDomainResult{.DomainId = made->first, .SiteId = made->second});
}

zc::openapi::Response backendV3Handlers::CreateCorvialDomain(zc::openapi::RequestContext& ctx,
                                                             bp::CreateCorvialDomainRequestObject request) {
  auto app = services_.domain_app;
  if (!app) return NotImplemented(ctx, "CreateCorvialDomain");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-CreateCorvialDomain");
  auto user = getUserFromRequestCtx(ctx);
  // The name is passed on without a length check in this layer, so its limits are for the service
  // to apply. The 201 answer carries the new id alone.
  auto made = app->CreateCorvialDomain(*dbctx, *user, request.Body.Name);
  if (!made) return handleError(dbctx->GetContext(), made.error());
  return std::make_unique<bp::CreateCorvialDomain201JSONResponse>(bp::IdResult{.Id = made->ID});
}

zc::openapi::Response backendV3Handlers::DeleteCorvialDomain(zc::openapi::RequestContext& ctx,
                                                             bp::DeleteCorvialDomainRequestObject request) {
  auto app = services_.domain_app;
  if (!app) return NotImplemented(ctx, "DeleteCorvialDomain");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-DeleteCorvialDomain");
  auto user = getUserFromRequestCtx(ctx);
  // The domain is named in the request itself and the service method is specific to the corvial
  // kind, separate from the general deletion by a user.
  if (auto err = app->DeleteCorvialDomain(*dbctx, *user, request.DomainId)) return handleError(dbctx->GetContext(), err);
  return std::make_unique<bp::DeleteCorvialDomain200Response>();
}

zc::openapi::Response backendV3Handlers::GenCorvialDomainToken(zc::openapi::RequestContext& ctx,
                                                               bp::GenCorvialDomainTokenRequestObject request) {
  auto app = services_.domain_app;
  if (!app) return NotImplemented(ctx, "GenCorvialDomainToken");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-GenCorvialDomainToken");
  auto user = getUserFromRequestCtx(ctx);
  // The result is a pair of the id and the token text. The answer is 201 because a token is
  // created by the call and not looked up.
  auto token = app->GenerateTokenCorvialDomain(*dbctx, *user, request.DomainId);
  if (!token) return handleError(dbctx->GetContext(), token.error());
  return std::make_unique<bp::GenCorvialDomainToken201JSONResponse>(
      bp::CorvialDomainToken{.Id = token->first, .Token = std::move(token->second)});
}

zc::openapi::Response backendV3Handlers::GetZrpConnections(zc::openapi::RequestContext& ctx,
                                                           bp::GetZrpConnectionsRequestObject request) {
  auto app = services_.domain_app;
  if (!app) return NotImplemented(ctx, "GetZrpConnections");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-GetZrpConnections");
  auto user = getUserFromRequestCtx(ctx);
  // The connection key is an optional filter; when it is absent an empty text is passed on, and
  // the service has to treat that as no particular key.
  auto conns = app->GetDomainConnsInfo(*dbctx, *user, request.DomainId, request.Params.ConnKey.value_or(""));
  if (!conns) return handleError(dbctx->GetContext(), conns.error());
  bp::ZrpConnections out{.Status = conns->Status};
  out.Conns.reserve(conns->Conns.size());
  for (const auto& c : conns->Conns) {
    // The API's names differ from the service's: the server name becomes RerozAuthority and the
    // connection key RerozConnKey. Renaming one side must not carry over to the other, since
    // clients read the API's names.
    out.Conns.push_back(bp::Conn{.RerozAuthority = c.ZrpServerName,
                                 .RerozConnKey = c.ConnKey,
                                 .NodeName = c.NodeName,
                                 .PublicZrpURL = c.PublicURL});
  }
  return std::make_unique<bp::GetZrpConnections200JSONResponse>(std::move(out));
}

zc::openapi::Response backendV3Handlers::GetDomain(zc::openapi::RequestContext& ctx, bp::GetDomainRequestObject request) {
  auto app = services_.domain_app;
  if (!app) return NotImplemented(ctx, "GetDomain");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-GetDomain");
  auto user = getUserFromRequestCtx(ctx);
  // Here the user's id is passed and not the whole user: the search is made by domain and user
  // together, so the link between them is part of the lookup.
  auto found = app->FindDomainWithAdditionalDataAndConnectionInfoByIDAndUserID(*dbctx, request.DomainId, user->ID);
  if (!found) return handleError(dbctx->GetContext(), found.error());
  // The converter takes a pointer, which points into the local result. The conversion finishes
  // before that result goes away.
  return std::make_unique<bp::GetDomain200JSONResponse>(convertPresentDomain(&*found, cfg_));
}

zc::openapi::Response backendV3Handlers::DeleteDomainByVms(zc::openapi::RequestContext& ctx,
                                                           bp::DeleteDomainByVmsRequestObject request) {
  auto app = services_.domain_app;
  if (!app) return NotImplemented(ctx, "DeleteDomainByVms");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-DeleteDomainByVms");
  // Two ids are in play: the domain of the caller's token and the id in the request. Both go to
  // the service, which reports ErrAnotherDomain when they do not belong together.
  auto domain = getDomainFromRequestCtx(ctx);
  auto audit = putAudit(*dbctx, ctx.request);
  // The name is that of the calling domain while the id is the one asked for. If a VMS names
  // another domain, the record therefore shows who asked and what was asked for.
  audit->Domain = domain->Name;
  audit->DomainID = request.DomainId;
  if (auto err = app->DeleteDomainByDomain(*dbctx, domain.get(), request.DomainId)) {
    // Another domain's id is the caller's mistake: refused, nothing deleted.
    if (Is(err, appservices::domains::ErrAnotherDomain())) {
      // The message becomes the description and the old error is kept as the cause. The result is
      // then wrapped again below, so handleError must recognise the forbidden kind under the added
      // text.
      err = apperror::NewForbiddenError("error.forbidden", err.Message(), err).Err();
    }
    return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed delete domain by vms", err));
  }
  return std::make_unique<bp::DeleteDomainByVms200JSONResponse>(bp::DescriptionResponse{.Description = "ok"});
}

zc::openapi::Response backendV3Handlers::DeleteDomainByUser(zc::openapi::RequestContext& ctx,
                                                            bp::DeleteDomainByUserRequestObject request) {
  auto app = services_.domain_app;
  if (!app) return NotImplemented(ctx, "DeleteDomainByUser");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-DeleteDomainByUser");
  auto user = getUserFromRequestCtx(ctx);
  // The record is attached and completed in one statement. It has to happen before the deletion,
  // while the service can still use it.
  putAudit(*dbctx, ctx.request, user.get())->DomainID = request.DomainId;
  if (auto err = app->DeleteDomainByUser(*dbctx, *user, request.DomainId)) {
    return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed delete domain by user", err));
  }
  return std::make_unique<bp::DeleteDomainByUser200JSONResponse>(bp::DescriptionResponse{.Description = "ok"});
}

// Joins the general limits of the body with a rule that concerns two fields at once. An empty
// error means that the request may go on.
Error backendV3Handlers::validateUpdateDomainParams(const bp::UpdateDomainByUserRequestObject& request) const {
  if (auto err = validate(request.Body)) return err;
  // Coordinates come as a pair or not at all. A latitude alone is refused, both together pass, and
  // a request with neither passes as a change that leaves the position out.
  if (request.Body.Lat.has_value() != request.Body.Lng.has_value()) return BadRequest("lat and lng must be specified");
  return Error();
}

zc::openapi::Response backendV3Handlers::UpdateDomainByUser(zc::openapi::RequestContext& ctx,
                                                            bp::UpdateDomainByUserRequestObject request) {
  auto app = services_.domain_app;
  if (!app) return NotImplemented(ctx, "UpdateDomainByUser");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-UpdateDomainByUser");
  auto user = getUserFromRequestCtx(ctx);
  // Runs before the audit record is attached, so a request refused for its form does not leave one
  // in the context.
  if (auto err = validateUpdateDomainParams(request)) return handleError(dbctx->GetContext(), err);
  auto audit = putAudit(*dbctx, ctx.request, user.get());
  audit->DomainID = request.DomainId;
  // The wanted name is recorded before the change is tried, so the record shows the intention even
  // if the update fails.
  audit->WithAdditionalParam("newDomainName", loose::Value(request.Body.NewName));
  model::DomainUpdateParams params;
  params.NewName = request.Body.NewName;
  // Presence is tested, not the value, because 0 is a valid coordinate. A null pointer tells the
  // service that none was given.
  if (request.Body.Lat) params.Lat = std::make_shared<double>(*request.Body.Lat);
  if (request.Body.Lng) params.Lng = std::make_shared<double>(*request.Body.Lng);
  auto updated = app->UpdateDomainByUser(*dbctx, *user, request.DomainId, params);
  if (!updated) {
    return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed update domain by user", updated.error()));
  }
  // The answer is made from the updated domain alone. The additional data stays at its defaults,
  // so a client that needs fields or connection details should read the domain again with
  // GetDomain.
  return std::make_unique<bp::UpdateDomainByUser200JSONResponse>(
      convertDomain(model::DomainWithAdditionalData{.Domain = std::move(*updated)}));
}

zc::openapi::Response backendV3Handlers::UpdateDomainBackupDepth(zc::openapi::RequestContext& ctx,
                                                                 bp::UpdateDomainBackupDepthRequestObject request) {
  auto app = services_.domain_app;
  if (!app) return NotImplemented(ctx, "UpdateDomainBackupDepth");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-UpdateDomainBackupDepth");
  auto user = getUserFromRequestCtx(ctx);
  if (auto err = validate(request.Body)) return handleError(dbctx->GetContext(), err);
  // The smallest accepted depth is 1: 0 and negative numbers are refused here with a description,
  // before the service is called.
  if (request.Body.BackupsMaxCount < 1) {
    return handleError(dbctx->GetContext(), BadRequest("backupsMaxCount must be at least 1"));
  }
  if (auto err = app->UpdateBackupDepthByUserGlobalMode(*dbctx, *user, request.DomainId, request.Body.BackupsMaxCount)) {
    return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed update domain backup depth", err));
  }
  return std::make_unique<bp::UpdateDomainBackupDepth200Response>();
}

zc::openapi::Response backendV3Handlers::UpdateDomainRegion(zc::openapi::RequestContext& ctx,
                                                            bp::UpdateDomainRegionRequestObject request) {
  auto app = services_.domain_app;
  if (!app) return NotImplemented(ctx, "UpdateDomainRegion");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-UpdateDomainRegion");
  auto user = getUserFromRequestCtx(ctx);
  // The region's name and the disconnect switch are query parameters, not part of a body, and are
  // forwarded without a check in this layer.
  if (auto err = app->UpdateDomainRegion(*dbctx, *user, request.DomainId, request.Params.Name, request.Params.Disconnect)) {
    return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed update domain region", err));
  }
  return std::make_unique<bp::UpdateDomainRegion200Response>();
}

zc::openapi::Response backendV3Handlers::UpdateDomainByVms(zc::openapi::RequestContext& ctx,
                                                           bp::UpdateDomainByVmsRequestObject request) {
  auto app = services_.domain_app;
  if (!app) return NotImplemented(ctx, "UpdateDomainByVms");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-UpdateDomainByVms");
  auto domain = getDomainFromRequestCtx(ctx);
  // The change always concerns the domain of the token; the path's id is recorded as asked.
  auto audit = putAudit(*dbctx, ctx.request);
  audit->DomainID = request.DomainId;
  // A request without a new name is recorded as null, which keeps it apart from one that sends an
  // empty name.
  audit->WithAdditionalParam("newDomainName",
                             request.Body.NewName ? loose::Value(*request.Body.NewName) : loose::Value(nullptr));
  audit->WithAdditionalParam("DomainName", loose::Value(domain->Name));
  model::DomainUpdateParams params;
  // Without a new name the parameter keeps its default, which also passes the length check below.
  // The audit record is already attached by then, so a name that is too long is refused with the
  // record in place.
  if (request.Body.NewName) params.NewName = *request.Body.NewName;
  // The name is a domain's name and its tree node's: no longer than they hold.
  if (util::Characters(params.NewName) > kMaxDomainNameCharacters) {
    // The limit is inclusive: 100 characters are accepted and 101 refused. Characters are counted,
    // not bytes, so a name of 100 two-byte letters passes although it takes 200 bytes.
    return handleError(dbctx->GetContext(),
                       apperror::NewValidationError("error.bad.request",
                                                    fmt::format("newName is longer than {} characters", kMaxDomainNameCharacters))
                           .Err());
  }
  // The service receives the token's domain and not the id from the request, so a VMS cannot
  // rename another domain by changing that id.
  auto updated = app->UpdateDomainByVms(*dbctx, *domain, params);
  if (!updated) {
    return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed update domain by vms", updated.error()));
  }
  // As with the user's update, only the domain itself is converted and the additional data is left
  // empty.
  return std::make_unique<bp::UpdateDomainByVms200JSONResponse>(
      convertDomain(model::DomainWithAdditionalData{.Domain = std::move(*updated)}));
}

zc::openapi::Response backendV3Handlers::GetWebClientDomainUrl(zc::openapi::RequestContext& ctx,
                                                               bp::GetWebClientDomainUrlRequestObject request) {
  auto app = services_.domain_app;
  if (!app) return NotImplemented(ctx, "GetWebClientDomainUrl");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-GetWebClientDomainUrl");
  auto user = getUserFromRequestCtx(ctx);
  // The service gets the user as well as the domain id, so the right to the address is judged
  // there before the address is returned.
  auto url = app->GetPublicURLForDomain(*dbctx, *user, request.DomainId);
  if (!url) return handleError(dbctx->GetContext(), url.error());
  return std::make_unique<bp::GetWebClientDomainUrl200JSONResponse>(bp::WebClientURL{.PublicURL = std::move(*url)});
}

zc::openapi::Response backendV3Handlers::UpdateDomainFields(zc::openapi::RequestContext& ctx,
                                                            bp::UpdateDomainFieldsRequestObject request) {
  auto app = services_.domain_app;
  if (!app) return NotImplemented(ctx, "UpdateDomainFields");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-UpdateDomainFields");
  auto user = getUserFromRequestCtx(ctx);
  // The domain id is put on the record before the fields are written, so a failed change can still
  // be traced to its domain.
  putAudit(*dbctx, ctx.request, user.get())->DomainID = request.DomainId;
  // The fields are matched by id. A list with no fields is passed on like any other, and this
  // layer does not turn it into an error.
  if (auto err = app->UpsertDomainFields(*dbctx, *user, request.DomainId, FieldParams(request.Body.DomainManagedFields))) {
    return handleError(dbctx->GetContext(), err);
  }
  return std::make_unique<bp::UpdateDomainFields200Response>();
}

}  // namespace zc::v3
