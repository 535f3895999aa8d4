// The directory sources of the user service: creation and update behind a connection test, the
// bind password kept encrypted, imported users kept in step with the directory, the directory's
// users and groups beside the imported ones, and the two conversions run once at start.
#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "cloud/errors/apperror.h"
#include "cloud/errors/store.h"
#include "cloud/services/user/service.h"
#include "cloud/store/postgres/ldap_store.h"
#include "cloud/util/errorsutil/errorsutil.h"
#include "cloud/util/text.h"
#include "common/strings.h"
#include "common/utf8.h"

namespace zc::services::user {

namespace {

// The value an update carries for "keep the stored password".
constexpr std::string_view kUnchangedAdminPass = "********";

// Whether a source changed as given would send its stored password elsewhere than the server it
// was given for: another host or port, or that server without TLS.
bool TakesThePasswordElsewhere(const model::LdapSource& stored, const model::LdapSource& changed) {
  return !EqualFold(stored.LdapServerNetworkName, changed.LdapServerNetworkName) || stored.Port != changed.Port ||
         (stored.UseSSL && !changed.UseSSL);
}

Error LdapSourceNotFound(int64_t id) {
  return apperror::NewNotFoundError("error.ldap.source.not.found", fmt::format("LDAP source with ID {} not found", id));
}

// A connection test of a source being created or changed that failed on the caller's settings: a
// directory that refused the administrator's name or password, or none that could be reached at
// the address and port given. Each is the caller's mistake (a validation error of the same key),
// where at a login or a run the stored source failing so is the installation's.
Error SettingsFailedAsCallersMistake(Error err) {
  std::string key;
  Walk(err, [&](const Error& e) {
    auto kind = std::dynamic_pointer_cast<const apperror::Kind>(e.Shared());
    auto app = std::dynamic_pointer_cast<const apperror::AppError>(e.Shared());
    const std::string* k = kind ? &kind->App().Key : app ? &app->Key : nullptr;
    if (!k || (*k != "error.ldap.admin.credentials.do.not.work" && *k != "error.cant.connect.to.ldap.server")) {
      return false;
    }
    key = *k;
    return true;
  });
  if (key.empty()) return err;
  return apperror::NewValidationError(key, "", err);
}

// What a user row holds of a directory user, in characters: the login becomes the user's e-mail.
constexpr size_t kLoginChars = 100;
constexpr size_t kNameChars = 100;

// The prefix of UTF-8 text (the directory's strings are UTF-8) of at most n characters.
void CutToCharacters(std::string& s, size_t n) { s.resize(utf8::Prefix(s, n).size()); }

// A name as the cloud can hold it: NUL bytes and bytes that begin no valid UTF-8 sequence dropped.
std::string CleanName(std::string_view s) {
  std::string out = util::CleanUTF8(s);
  std::erase(out, '\0');
  return out;
}

// The directory's users as the cloud can hold them, so that one odd entry fails no run of the
// others. A login is what finds the user and becomes his e-mail: one the cloud cannot keep (none,
// too long, a NUL byte, not UTF-8) leaves the user out. So does such a DN, or none, but a user the
// cloud has already made for that login keeps the DN stored for him (storedDN, by login), rather
// than be removed for it. A name is shown only: it is cleaned of what the cloud cannot keep and
// cut to its column. Each such entry is logged.
void FitForTheCloud(model::DBContext& ctx, std::vector<model::LdapUser>& users,
                    const std::unordered_map<std::string_view, std::string_view>& storedDN) {
  std::erase_if(users, [&](model::LdapUser& u) {
    auto leftOut = [&](std::string_view why) {
      ctx.Log().WithField("login", u.Login).WithField("dn", u.DN).Error(fmt::format("ldap user left out: {}", why));
      return true;
    };
    if (u.Login.empty()) return leftOut("his login is empty");
    if (utf8::Characters(u.Login) > kLoginChars) {
      return leftOut(fmt::format("a login longer than {} characters", kLoginChars));
    }
    if (auto bad = util::CheckText("his login", u.Login, std::string_view::npos)) return leftOut(bad.Message());
    if (auto bad = u.DN.empty() ? NewError("his DN is empty") : util::CheckText("his DN", u.DN, kLdapDNBytes)) {
      auto stored = storedDN.find(u.Login);
      if (stored == storedDN.end()) return leftOut(bad.Message());
      ctx.Log().WithField("login", u.Login).WithField("dn", u.DN)
          .Error(fmt::format("ldap user keeps his stored DN: {}", bad.Message()));
      u.DN = stored->second;
    }
    if (auto bad = util::CheckText("his name", u.Name, std::string_view::npos)) {
      ctx.Log().WithField("login", u.Login).WithField("dn", u.DN)
          .Error(fmt::format("ldap user's name cleaned: {}", bad.Message()));
      u.Name = CleanName(u.Name);
    }
    CutToCharacters(u.Name, kNameChars);
    return false;
  });
}

// A selected group the cloud cannot give the directory's new name or DN keeps its stored ones,
// logged with why.
void KeepStoredName(model::DBContext& ctx, model::LdapGroupInLdap& g, const model::LdapGroup& stored,
                    std::string_view why) {
  ctx.Log().WithField("ldap group name", stored.Name).WithField("ldap group DN", stored.DN)
      .WithField("new name", g.Name).WithField("new DN", g.DN)
      .Error(fmt::format("ldap group keeps its stored name and DN: {}", why));
  g.Name = stored.Name;
  g.DN = stored.DN;
}

// Names and DNs are each held by one group of the source (a name by its folder, among the
// folders of the source's own unique in lower case, by its cloud group and by its role): a group
// the directory renamed to what another selected one goes on holding, or takes as well, keeps
// its stored name and DN, logged, so that such a rename fails no run. Groups that swap or pass on
// their names are all renamed (the run gives each a name of its own first).
Error KeepNamesHeldByOthers(model::DBContext& ctx, store::LdapPQStore& ldapStore,
                            const std::map<std::vector<uint8_t>, const model::LdapGroup*>& selected,
                            std::vector<model::LdapGroupInLdap>& inLdap) {
  // The selected groups the directory still has, each as the first of its entries (the run
  // takes that one), and whether one is renamed.
  struct Staying {
    const model::LdapGroup* was;
    model::LdapGroupInLdap* now;
    bool Renamed() const { return now->Name != was->Name || now->DN != was->DN; }
  };
  std::vector<Staying> staying;
  std::set<std::vector<uint8_t>> seen;
  for (auto& g : inLdap) {
    auto it = selected.find(g.GUID);
    if (it != selected.end() && seen.insert(g.GUID).second) staying.push_back({it->second, &g});
  }
  if (std::ranges::none_of(staying, &Staying::Renamed)) return {};
  // Each group's stored name and new name, lower-cased, as folder names are compared.
  std::vector<std::string> names;
  for (const auto& s : staying) {
    names.push_back(s.was->Name);
    names.push_back(s.now->Name);
  }
  auto lower = ldapStore.LowerCased(ctx, names);
  if (!lower) return lower.error();
  auto nameOf = [&](size_t i) -> const std::string& {
    return (*lower)[2 * i + (staying[i].now->Name == staying[i].was->Name ? 0 : 1)];
  };
  // A group that keeps its own may hold what another was to take: round after round until no
  // group takes a new name or DN that another holds or takes as well.
  for (;;) {
    std::unordered_map<std::string_view, int> byName, byDN;
    for (size_t i = 0; i < staying.size(); ++i) {
      ++byName[nameOf(i)];
      ++byDN[staying[i].now->DN];
    }
    std::vector<size_t> held;
    for (size_t i = 0; i < staying.size(); ++i) {
      const auto& [was, now] = staying[i];
      if ((now->Name != was->Name && byName[nameOf(i)] > 1) || (now->DN != was->DN && byDN[now->DN] > 1)) {
        held.push_back(i);
      }
    }
    if (held.empty()) return {};
    for (size_t i : held) {
      KeepStoredName(ctx, *staying[i].now, *staying[i].was, "another group of the source holds its new name or DN");
    }
  }
}

// The stored DN of each imported user, by login.
std::unordered_map<std::string_view, std::string_view> StoredDNs(const std::vector<model::User>& imported) {
  std::unordered_map<std::string_view, std::string_view> out;
  for (const auto& u : imported) {
    if (u.LdapLogin && !u.LdapLogin->empty() && u.LdapDN) out.emplace(*u.LdapLogin, *u.LdapDN);
  }
  return out;
}

}  // namespace

Error LdapGroupUnfit(const model::LdapSource& source, const model::LdapGroupInLdap& group, bool* nameTooLong) {
  constexpr size_t kGroupNameChars = 256;
  if (nameTooLong) *nameTooLong = false;
  if (group.DN.empty()) return NewError("its DN is empty");
  if (auto bad = util::CheckText("its DN", group.DN, kLdapDNBytes)) return bad;
  if (group.Name.empty()) return NewError("its name is empty");
  if (auto bad = util::CheckText("its name", group.Name, std::string_view::npos)) return bad;
  if (utf8::Characters(source.GetLdapGroupUserGroupName(group.Name)) > kGroupNameChars) {
    if (nameTooLong) *nameTooLong = true;
    return Errorf("its name makes a group name longer than {} characters", kGroupNameChars);
  }
  return {};
}

const std::string& Service::sensitiveKey() const { return cfg_.App().SensitiveDataSecretKeyHex; }

Result<model::LdapSource> Service::CreateLdapSource(model::DBContext& ctx, model::LdapSource source) {
  auto exists = store_->Ldap().IsLdapSourceNameExist(ctx, source.SourceName);
  if (!exists) return Fail(exists.error());
  if (*exists) return Fail(apperror::NewValidationError("error.ldap.source.name.already.exist", ""));
  if (auto err = source.EncryptAdminPass(sensitiveKey())) {
    return Fail(errorsutil::WrapErr("failed encrypt new ldap source Admin pass before create process", err));
  }
  if (auto err = ldapRequester_->TestLdapConn(source)) {
    return Fail(errorsutil::WrapErr("failed test LDAP connection", SettingsFailedAsCallersMistake(err)));
  }
  if (auto err = store_->Ldap().InsertLdapSource(ctx, source)) {
    return Fail(errorsutil::WrapErr("failed record ldap source to db", err));
  }
  return source;
}

Result<std::pair<model::LdapSource, model::LdapSource>> Service::UpdateLdapSource(model::DBContext& ctx,
                                                                                  model::LdapSource source) {
  auto original = store_->Ldap().GetLdapSourceById(ctx, source.ID);
  if (!original) {
    return Fail(errorsutil::WrapErr("failed get original ldap source by id before update process", original.error()));
  }
  if (source.AdminPass == kUnchangedAdminPass) {
    // The stored password is the directory's, not the caller's to send to a server of his choice.
    if (TakesThePasswordElsewhere(*original, source)) {
      return Fail(apperror::NewValidationError("error.bad.request",
                                               "adminPass must be given again when the server or TLS changes"));
    }
    source.AdminPassEncrypted = original->AdminPassEncrypted;
  } else if (auto err = source.EncryptAdminPass(sensitiveKey())) {
    return Fail(errorsutil::WrapErr("failed encrypt new ldap source Admin pass before update process", err));
  }
  if (auto err = ldapRequester_->TestLdapConn(source)) {
    return Fail(errorsutil::WrapErr("failed test LDAP connection using new params", SettingsFailedAsCallersMistake(err)));
  }
  source.UserGroupId = original->UserGroupId;
  source.UserNodeId = original->UserNodeId;
  if (source.LdapAttrUserLogin != original->LdapAttrUserLogin) {
    auto hasUsers = store_->User().IsExistsUsersByLdapSource(ctx, source.ID);
    if (!hasUsers) return Fail(errorsutil::WrapErr("failed get ldap source users", hasUsers.error()));
    if (*hasUsers) return Fail(apperror::ErrForbiddenEditLdapUserLoginAttrWhenLdapUsersAddedToReroz());
  }
  if (source.LdapAttrUserName != original->LdapAttrUserName) {
    if (auto err = updateLdapUsersProperties(ctx, source)) {
      return Fail(Errorf("failed update ldap user names after LdapAttrUserName was changed: {}", err));
    }
  }
  if (auto err = store_->Ldap().UpdateLdapSource(ctx, source)) {
    return Fail(errorsutil::WrapErr("failed record updated ldap source into db", err));
  }
  return std::pair{std::move(*original), std::move(source)};
}

Error Service::updateLdapUsersProperties(model::DBContext& ctx, const model::LdapSource& source) {
  auto inDirectory = ldapRequester_->SearchLdapUsers(source, 0, {}, EntriesLacking::kKeep);
  if (!inDirectory) return errorsutil::WrapErr("failed get updated LDAP users", inDirectory.error());
  auto imported = store_->User().GetLdapUsersBySource(ctx, source.ID);
  if (!imported) {
    return errorsutil::WrapErr("cant get ldap source users registered in cloud for update", imported.error());
  }
  FitForTheCloud(ctx, *inDirectory, StoredDNs(*imported));
  std::map<std::string, const model::LdapUser*> byLogin;
  for (const auto& u : *inDirectory) byLogin.emplace(u.Login, &u);
  for (const auto& user : *imported) {
    if (!user.LdapLogin || user.LdapLogin->empty()) continue;
    auto it = byLogin.find(*user.LdapLogin);
    if (it == byLogin.end()) continue;
    model::UserUpdateParams p;
    p.Name = it->second->Name;
    p.LdapDN = it->second->DN;
    if (auto err = store_->User().UpdateUser(ctx, user.ID, p)) {
      return errorsutil::WrapErr("failed update ldap user in cloud DB", err);
    }
  }
  return {};
}

Error Service::UpdateLdapSourceByModel(model::DBContext& ctx, model::LdapSource source) {
  return store_->Ldap().UpdateLdapSource(ctx, source);
}

Error Service::DeleteLdapSource(model::DBContext& ctx, int64_t id) { return store_->Ldap().DeleteLdapSource(ctx, id); }

Result<std::vector<model::LdapSource>> Service::GetLdapSources(model::DBContext& ctx) {
  return store_->Ldap().GetLdapSources(ctx);
}

Result<model::LdapSource> Service::GetLdapSourceById(model::DBContext& ctx, int64_t id) {
  auto source = store_->Ldap().GetLdapSourceById(ctx, id);
  if (!source) {
    if (store::IsPGNoRowsErr(source.error())) {
      return Fail(LdapSourceNotFound(id));
    }
    return Fail(Errorf("failed get ldap source by id: {}, with error: {}", id, source.error()));
  }
  return source;
}

Result<model::LdapSource> Service::GetLdapSourceWithDecryptedPass(model::DBContext& ctx, int64_t id) {
  auto source = store_->Ldap().GetLdapSourceById(ctx, id);
  if (!source) return Fail(Errorf("failed get ldap source by id: {}, with error: {}", id, source.error()));
  if (auto err = source->DecryptAdminPass(sensitiveKey())) {
    return Fail(Errorf("failed descrypt admin pass for source id: {}, with error: {}", id, err));
  }
  return source;
}

Result<std::string> Service::GetLdapSourceVmsUID(model::DBContext& ctx, int64_t sourceID, int64_t domainID) {
  auto uid = store_->Ldap().GetLdapSourceVmsUID(ctx, sourceID, domainID);
  if (!uid && (store::IsPGNoRowsErr(uid.error()) || Is(uid.error(), store::ErrEntryNotFound()))) return std::string();
  if (!uid) return Fail(Errorf("failed get ldap source by id: {}, with error: {}", sourceID, uid.error()));
  return uid;
}

Result<model::LdapUser> Service::FindLdapExternalUser(const model::LdapSource& source, const std::string& login) {
  return ldapRequester_->FindUserByLogin(source, login);
}

Result<model::LdapSource> Service::getLdapSourceForListing(model::DBContext& ctx, int64_t id) {
  auto source = store_->Ldap().GetLdapSourceById(ctx, id);
  if (!source) {
    if (store::IsPGNoRowsErr(source.error())) {
      return Fail(LdapSourceNotFound(id));
    }
    return Fail(errorsutil::WrapErr("failed get ldap source", source.error()));
  }
  return source;
}

Result<std::vector<model::LdapUser>> Service::GetLdapUsersFromLdap(model::DBContext& ctx, int64_t id) {
  auto source = getLdapSourceForListing(ctx, id);
  if (!source) return Fail(source.error());
  return ldapRequester_->SearchLdapUsers(*source, kLdapUsersShown);
}

Result<std::vector<model::LdapGroupInLdap>> Service::GetLdapGroupsFromLdap(model::DBContext& ctx, int64_t id) {
  auto source = getLdapSourceForListing(ctx, id);
  if (!source) return Fail(source.error());
  return ldapRequester_->SearchLdapGroupsWithEnrichedMembers(*source);
}

Result<model::LdapSourceWithUsersInfo> Service::GetAllLDAPUsersBySource(model::DBContext& ctx, int64_t id,
                                                                       DirectoryPasswords* ahead) {
  auto source = store_->Ldap().GetLdapSourceById(ctx, id);
  if (!source) return Fail(errorsutil::WrapErr("failed get ldap source", source.error()));
  // The cloud's users first, so that the directory's new users are known page by page.
  auto internal = store_->User().GetLdapUsersBySource(ctx, id);
  if (!internal) return Fail(errorsutil::WrapErr("failed get ldap source", internal.error()));
  std::unordered_set<std::string_view> imported;
  for (const auto& u : *internal) {
    if (u.LdapLogin && !u.LdapLogin->empty()) imported.insert(*u.LdapLogin);
  }
  LdapRequester::UsersPage onPage;
  if (ahead && source->ImportNonGroupLdapUsers) {
    onPage = [&](std::span<const model::LdapUser> page) {
      size_t fresh = 0;
      for (const auto& u : page) fresh += u.Login.empty() || imported.contains(u.Login) ? 0 : 1;
      ahead->Ask(fresh);
    };
  }
  // An entry without a DN or a login is left out below, logged, as other entries the cloud cannot
  // hold: one such entry fails no run.
  auto external = ldapRequester_->SearchLdapUsers(*source, 0, onPage, EntriesLacking::kKeep);
  if (!external) return Fail(errorsutil::WrapErr("failed get users from ldap source", external.error()));
  FitForTheCloud(ctx, *external, StoredDNs(*internal));
  // The login becomes the e-mail of the user made for it, which no two live users share, in any
  // letter case (a login finds its user by e-mail without regard to case): a directory user whose
  // login another user of the cloud holds (a local account, or the user of another source) cannot
  // be made, and is logged and left out, so that he fails no run. The source's users whose logins
  // left the directory do not count: the run removes them before it makes anyone, so a login
  // the directory wrote in other letter case is the new user's at once.
  std::vector<std::string> fresh;
  std::unordered_set<std::string_view> inDirectory;
  for (const auto& u : *external) {
    inDirectory.insert(u.Login);
    if (!imported.contains(u.Login)) fresh.push_back(u.Login);
  }
  std::vector<int64_t> leaving;
  for (const auto& u : *internal) {
    if (u.LdapLogin && !u.LdapLogin->empty() && !inDirectory.contains(*u.LdapLogin)) leaving.push_back(u.ID);
  }
  auto taken = store_->User().GetTakenEmails(ctx, fresh, leaving);
  if (!taken) return Fail(errorsutil::WrapErr("failed get users from ldap source", taken.error()));
  if (!taken->empty()) {
    const std::unordered_set<std::string> held(taken->begin(), taken->end());
    std::erase_if(*external, [&](const model::LdapUser& u) {
      if (imported.contains(u.Login) || !held.contains(u.Login)) return false;
      ctx.Log().WithField("login", u.Login).WithField("dn", u.DN)
          .Error("ldap user left out: another user of the cloud has the e-mail of his login");
      return true;
    });
  }
  return model::LdapSourceWithUsersInfo{std::move(*source), std::move(*external), std::move(*internal)};
}

Result<std::vector<model::User>> Service::GetInternalLdapUsersBySource(model::DBContext& ctx, int64_t id) {
  return store_->User().GetLdapUsersBySource(ctx, id);
}

Result<model::LdapSourceGroupsInfo> Service::GetAllLDAPGroupsBySource(model::DBContext& ctx,
                                                                     const model::LdapSource& source) {
  auto stored = store_->Ldap().GetLdapSourceGroups(ctx, source.ID);
  if (!stored) return Fail(errorsutil::WrapErr("failed get ldap groups for ldap source", stored.error()));
  // Entries without a DN come too, so that one such entry fails no run: a selected group keeps
  // its stored DN below, any other is left out.
  auto inLdap = ldapRequester_->SearchLdapGroups(source, EntriesLacking::kKeep);
  if (!inLdap) return Fail(errorsutil::WrapErr("failed get ldap groups from server for ldap source", inLdap.error()));
  // A selected group whose new name or DN the cloud cannot hold keeps the ones stored for it, so
  // that one such entry fails no run: its members are still brought in line.
  std::map<std::vector<uint8_t>, const model::LdapGroup*> selected;
  for (const auto& g : *stored) selected.emplace(g.GUID, &g);
  std::erase_if(*inLdap, [&](model::LdapGroupInLdap& g) {
    auto it = selected.find(g.GUID);
    if (it == selected.end()) {
      if (!g.DN.empty()) return false;
      ctx.Log().WithField("ldap group name", g.Name).Error("ldap group left out: its DN is empty");
      return true;
    }
    if (g.Name == it->second->Name && g.DN == it->second->DN) return false;
    if (auto bad = LdapGroupUnfit(source, g)) KeepStoredName(ctx, g, *it->second, bad.Message());
    return false;
  });
  if (auto err = KeepNamesHeldByOthers(ctx, store_->Ldap(), selected, *inLdap)) {
    return Fail(errorsutil::WrapErr("failed get ldap groups for ldap source", err));
  }
  return model::LdapSourceGroupsInfo{std::move(*stored), std::move(*inLdap)};
}

Result<model::LdapGroup> Service::CreateLdapGroup(model::DBContext& ctx, model::LdapGroup group) {
  if (auto err = store_->Ldap().InsertLdapGroup(ctx, group)) return Fail(err);
  return group;
}

Result<std::vector<model::LdapGroup>> Service::GetLdapSourceGroups(model::DBContext& ctx, int64_t sourceID) {
  return store_->Ldap().GetLdapSourceGroups(ctx, sourceID);
}

Result<std::vector<model::LdapGroup>> Service::GetLdapSourceGroupsByIds(model::DBContext& ctx, int64_t sourceID,
                                                                       const std::vector<int64_t>& ids) {
  return store_->Ldap().GetLdapSourceGroupsByIds(ctx, sourceID, ids);
}

Error Service::UpdateLdapGroupByModel(model::DBContext& ctx, const model::LdapGroup& group) {
  return store_->Ldap().UpdateLdapGroup(ctx, group);
}

Error Service::DeleteLdapGroups(model::DBContext& ctx, const std::vector<int64_t>& ids) {
  return store_->Ldap().DeleteLdapGroups(ctx, ids);
}

Error Service::CreateOrUpdateVmsUID(model::DBContext& ctx, int64_t sourceID, int64_t domainID,
                                    const std::string& vmsUID) {
  if (auto err = store_->Ldap().UpsertLdapSourceVmsUID(ctx, sourceID, domainID, vmsUID)) {
    return Errorf("failed upsert ldap source by id: {}, with error: {}", sourceID, err);
  }
  return {};
}

Error Service::MigrateLdapSyncSchedsFromOldFormat(model::DBContext& ctx) {
  auto sources = store_->Ldap().GetLdapSources(ctx);
  if (!sources) return errorsutil::WrapErr("failed read allldap sources from DB", sources.error());
  for (auto& source : *sources) {
    auto old = source.GetOldSyncScheduleFromDBRecord();
    if (!old) return errorsutil::WrapErr("failed read old sync schedule from DB", old.error());
    if (!*old) continue;
    source.SyncCronSchedule = model::ConvertOldShedFormatToCronFormat(old->get());
    if (auto err = store_->Ldap().UpdateLdapSource(ctx, source)) {
      return Errorf("failed update ldap sync schedule fromold formate for source.ID: {}, with error: {}", source.ID,
                    err);
    }
  }
  return {};
}

Error Service::EncryptLdapAdminPassIfNotYet(model::DBContext& ctx) {
  auto hasColumn = store_->Ldap().IsDeprecatedAdminPassColumnExist(ctx);
  if (!hasColumn) {
    return errorsutil::WrapErr("failed check if deprecated ldap source field: admin_pass exists", hasColumn.error());
  }
  if (!*hasColumn) return {};
  auto sources = store_->Ldap().GetLdapSourcesWithDeprecated(ctx);
  if (!sources) return errorsutil::WrapErr("failed read allLdap sources from DB", sources.error());
  for (auto& s : *sources) {
    if (s.AdminPassDeprecatedInDB.empty()) continue;
    model::LdapSource source = s;
    source.AdminPass = s.AdminPassDeprecatedInDB;
    // The write below stores the schedule in the current form: one still kept in the older form
    // is converted in the same write, or it would be lost.
    auto old = source.GetOldSyncScheduleFromDBRecord();
    if (!old) return errorsutil::WrapErr("failed read old sync schedule from DB", old.error());
    if (*old) source.SyncCronSchedule = model::ConvertOldShedFormatToCronFormat(old->get());
    if (auto err = source.EncryptAdminPass(sensitiveKey())) {
      return Errorf("failed encrypt ldap admin pass on service startup, for sourceID: {}, with error: {}", source.ID,
                    err);
    }
    if (auto err = store_->Ldap().UpdateLdapSource(ctx, source)) {
      return Errorf("while encrypt LDAP key, failed update ldap source: {}, with error: {}", source.ID, err);
    }
  }
  if (auto err = store_->Ldap().DropDeprecatedAdminPassColumn(ctx)) {
    return errorsutil::WrapErr("failed drop deprecated admin_pass field for ldap_sources table", err);
  }
  return {};
}

}  // namespace zc::services::user
