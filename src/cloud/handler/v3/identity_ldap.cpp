// LDAP sources in API version 3: the sources with their schedules and synchronisation states,
// the directory's users and groups, the imported groups, the start of a synchronisation and the
// identifier a VMS knows a source by.
#include "cloud/appservices/user/service.h"
#include "cloud/handler/v3/identity.h"
#include "cloud/model/ldap.h"

namespace zc::v3 {

namespace {

// What a listed source shows of its administrator password.
constexpr std::string_view kPasswordMask = "********";

// Turns the stored synchronisation state into its answer form for both the source list and the
// imported group list, so the two show a state in the same way. The result is a copy, and later
// changes to the shared record do not reach an answer already built.
std::optional<bp::LdapSyncInfo> SyncInfoAnswer(const std::shared_ptr<model::LdapSyncInfo>& info) {
  // A null pointer means there is no state to show. It becomes an absent field rather than a state
  // with empty values, so a client can tell the two apart.
  if (!info) return std::nullopt;
  bp::LdapSyncInfo out;
  out.Status = info->Status;
  out.Msg = info->Msg;
  out.StartedTimeUTC = info->TimeStartedUTC;
  out.FinishedTimeUTC = info->TimeFinishedUTC;
  // The duration is asked of the record instead of being worked out from the two times here, so
  // the rule for it stays with the model.
  out.SyncProcessDurationSec = info->GetSyncProcessDurationSec();
  return out;
}

// The body of a create or change as the service's source record.
model::LdapSource SourceOf(const bp::LdapSource& b) {
  // Used by both create and update, so a field added to the body has to be copied here once to
  // reach the service from either. Nothing is checked in this function: the callers run validate
  // on the body first. AdminPass is passed on exactly as received, including when it holds the
  // mask from the source list, so telling a mask from a new password is left to the code that
  // receives the record.
  model::LdapSource s;
  s.ID = b.Id;
  s.SourceName = b.SourceName;
  s.LdapServerNetworkName = b.LdapServerNetworkName;
  s.Port = static_cast<int>(b.Port);
  s.UseSSL = b.UseSSL;
  s.AdminName = b.AdminName;
  s.AdminPass = b.AdminPass;
  s.SearchBaseDN = b.SearchBaseDN;
  s.SearchFilter = b.SearchFilter;
  s.LdapAttrUserLogin = b.LdapAttrUserLogin;
  s.LdapAttrUserName = b.LdapAttrUserName;
  s.LdapAttrDN = b.LdapAttrDN;
  s.VmsUID = b.VmsUID;
  // Without a schedule in the body the pointer stays null, which is how the record says that a
  // source has none. GetLdapSources tests the same pointer before it reads the cron code and time
  // zone, so an empty schedule object would be listed as a schedule.
  if (b.SyncSchedule) {
    s.SyncCronSchedule = std::make_shared<model::LdapSyncCronSchedule>();
    s.SyncCronSchedule->CronCodeRaw = b.SyncSchedule->CronCode;
    s.SyncCronSchedule->TimeZone = b.SyncSchedule->Timezone;
  }
  // The node and the group are handed over as given, so an absent one stays absent in the record.
  // The zero that stands for a missing value appears in the listing and is not written here.
  s.UserNodeId = b.DomainUserNodeId;
  s.UserGroupId = b.RerozUserGroupId;
  // A body that leaves this flag out counts as true; a client has to send false to turn it off.
  // For example, absent gives true, true gives true and false gives false. Changing the default
  // would alter what older clients get without sending anything different.
  s.ImportNonGroupLdapUsers = b.ImportNonGroupLdapUsers.value_or(true);
  return s;
}

// The plain success answer shared by the operations that have nothing to return but a description;
// its fields keep their default values.
bp::DescriptionResponse Ok() { return {}; }

}  // namespace

// Lists the sources the service returns for the calling user. Like the other handlers here it
// first tests services_.user_app, because the calls below go through that pointer, and then takes
// the user from the request context, which must already hold one since it is dereferenced straight
// away.
zc::openapi::Response backendV3Handlers::GetLdapSources(zc::openapi::RequestContext& ctx, bp::GetLdapSourcesRequestObject) {
  if (!services_.user_app) return NotImplemented(ctx, "GetLdapSources");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-GetLdapSources");
  auto user = getUserFromRequestCtx(ctx);
  auto sources = services_.user_app->GetLdapSources(*dbctx, *user);
  // The service's error is wrapped with the name of the failed step, and handleError turns it into
  // the response. An empty list is not an error and is answered with 200.
  if (!sources) return handleError(dbctx->GetContext(), Errorf("failed get ldap sources; error: {}", sources.error()));
  std::vector<bp::LdapSourceWithSyncInfo> out;
  out.reserve(sources->size());
  for (const auto& s : *sources) {
    bp::LdapSourceWithSyncInfo item;
    item.Id = s.ID;
    item.SourceName = s.SourceName;
    item.LdapServerNetworkName = s.LdapServerNetworkName;
    item.Port = s.Port;
    item.UseSSL = s.UseSSL;
    item.AdminName = s.AdminName;
    // Clients send the mask back unchanged to keep the stored password.
    item.AdminPass = std::string(kPasswordMask);
    item.SearchBaseDN = s.SearchBaseDN;
    item.SearchFilter = s.SearchFilter;
    item.LdapAttrUserLogin = s.LdapAttrUserLogin;
    // The name attribute is optional in the record but plain text in the answer, so a source
    // without one is listed with an empty string.
    item.LdapAttrUserName = s.LdapAttrUserName.value_or("");
    item.LdapAttrDN = s.LdapAttrDN;
    // The schedule is copied when the record has one; otherwise SyncSchedule stays unset. This is
    // the reverse of the step in SourceOf, and the two must keep the same pairing of cron code and
    // time zone.
    if (s.SyncCronSchedule) {
      item.SyncSchedule = bp::LdapSyncSchedule{.CronCode = s.SyncCronSchedule->CronCodeRaw,
                                               .Timezone = s.SyncCronSchedule->TimeZone};
    }
    // Zero stands for no node and no group in the answer. A record with node 12 and no group is
    // listed as 12 and 0.
    item.DomainUserNodeId = s.UserNodeId.value_or(0);
    item.RerozUserGroupId = s.UserGroupId.value_or(0);
    item.ImportNonGroupLdapUsers = s.ImportNonGroupLdapUsers;
    // The state is taken from the record that was just loaded, so a client follows a running
    // synchronisation by asking for the list again.
    item.SyncInfo = SyncInfoAnswer(s.LdapSyncInfo);
    out.push_back(std::move(item));
  }
  return std::make_unique<bp::GetLdapSources200JSONResponse>(std::move(out));
}

// Validates the body, converts it with SourceOf and lets the service create the source for the
// calling user. The created record is not sent back; a client that needs it reads the list.
zc::openapi::Response backendV3Handlers::CreateLdapSource(zc::openapi::RequestContext& ctx,
                                                          bp::CreateLdapSourceRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "CreateLdapSource");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-CreateLdapSource");
  auto user = getUserFromRequestCtx(ctx);
  // The check comes before the conversion and the service call, so a refused body changes nothing.
  // Its error goes out unwrapped, without the prefix that marks a failure in the service.
  if (auto err = validate(request.Body); err) return handleError(dbctx->GetContext(), err);
  auto made = services_.user_app->CreateLdapSource(*dbctx, *user, SourceOf(request.Body));
  if (!made) return handleError(dbctx->GetContext(), Errorf("failed create ldap source; error: {}", made.error()));
  return std::make_unique<bp::CreateLdapSource200JSONResponse>(Ok());
}

// Replaces a source through the same conversion as a create; the source to change is named by the
// Id in the body, not by a request parameter.
zc::openapi::Response backendV3Handlers::UpdateLdapSource(zc::openapi::RequestContext& ctx,
                                                          bp::UpdateLdapSourceRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "UpdateLdapSource");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-UpdateLdapSource");
  auto user = getUserFromRequestCtx(ctx);
  if (auto err = validate(request.Body); err) return handleError(dbctx->GetContext(), err);
  // SourceOf starts from an empty record, so a field the client omits arrives as absent or with
  // its default and not with its stored value. Leaving out ImportNonGroupLdapUsers, for instance,
  // sends true.
  if (auto err = services_.user_app->UpdateLdapSource(*dbctx, *user, SourceOf(request.Body)); err) {
    return handleError(dbctx->GetContext(), Errorf("failed update ldap source; error: {}", err));
  }
  return std::make_unique<bp::UpdateLdapSource200JSONResponse>(Ok());
}

// Removes the source named by the ID parameter on behalf of the calling user; the service is given
// both, so it can decide whether the two belong together.
zc::openapi::Response backendV3Handlers::DeleteLdapSource(zc::openapi::RequestContext& ctx,
                                                          bp::DeleteLdapSourceRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "DeleteLdapSource");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-DeleteLdapSource");
  auto user = getUserFromRequestCtx(ctx);
  if (auto err = services_.user_app->DeleteLdapSource(*dbctx, *user, request.Params.ID); err) {
    return handleError(dbctx->GetContext(), Errorf("failed delete ldap source; error: {}", err));
  }
  return std::make_unique<bp::DeleteLdapSource200JSONResponse>(Ok());
}

// Sets the identifier for one source. Unlike its neighbours it acts for the domain in the request
// context and not for a user, so the route has to supply a domain before this handler runs.
zc::openapi::Response backendV3Handlers::UpdateLdapSourceVmsUID(zc::openapi::RequestContext& ctx,
                                                                bp::UpdateLdapSourceVmsUIDRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "UpdateLdapSourceVmsUID");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-UpdateLdapSourceVmsUID");
  auto domain = getDomainFromRequestCtx(ctx);
  if (auto err = services_.user_app->UpdateLdapSourceVmsUID(*dbctx, *domain, request.Body.Id, request.Body.VmsUID); err) {
    return handleError(dbctx->GetContext(), Errorf("failed update ldap source vms uid; error: {}", err));
  }
  return std::make_unique<bp::UpdateLdapSourceVmsUID200JSONResponse>(Ok());
}

// Returns the users the service reads for the source in LdapID. The directory takes part in the
// request, so a failure to read it ends up here as an error and not as an empty list.
zc::openapi::Response backendV3Handlers::GetLdapUsers(zc::openapi::RequestContext& ctx, bp::GetLdapUsersRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "GetLdapUsers");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-GetLdapUsers");
  auto user = getUserFromRequestCtx(ctx);
  auto users = services_.user_app->GetLdapUsersFromLdap(*dbctx, *user, request.Params.LdapID);
  if (!users) {
    return handleError(dbctx->GetContext(), Errorf("failed get ldap user from ldap server; error: {}", users.error()));
  }
  std::vector<bp::LdapUser> out;
  out.reserve(users->size());
  for (const auto& u : *users) out.push_back(bp::LdapUser{.Dn = u.DN, .Login = u.Login, .Name = u.Name});
  return std::make_unique<bp::GetLdapUsers200JSONResponse>(std::move(out));
}

// Starts a synchronisation and answers without waiting for its outcome. A 200 therefore means that
// the start was accepted; an error here means that it could not be started.
zc::openapi::Response backendV3Handlers::SyncLdapUsers(zc::openapi::RequestContext& ctx, bp::SyncLdapUsersRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "SyncLdapUsers");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-SyncLdapUsers");
  auto user = getUserFromRequestCtx(ctx);
  // The synchronisation runs in a task of its own; its outcome shows in the source's state.
  if (auto err = services_.user_app->StartSyncLdapSourceByUser(*dbctx, *user, request.Params.LdapID); err) {
    return handleError(dbctx->GetContext(), Errorf("failed sync ldap users; error: {}", err));
  }
  return std::make_unique<bp::SyncLdapUsers200JSONResponse>();
}

// Returns the groups found in the directory together with their members, as candidates for an
// import. The groups already imported come from GetLdapGroups.
zc::openapi::Response backendV3Handlers::GetLdapGroupsInLdap(zc::openapi::RequestContext& ctx,
                                                             bp::GetLdapGroupsInLdapRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "GetLdapGroupsInLdap");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-GetLdapSourceLdapGroups");
  auto user = getUserFromRequestCtx(ctx);
  auto groups = services_.user_app->GetLdapGroupsFromLdap(*dbctx, *user, request.Params.LdapSourceID);
  if (!groups) {
    return handleError(dbctx->GetContext(), Errorf("failed get ldap groups for ldap source; error: {}", groups.error()));
  }
  std::vector<bp::LdapGroupInLdap> out;
  out.reserve(groups->size());
  for (const auto& g : *groups) {
    bp::LdapGroupInLdap item;
    item.Dn = g.DN;
    item.Name = g.Name;
    // A member carries its DN and login but no display name. A group without members is still
    // listed, with an empty member list.
    for (const auto& m : g.Member) item.Member.push_back(bp::LdapGroupMember{.Dn = m.DN, .Login = m.Login});
    out.push_back(std::move(item));
  }
  return std::make_unique<bp::GetLdapGroupsInLdap200JSONResponse>(std::move(out));
}

// Imports the groups given in the body into the source named by LdapSourceID. The body goes to the
// service unconverted and without a validate call here, so its form is tied to what the service
// accepts.
zc::openapi::Response backendV3Handlers::CreateLdapGroups(zc::openapi::RequestContext& ctx,
                                                          bp::CreateLdapGroupsRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "CreateLdapGroups");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-CreateLdapGroups");
  auto user = getUserFromRequestCtx(ctx);
  if (auto err = services_.user_app->CreateLdapGroups(*dbctx, *user, request.Params.LdapSourceID, request.Body); err) {
    return handleError(dbctx->GetContext(), Errorf("failed create ldap groups; error: {}", err));
  }
  return std::make_unique<bp::CreateLdapGroups200JSONResponse>(Ok());
}

// Lists the imported groups of one source with their synchronisation states, from the service's
// records and not from the directory.
zc::openapi::Response backendV3Handlers::GetLdapGroups(zc::openapi::RequestContext& ctx, bp::GetLdapGroupsRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "GetLdapGroups");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-GetLdapGroups");
  auto user = getUserFromRequestCtx(ctx);
  auto groups = services_.user_app->GetLdapGroups(*dbctx, *user, request.Params.LdapSourceID);
  if (!groups) return handleError(dbctx->GetContext(), groups.error());
  std::vector<bp::LdapGroupWithSyncInfo> out;
  out.reserve(groups->size());
  for (const auto& g : *groups) {
    // A missing user group or node is shown as 0, as in the source list. The initialisers follow
    // the declaration order of the answer's fields, which C++ requires, so reordering that type
    // means reordering this list.
    out.push_back(bp::LdapGroupWithSyncInfo{.RerozUserGroupId = g.UserGroupId.value_or(0),
                                            .Dn = g.DN,
                                            .DomainUserNodeId = g.UserNodeId.value_or(0),
                                            .Id = g.ID,
                                            .Name = g.Name,
                                            .SyncInfo = SyncInfoAnswer(g.LdapSyncInfo)});
  }
  return std::make_unique<bp::GetLdapGroups200JSONResponse>(std::move(out));
}

// Removes the imported groups whose identifiers are given, passing the source along so that the
// service knows which source they are meant to belong to.
zc::openapi::Response backendV3Handlers::DeleteLdapGroups(zc::openapi::RequestContext& ctx,
                                                          bp::DeleteLdapGroupsRequestObject request) {
  if (!services_.user_app) return NotImplemented(ctx, "DeleteLdapGroups");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-DeleteLdapGroups");
  auto user = getUserFromRequestCtx(ctx);
  if (auto err = services_.user_app->DeleteLdapGroups(*dbctx, *user, request.Params.LdapSourceID,
                                                      request.Params.LdapGroupsIds);
      err) {
    return handleError(dbctx->GetContext(), Errorf("failed delete ldap groups; error: {}", err));
  }
  return std::make_unique<bp::DeleteLdapGroups200JSONResponse>();
}

}  // namespace zc::v3
