// Sites of managed domains. Each has a group of its name on the hosted VMS: after the change has
// committed, the hosting manager is told on "reroz.domain.site.modify" to create, rename or
// delete it, and a command that cannot be published undoes the change.
#include <fmt/format.h>

#include "cloud/model/audit.h"
#include "cloud/model/domainroles/catalogue.h"
#include "cloud/model/textutil.h"
#include "cloud/service/domain/service.h"
#include "cloud/service/queue/queue.h"
#include "cloud/service/site/internal.h"
#include "cloud/service/site/service.h"
#include "cloud/services/domainperms/service.h"
#include "cloud/store/postgres/store.h"

namespace zc::service::site {

using namespace internal;
namespace dperm = model::domainroles::perm;

namespace {

// Changes sites in two steps: a transaction checks the right, finds an active container and writes
// the row, and then a command carrying one of these numbers goes to the queue. The container
// supplies the VMS node name the command is addressed to, which is why creating, renaming and
// deleting are refused without one. If publishing fails, a second transaction removes the created
// row or writes back the site as it was read. Updates and deletions also fill in the audit message
// of the request, even when they fail, provided the site was found. Listings and counts only read.
constexpr int64_t kCreateGroup = 0, kRenameGroup = 1, kDeleteGroup = 2;

Error NameTaken() {
  return apperror::NewValidationError("error.group.with.name.already.exists", "site with name already exists").Err();
}
Error NameRequired() { return apperror::NewValidationError("error.site.name.required", "site name cannot be empty").Err(); }
// Replaces the store's "entry not found" from the container look-up, so the client gets a
// forbidden error with its own code.
Error NoActiveContainers() {
  return apperror::NewForbiddenError("error.not.found.active.containers", "active containers not found").Err();
}

// Keeps "not written" apart from "written as empty": a missing key gives null, a key with "" gives
// an empty string.
loose::Value TextOrNull(const std::map<std::string, std::string>& written, const std::string& key) {
  auto it = written.find(key);
  return it == written.end() ? loose::Value() : loose::Value(it->second);
}

}  // namespace

Result<model::Site> Service::CreateSite(model::DBContext& ctx, const model::User& user, int64_t domainID,
                                        const CreateSiteParams& p) {
  model::Site site;
  model::Container container;
  auto domains = n_->Domains();
  auto perms = n_->DomainPerms();
  if (!domains || !perms) return Fail(Missing("domain or permission service"));
  Error err = db().DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    // Comes first, so a user without the right does not learn whether a name is taken.
    if (auto e = perms->CheckPermInDomain(tx, domainID, user, dperm::kEditSites)) return e;
    if (p.Name.empty()) return NameRequired();
    auto d = domains->FindByIDEnsureExist(tx, domainID);
    if (!d) return d.error();
    if (d->Type != model::DomainTypeManaged) {
      return apperror::NewValidationError("error.wrong.domain.type", "error.wrong.domain.type").Err();
    }
    // Must come before the look-up and in the same transaction. Otherwise two requests could both
    // find the name free and both insert it.
    if (auto e = db().LockDomainSiteNames(tx, domainID)) return e;
    auto taken = db().IsSiteExistsByName(tx, domainID, p.Name);
    if (!taken) return taken.error();
    if (*taken) return NameTaken();
    auto active = FindAnyActiveContainer(tx, domainID);
    if (!active) return Is(active.error(), store::ErrEntryNotFound()) ? NoActiveContainers() : active.error();
    container = std::move(*active);
    site.DomainID = domainID;
    site.Name = p.Name;
    site.Description = p.Description;
    site.Contacts = p.Contacts;
    site.Address = p.Address;
    // The command and the undo below use site.ID, which nothing else here sets, so the insert has
    // to fill it in.
    return db().InsertDomainSite(tx, site);
  });
  if (err) return Fail(err);
  auto cluster = domains->GetActiveClusterNameByDomainID(ctx, domainID);
  if (!cluster) return Fail(cluster.error());
  auto q = n_->Queue();
  // Creation sends the site's id along with the group name; the rename and delete commands
  // identify the group by name alone.
  Error published = q ? q->PublishSiteGroupModify(ctx, {.Command = kCreateGroup,
                                                        .ClusterName = *cluster,
                                                        .VMSNodeName = container.VMSNodeName,
                                                        .SiteID = site.ID,
                                                        .GroupName = site.Name})
                      : Missing("queue service to publish the site command");
  // The row is removed outright, not marked as deleted as in DeleteSite. The publishing error is
  // returned whether or not the removal works.
  if (published) {
    if (auto e = fullDeleteDomainSite(ctx, site.ID)) {
      ctx.Log().WithError(published).WithField("id", site.ID).Error("failed delete site group");
    }
    return Fail(published);
  }
  return site;
}

Error Service::UpdateSite(model::DBContext& ctx, const model::User& user, int64_t siteID, const UpdateSiteParams& p) {
  std::optional<model::Site> read;
  std::optional<model::Domain> domain;
  std::optional<model::Container> container;
  // newName doubles as the flag for a rename: it is filled only when the name really changes, and
  // as empty names are refused, an empty value means that no command is due.
  std::string newName, oldName, oldAddress, oldDescription, oldContacts;
  std::map<std::string, std::string> written;
  auto domains = n_->Domains();
  auto perms = n_->DomainPerms();
  if (!domains || !perms) return Missing("domain or permission service");
  Error err = db().DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto s = db().GetSiteByID(tx, siteID);
    if (!s) return s.error();
    // Copied before the write, as this is what a failed command restores. It is set before the
    // permission check, so a refused attempt is audited as well.
    read = *s;
    auto d = domains->GetDomainAnyByID(tx, s->DomainID);
    if (!d) return d.error();
    domain = *d;
    if (auto e = perms->CheckPermInDomain(tx, s->DomainID, user, dperm::kEditSites)) return e;
    // A site without a name could not be told apart on the hosted VMS, where its group is renamed
    // with it: refused as on creation.
    if (p.Name && p.Name->empty()) return NameRequired();
    // Only a new name needs an active container; an address or description can be changed without
    // one.
    if (p.Name && *p.Name != s->Name) {
      // Names are unique regardless of letter case, so "Gate" to "GATE" cannot collide with
      // another site and skips the lock and the look-up, yet the group is still renamed. "Gate" to
      // "Yard" goes through both.
      if (model::text::ToLower(*p.Name) != model::text::ToLower(s->Name)) {
        if (auto e = db().LockDomainSiteNames(tx, s->DomainID)) return e;
        // Leaves out the site itself, which is looked up by its own id.
        auto taken = db().IsOtherSiteExistsByName(tx, s->DomainID, *p.Name, siteID);
        if (!taken) return taken.error();
        if (*taken) return NameTaken();
      }
      auto active = FindAnyActiveContainer(tx, s->DomainID);
      if (!active) return Is(active.error(), store::ErrEntryNotFound()) ? NoActiveContainers() : active.error();
      container = std::move(*active);
      newName = *p.Name;
    }
    oldName = s->Name;
    // The previous values in the audit show an unset field as an empty string, not as null.
    oldAddress = s->Address.value_or("");
    oldDescription = s->Description.value_or("");
    oldContacts = s->Contacts.value_or("");
    auto changed = db().UpdateDomainSiteByParams(tx, siteID, p.Name, p.Address, p.Description, p.Contacts);
    if (!changed) return changed.error();
    // What the store reports as written, used for the audit's new values in place of the request's
    // fields.
    written = std::move(*changed);
    return {};
  });
  // Runs after the commit, and only for a rename: the other fields are not part of the command.
  // The group still has its old name on the VMS, so that name identifies it. container was set
  // together with newName, so it can be dereferenced here.
  if (!err && !newName.empty()) {
    err = publishSiteChange(ctx, *read, {.Command = kRenameGroup,
                                         .VMSNodeName = container->VMSNodeName,
                                         .GroupName = oldName,
                                         .NewGroupName = newName});
  }
  // Depends on the site having been read, not on success, so failed changes are recorded too. A
  // context without an audit message is skipped.
  if (read && n_->Audit()) {
    if (auto msg = n_->Audit()->AuditMessageFromContext(ctx.GetContext())) {
      if (domain) msg->WithDomain(&*domain);
      if (container) msg->SetDomainID(container->DomainID);
      msg->WithAdditionalParam("siteId", loose::Value(siteID))
          .WithAdditionalParam("site name", loose::Value(newName))
          .WithAdditionalParam("address", TextOrNull(written, "address"))
          .WithAdditionalParam("description", TextOrNull(written, "description"))
          .WithAdditionalParam("contacts", TextOrNull(written, "contacts"));
      msg->WithAdditionalPreviousParam("siteId", loose::Value(siteID))
          .WithAdditionalPreviousParam("site name", loose::Value(oldName))
          .WithAdditionalPreviousParam("address", loose::Value(oldAddress))
          .WithAdditionalPreviousParam("description", loose::Value(oldDescription))
          .WithAdditionalPreviousParam("contacts", loose::Value(oldContacts));
    }
  }
  return err;
}

Error Service::DeleteSite(model::DBContext& ctx, const model::User& user, int64_t siteID) {
  std::optional<model::Site> read;
  std::optional<model::Domain> domain;
  model::Container container;
  auto domains = n_->Domains();
  auto perms = n_->DomainPerms();
  if (!domains || !perms) return Missing("domain or permission service");
  Error err = db().DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto s = db().GetSiteByID(tx, siteID);
    if (!s) return s.error();
    read = *s;
    auto d = domains->GetDomainAnyByID(tx, s->DomainID);
    if (!d) return d.error();
    domain = *d;
    if (auto e = perms->CheckPermInDomain(tx, s->DomainID, user, dperm::kDeleteSites)) return e;
    auto active = FindAnyActiveContainer(tx, s->DomainID);
    if (!active) return Is(active.error(), store::ErrEntryNotFound()) ? NoActiveContainers() : active.error();
    container = std::move(*active);
    // The row is marked and kept, which the undo relies on: rollbackSite updates an existing row
    // and does not insert one.
    return db().MarkDomainSiteAsDeleted(tx, siteID);
  });
  if (!err) {
    // Reached only when the transaction succeeded, so read and container are both filled.
    err = publishSiteChange(ctx, *read, {.Command = kDeleteGroup, .VMSNodeName = container.VMSNodeName, .GroupName = read->Name});
  }
  // As in UpdateSite, an attempt that failed after the site was read still gets its id and name
  // into the audit.
  if (read && n_->Audit()) {
    if (auto msg = n_->Audit()->AuditMessageFromContext(ctx.GetContext())) {
      msg->WithAdditionalParam("siteId", loose::Value(siteID)).WithAdditionalParam("siteName", loose::Value(read->Name));
      if (domain) msg->WithDomain(&*domain);
    }
  }
  return err;
}

Result<std::vector<model::Site>> Service::ListSites(model::DBContext& ctx, const model::User& user, int64_t domainID) {
  auto perms = n_->DomainPerms();
  if (!perms) return Fail(Missing("permission service"));
  std::vector<model::Site> out;
  Error err = db().DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    if (auto e = perms->CheckUserCanInDomainToViewSites(tx, domainID, user)) return e;
    auto list = db().ListDomainSites(tx, domainID);
    if (!list) return list.error();
    out = std::move(*list);
    return {};
  });
  if (err) return Fail(err);
  return out;
}

// Takes no user and checks no permission, unlike ListSites; the caller must have done so if it
// matters.
Result<std::vector<model::Site>> Service::ListSitesInternal(model::DBContext& ctx, int64_t domainID) {
  return db().ListDomainSites(ctx, domainID);
}

Result<std::vector<model::DomainSitesCount>> Service::GetSitesCountAffectedByUser(model::DBContext& ctx,
                                                                                 const model::User& user) {
  auto domains = n_->Domains();
  if (!domains) return Fail(Missing("domain service"));
  std::vector<model::DomainSitesCount> out;
  Error err = db().DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto reached = domains->ListDomainsByUser(tx, user);
    if (!reached) return reached.error();
    // A user who reaches no domain gets an empty list, without a count query over an empty set of
    // ids.
    if (reached->empty()) return {};
    std::vector<int64_t> ids;
    for (const auto& d : *reached) ids.push_back(d.ID);
    auto counts = db().GetDomainsSitesCount(tx, ids);
    if (!counts) return counts.error();
    out = std::move(*counts);
    return {};
  });
  if (err) return Fail(Errorf("failed get domains count for user; error: {}", err));
  return out;
}

// To be called after the change has committed, with read holding the site from before it. The
// caller fills in the message except for ClusterName, which is looked up here from the site's
// domain.
Error Service::publishSiteChange(model::DBContext& ctx, const model::Site& read, model::DomainSiteModifyMessage m) {
  auto domains = n_->Domains();
  if (!domains) return Missing("domain service");
  auto cluster = domains->GetActiveClusterNameByDomainID(ctx, read.DomainID);
  if (!cluster) return cluster.error();
  m.ClusterName = *cluster;
  auto q = n_->Queue();
  // A missing queue service counts as a failed publication, so it leads to the same roll-back.
  Error published = q ? q->PublishSiteGroupModify(ctx, m) : Missing("queue service to publish the site command");
  if (published) {
    if (auto e = rollbackSite(ctx, read)) {
      ctx.Log().WithError(published).WithField("id", read.ID).Error("failed rollback site");
    }
  }
  // Returned even after a successful roll-back, so the caller reports the change as failed. A
  // roll-back that fails is only logged.
  return published;
}

Error Service::fullDeleteDomainSite(model::DBContext& ctx, int64_t siteID) {
  return db().DoInTx(ctx, [&](model::DBContext& tx) { return db().DeleteSite(tx, siteID); });
}

// Writes from the whole model and not from single parameters, so the same call serves a failed
// rename and a failed deletion.
Error Service::rollbackSite(model::DBContext& ctx, const model::Site& site) {
  return db().DoInTx(ctx, [&](model::DBContext& tx) { return db().UpdateDomainSiteByModel(tx, site); });
}

}  // namespace zc::service::site
