// What the older domain service changes: managed, corvial and single-node domains, deletion,
// archive passwords, updates, custom fields, subscriptions, coordinates, and the mail relay.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cloud/appservices/domains/core.h"
#include "cloud/errors/apperror.h"
#include "cloud/errors/store.h"
#include "cloud/model/audit.h"
#include "cloud/errors/entity.h"
#include "cloud/model/domainroles/catalogue.h"
#include "cloud/model/globalroles/catalogue.h"
#include "cloud/service/domain/service.h"
#include "cloud/service/event/event.h"
#include "cloud/service/role/service.h"
#include "cloud/service/uploader/quotas.h"
#include "cloud/services/auth/service.h"
#include "cloud/services/domain/service.h"
#include "cloud/services/domainperms/service.h"
#include "cloud/services/globalperms/service.h"
#include "cloud/services/user/service.h"
#include "cloud/store/postgres/role_store.h"
#include "cloud/store/postgres/store.h"
#include "cloud/util/keyboardlayout/keyboardlayout.h"
#include "cloud/util/metrics/backend_metrics.h"
#include "cloud/util/paging.h"
#include "common/crypto/encryption.h"

namespace zc::service::domain {

namespace dperm = model::domainroles::perm;
namespace gperm = model::globalroles::perm;

namespace {

Error NameRequired() { return apperror::NewValidationError("error.domain.name.required", "domain name is required").Err(); }
// The original error stays attached as the cause, while the caller sees a validation failure under
// the key "error.domain.not.found". DeleteDomain uses the same key with a not-found error instead,
// so the two are told apart by kind and not by key.
Error NotFoundAsValidation(const Error& cause) {
  return apperror::NewValidationError("error.domain.not.found", "domain not found", cause).Err();
}
Error ParamsNotSet() { return apperror::NewValidationError("error.params.not.set", "domainId or field not set").Err(); }

}  // namespace

// ---- managed, corvial and single-node domains ----------------------------------------------------

Result<model::Domain> Service::CreateManagedDomain(model::DBContext& ctx, const model::User& user,
                                                   const model::CreateManagedDomainParams& p) {
  // The lambda fills this and it is returned after inTx reports success, so a creation that was
  // rolled back hands out no domain.
  model::Domain out;
  Error err = inTx(ctx, [&](model::DBContext& tx) -> Error {
    // The right is checked before anything is written, inside the same transaction as the
    // creation.
    if (auto e = p_.GlobalPerms->CheckPerm(tx, user, gperm::kCreateManagedDomains)) return e;
    // The older creation: a free name among the user's domains and his administrator role.
    auto d = biz_->CreateManagedDomain(tx, user, p, [&](model::DBContext& c, model::DomainCreateParams params) {
      // The business layer calls back here to make the domain, passing on the context it works
      // with, so CreateDomain writes in the same transaction as the steps around it.
      return CreateDomain(c, &user, std::move(params));
    });
    if (!d) return d.error();
    out = std::move(*d);
    // The counter moves after the commit, so a creation that is rolled back is not counted. When
    // CreateSingleNodeManagedDomain passes in its own transaction, a later failure of the site
    // therefore also leaves the count alone.
    tx.AddAfterCommitFunc("managedDomainCreated-" + std::to_string(out.ID), [this] { countCreated(); });
    return {};
  });
  if (err) return Fail(err);
  return out;
}

// Goes straight to CreateDomain, without the business-layer step that CreateManagedDomain uses.
// The right is checked before the name, so a user without it gets the permission error even when
// the name is empty.
Result<model::Domain> Service::CreateCorvialDomain(model::DBContext& ctx, const model::User& user,
                                                   const std::string& name) {
  model::Domain out;
  Error err = inTx(ctx, [&](model::DBContext& tx) -> Error {
    if (auto e = p_.GlobalPerms->CheckPerm(tx, user, gperm::kCreateCorvialDomains)) return e;
    if (name.empty()) return NameRequired();
    model::DomainCreateParams params;
    params.DomainType = std::string(model::DomainTypeCorvial);
    params.DomainName = name;
    auto d = CreateDomain(tx, &user, std::move(params));
    if (!d) return Errorf("failed create domain by service: {}", d.error());
    out = std::move(*d);
    tx.AddAfterCommitFunc("corvialDomainCreated-" + std::to_string(out.ID), [this] { countCreated(); });
    return {};
  });
  if (err) return Fail(err);
  return out;
}

// Turns a domain ID or a custom field into the live domain. A non-zero ID wins: with ID 42 and a
// field both given, 42 is looked up and the field is ignored. With held set the row is read for
// update, which needs a transaction that lasts until the caller's work is done.
Result<model::Domain> Service::resolveManagedDomain(model::DBContext& ctx, int64_t domainID,
                                                    const std::optional<model::DomainManagedFieldParam>& field,
                                                    bool held) {
  int64_t id = domainID;
  // Zero stands for "no ID given"; without a field there is then nothing to search by, and the
  // request is refused.
  if (id == 0) {
    if (!field) return Fail(ParamsNotSet());
    auto found = biz_->GetDomainIDByField(ctx, field->Name, field->Value);
    // A failed search by field goes back as it came, without the validation wrapping that the
    // lookup by ID below applies.
    if (!found) return Fail(found.error());
    id = *found;
  }
  auto d = held ? p_.Store->GetActiveByIDForUpdate(ctx, id) : FindByIDEnsureExist(ctx, id);
  if (!d) {
    Error err = d.error();
    // The store's plain "no entry" is first replaced by an error that names the ID, so the cause
    // kept inside the validation error tells which domain was asked for. This matters when the ID
    // came from a field.
    if (Is(err, store::ErrEntryNotFound())) err = apperror::NewDomainWithIDNotFound(id);
    return Fail(NotFoundAsValidation(apperror::WithoutDomainNotFoundKind(err)));
  }
  return d;
}

// Does more than remove audit records: it also marks the domain's VMS roles as deleted.
// DeleteCorvialDomain relies on that, as it makes no role-marking call of its own.
Error Service::deleteAuditRecordsForDomain(model::DBContext& ctx, int64_t domainID) {
  if (auto err = p_.Store->DeleteAllDomainAudits(ctx, domainID)) {
    return Errorf("fail delete all audit records from DB with error: {}", err);
  }
  return p_.Roles->MarkDomainVMSRolesDeleted(ctx, domainID);
}

// Prepares the messages about a deletion; callers run it as their last step, so an earlier failure
// registers nothing. The users with direct rights are listed now, inside the transaction, and
// moved into the callback. If the list can't be read, the error goes back to the caller and stops
// the deletion. ctx is captured by reference and must still be alive when the callback runs.
Error Service::announceDeletion(model::DBContext& ctx, int64_t domainID, bool domainDeleted) {
  auto holders = store::RolePQStore(*p_.Store).ListUserIDsOfDomainDirectPolicies(ctx, domainID);
  if (!holders) return Errorf("failed list the users with rights in the domain: {}", holders.error());
  // Announced once the caller's transaction commits: a deletion rolled back announces nothing.
  ctx.AddAfterCommitFunc("domainDeleted-" + std::to_string(domainID),
                         [this, &ctx, domainID, domainDeleted, users = std::move(*holders)] {
                           if (domainDeleted) p_.Events->PublishDomainDeleted(ctx, domainID);
                           // The commit has already happened here, so a queue failure can't undo
                           // the deletion. It is logged and the notice about ended rights below
                           // still goes out.
                           if (auto err = p_.Queue->PublishDeleteDomainEvent(ctx, model::DeleteDomainEvent{domainID})) {
                             ctx.Log().WithField("domainId", domainID).WithError(err).Error("failed send delete domain event");
                           }
                           appservices::domains::PublishDomainRightsEnded(ctx, *p_.Queue, domainID, users);
                         });
  return {};
}

Result<model::Domain> Service::DeleteManagedDomain(model::DBContext& ctx, const model::User& user,
                                                   const model::DeleteManagedDomainParams& p) {
  // A copy taken before the drop, so the caller gets the domain as it was while it still existed.
  model::Domain read;
  Error err = inTx(ctx, [&](model::DBContext& tx) -> Error {
    // Asks for the held row, so that deletions of one domain running at the same time go one after
    // the other.
    auto d = resolveManagedDomain(tx, p.DomainID, p.Field, true);
    if (!d) return d.error();
    read = *d;
    // The permission can be checked only after the lookup, because the request may name the domain
    // by a field, and the ID is not known until then.
    if (auto e = p_.DomainPerms->CheckPermInDomain(tx, read.ID, user, dperm::kDelete)) return e;
    if (auto e = p_.Store->DeleteDomainAllDeviceBinds(tx, read.ID)) return Errorf("failed delete domain binds with error: {}", e);
    // The user is handed to the store here, whereas DeleteDomain passes null.
    if (auto e = p_.Store->DropDomain(tx, &user, read)) return e;
    if (auto e = deleteAuditRecordsForDomain(tx, read.ID)) return Errorf("fail delete domain audits with error: {}", e);
    if (auto e = p_.Roles->MarkDomainVMSRolesDeleted(tx, read.ID)) return Errorf("fail delete domain vms roles with error: {}", e);
    if (auto e = p_.Roles->DeleteLeafDomainNodeByDomain(tx, read.ID)) {
      return Errorf("failed delete leaf domain node with error: {}", e);
    }
    // Registers the announcement once the steps above have succeeded; an error from it still rolls
    // the deletion back.
    return announceDeletion(tx, read.ID, true);
  });
  if (err) return Fail(err);
  return read;
}

// The shorter sibling of DeleteManagedDomain: it takes an ID and no field, removes no device binds
// and publishes no "domain.deleted". The delete event on the queue and the notice about ended
// rights still go out through announceDeletion.
Error Service::DeleteCorvialDomain(model::DBContext& ctx, const model::User& user, int64_t domainID) {
  return inTx(ctx, [&](model::DBContext& tx) -> Error {
    auto d = p_.Store->GetActiveByIDForUpdate(tx, domainID);
    if (!d) {
      // A missing domain becomes a validation error; other store failures keep their own kind and
      // get a text prefix.
      if (Is(d.error(), store::ErrEntryNotFound())) return NotFoundAsValidation(d.error());
      return Errorf("failed get domain from store: {}", d.error());
    }
    if (auto e = p_.DomainPerms->CheckPermInDomain(tx, domainID, user, dperm::kDelete)) return e;
    if (auto e = p_.Store->DropDomain(tx, &user, *d)) return e;
    if (auto e = deleteAuditRecordsForDomain(tx, domainID)) return Errorf("fail delete domain audits with error: {}", e);
    if (auto e = p_.Roles->DeleteLeafDomainNodeByDomain(tx, domainID)) {
      return Errorf("failed delete leaf domain node with error: {}", e);
    }
    // A corvial domain has no containers or backups: no "domain.deleted".
    return announceDeletion(tx, domainID, false);
  });
}

Result<std::pair<int64_t, std::string>> Service::GenerateTokenCorvialDomain(model::DBContext& ctx,
                                                                            const model::User& user,
                                                                            int64_t domainID) {
  return core_->GenerateTokenCorvialDomain(ctx, user, domainID);
}

// The transaction covers the lookup and the permission check. The switch itself runs after it, on
// the outer context, with the resolved ID carried out in id. The row is not held, so the domain
// can change between the two.
Error Service::SwitchManagedDomain(model::DBContext& ctx, const model::User& user, const SwitchManagedDomainParams& p) {
  int64_t id = 0;
  Error err = inTx(ctx, [&](model::DBContext& tx) -> Error {
    auto d = resolveManagedDomain(tx, p.DomainID, p.Field);
    if (!d) return d.error();
    id = d->ID;
    return p_.DomainPerms->CheckPermInDomain(tx, id, user, dperm::kEditContainers);
  });
  if (err) return err;
  // Tested after the permission, so a caller without the right learns nothing about how the
  // service is set up.
  if (!p_.Others.Sites) return NewError("no site service to switch the domain's containers");
  return p_.Others.Sites->SwitchDomainContainers(ctx, id, p.Status);
}

// Makes a managed domain together with one container request of 16 preset cameras. The checks that
// can refuse it (right, domain limit, calculator address) come first and write nothing; then one
// transaction makes the domain and its site. CreateManagedDomain also checks its own
// kCreateManagedDomains, so the user needs both rights.
Result<SingleNodeDomain> Service::CreateSingleNodeManagedDomain(model::DBContext& ctx, const model::User& user,
                                                                const std::vector<model::DomainManagedFieldParam>& fields) {
  auto log = ctx.Log().WithField("where", "CreateSingleNodeManagedDomain");
  if (auto err = inTx(ctx, [&](model::DBContext& tx) {
        return p_.GlobalPerms->CheckPerm(tx, user, gperm::kCreateManagedDomainsWithSingleNode);
      })) {
    return Fail(err);
  }
  util::ListPageParamsImpl first(0, 20);
  auto page = ListDomainsByUserPagedNotTx(ctx, {std::string(model::DomainTypeManaged)}, user, first, nullptr);
  if (!page) {
    log.WithError(page.error()).Error("failed getting managed domains for user");
    return Fail(page.error());
  }
  // Only the first page counts.
  if (static_cast<int64_t>(page->Domains.size()) >= p_.Cfg.App().RODERModeDomainWithSingleNodeMaxNumber) {
    // The comparison includes the limit itself: with a limit of 3, a user with 2 listed managed
    // domains may make a third, and one with 3 is refused. The list is filtered by type, so
    // managed domains made in other ways count too.
    return Fail(apperror::NewValidationError("error.domain.creation.limit.exceeded", "domains creation limit exceeded")
                    .Err());
  }
  // The node's cameras are placed by the platform calculator: an installation whose settings name
  // none (an on-premises one, whose sites connect their own VMS) makes no hosted node, and so no
  // domain for one.
  if (p_.Cfg.App().PlatformCalculatorAddr.empty()) {
    log.Warn("no platform calculator is configured (ZARNEXCLOUD_PLATFORM_CALCULATOR_ADDR): no hosted node can be made");
    return Fail(model::ErrPlatformCalculatorNotConfigured());
  }
  // The domain and its site are made in one transaction: a failure of the site leaves no domain and
  // no tree node behind. The maker gets the scheme's administrator role in the new domain, which
  // need not hold the container rights; the single-node right checked above is what lets him equip
  // the node he makes with it.
  SingleNodeDomain out;
  Error err = inTx(ctx, [&](model::DBContext& tx) -> Error {
    model::CreateManagedDomainParams params;
    params.DomainManagedFields = fields;
    auto domain = CreateManagedDomain(tx, user, params);
    // Passing tx, not ctx, puts the domain into this transaction; with ctx, a failure of the site
    // below would leave the domain behind.
    if (!domain) {
      log.WithError(domain.error()).WithField("params", static_cast<int64_t>(fields.size())).Error("failed creating a new domain");
      return domain.error();
    }
    log.WithField("id", domain->ID).Info("New domain created successfully");
    ContainerParams container{.Name = domain->Name, .DomainID = domain->ID};
    // Space characters are taken out of the container's name, so "North Gate 2" becomes
    // "NorthGate2". The domain's own name keeps them.
    std::erase(container.Name, ' ');
    // Sixteen cameras with one channel each, numbered from 1: "Video Camera 1" has the channel
    // "Video Camera 1.1", and the last pair is "Video Camera 16" and "Video Camera 16.1".
    for (int n = 1; n <= 16; ++n) {
      VideoDeviceParams device{.ArchiveDepthDays = 0, .ChannelsCount = 1, .PercentRecordsPerDay = 50,
                               .Type = "camera", .Name = fmt::format("Video Camera {}", n)};
      device.Channels.push_back({.Name = fmt::format("Video Camera {}.1", n),
                                 .Streams = {StreamParams{.Bitrate = 0.1, .CodecName = "H264", .Resolution = "1280X720",
                                                          .Detectors = {"Embedded"}, .Fps = 1}}});
      container.VideoDevices.push_back(std::move(device));
    }
    // By now the domain exists in the open transaction; returning an error is what takes it away
    // again.
    if (!p_.Others.Sites) {
      Error e = NewError("no site service to create the domain's container");
      log.WithError(e).WithField("domainId", domain->ID).Error("failed creating a new site");
      return e;
    }
    auto made = p_.Others.Sites->CreateContainers(tx, user, container);
    if (!made) {
      log.WithError(made.error()).WithField("domainId", domain->ID).Error("failed creating a new site");
      return made.error();
    }
    // Set after both the domain and the containers were made, so out is complete whenever the
    // transaction succeeds.
    out = SingleNodeDomain{.DomainID = domain->ID, .ContainerIDs = std::move(*made)};
    return {};
  });
  if (err) return Fail(err);
  // The container IDs are joined with commas for the log: 7 and 8 give "7,8".
  log.WithField("id", fmt::format("{}", fmt::join(out.ContainerIDs, ","))).Info("New site created successfully");
  return out;
}

// May be called repeatedly: once a password is stored, later calls succeed without writing. The
// new password arrives already encrypted under sensitiveDataSecretKeyHex_, the key
// GetDomainArchivePassword decrypts with, so the two must go on using the same key.
Error Service::GenAndSetDomainArchivesPasswordIfNeeded(model::DBContext& ctx, int64_t domainID) {
  auto d = FindByIDEnsureExist(ctx, domainID);
  if (!d) return Errorf("failed to find domain: {}", d.error());
  // A password once set is never replaced.
  if (d->ArchivePasswordEncrypted) return {};
  auto sealed = services::domain::NewArchivePasswordEncrypted(sensitiveDataSecretKeyHex_);
  if (!sealed) return Errorf("failed to generate encrypted password: {}", sealed.error());
  return p_.Store->SetDomainArchivePasswordEncrypted(ctx, domainID, *sealed);
}

Result<ArchivePassword> Service::GetDomainArchivePassword(model::DBContext& ctx, int64_t domainID) {
  auto d = FindByIDEnsureExist(ctx, domainID);
  if (!d) return Fail(Errorf("failed to find domain: {}", d.error()));
  // A domain without a password is not an error: the result has IsSet false and an empty text.
  // Callers should test IsSet rather than the text.
  if (!d->ArchivePasswordEncrypted) return ArchivePassword{};
  auto clear = encryption::AESCFBDecryptHexTextWithHexKey(sensitiveDataSecretKeyHex_, *d->ArchivePasswordEncrypted);
  if (!clear) return Fail(Errorf("failed decrypt domain archives password: {}", clear.error()));
  return ArchivePassword{.IsSet = true, .Password = std::move(*clear)};
}

// ---- deletion ------------------------------------------------------------------------------------

Error Service::DeleteDomain(model::DBContext& ctx, const model::Domain* tokenDomain, const model::User* user,
                            int64_t domainID) {
  // This method opens no transaction of its own. The row lock, the steps below and the
  // announcement all belong to the caller's transaction, and an error returned from here has to
  // make the caller roll back, or a part of the deletion would stay.
  if (Error err = appservices::domains::RefuseAnotherDomain(ctx, tokenDomain, domainID)) return err;
  // Held: a second deletion at the same time waits here and then finds the domain gone.
  auto d = p_.Store->GetActiveByIDForUpdate(ctx, domainID);
  if (!d) {
    if (Is(d.error(), store::ErrEntryNotFound())) {
      return apperror::NewNotFoundError("error.domain.not.found", "domain not found", d.error()).Err();
    }
    return d.error();
  }
  // Both the audit service and the message in the context may be absent. The name is noted before
  // the permission check, so a refused attempt carries it too, and before the drop, while the
  // record is at hand.
  if (p_.Audit) {
    if (auto msg = p_.Audit->AuditMessageFromContext(ctx.GetContext())) msg->WithAdditionalParam("domainName", d->Name);
  }
  // A call without a user skips the permission check; RefuseAnotherDomain above is then the one
  // guard this method applies.
  if (user) {
    if (auto e = p_.DomainPerms->CheckPermInDomain(ctx, domainID, *user, dperm::kDelete)) return e;
  }
  if (auto e = p_.Store->DropDomain(ctx, nullptr, *d)) return e;
  if (auto e = p_.Roles->DeleteLeafDomainNodeByDomain(ctx, domainID)) return e;
  if (auto e = deleteAuditRecordsForDomain(ctx, domainID)) return Errorf("fail delete domain audits with error: {}", e);
  if (auto e = p_.Roles->MarkDomainVMSRolesDeleted(ctx, domainID)) return Errorf("fail delete domain vms roles with error: {}", e);
  return announceDeletion(ctx, domainID, true);
}

// The bare removal: tree node first, then the domain. It checks no right, leaves audit records and
// VMS roles alone and announces nothing, and it runs in whatever transaction the caller has open.
Error Service::DropDomainWithoutUser(model::DBContext& ctx, const model::Domain& domain) {
  if (auto e = p_.Roles->DeleteLeafDomainNodeByDomain(ctx, domain.ID)) return e;
  return p_.Store->DropDomain(ctx, nullptr, domain);
}

// Asks the store to lift the deletion mark and does nothing more here; the tree node and audit
// records that the deletions above remove are not put back by this call.
Error Service::UnmarkDomainAsDeleted(model::DBContext& ctx, int64_t domainID) {
  return p_.Store->UnMarkDomainAsDeleted(ctx, domainID);
}

// ---- updates ---------------------------------------------------------------------------------------

namespace {

Error NameTaken() {
  return apperror::NewValidationError("error.domain.with.name.already.exists", "domain with name already exists").Err();
}

}  // namespace

// The name lives in two places, the domain record and its node in the role tree, and one
// transaction changes both so that they can't drift apart. The VMS is told afterwards.
Result<model::DomainWithAdditionalData> Service::UpdateDomainByUser(model::DBContext& ctx, const model::User& user,
                                                                    int64_t domainID,
                                                                    const model::DomainUpdateParams& p) {
  // An empty name is refused only when there are no coordinates either: a latitude alone passes
  // and leaves the name untouched.
  if (!p.Lat && !p.Lng && p.NewName.empty()) {
    return Fail(apperror::NewValidationError("error.bad.request", "domain name cannot be empty").Err());
  }
  auto domain = core_->LiveDomain(ctx, domainID, false);
  if (!domain) return Fail(domain.error());
  if (p_.Audit) {
    if (auto msg = p_.Audit->AuditMessageFromContext(ctx.GetContext())) msg->WithAdditionalParam("DomainName", domain->Name);
  }
  if (auto err = p_.DomainPerms->CheckPermInDomain(ctx, domainID, user, dperm::kRename)) return Fail(err);
  model::DomainWithAdditionalData out;
  // The result starts from the record as read before the update, and the new name is the one
  // change copied into it below.
  out.Domain = *domain;
  Error err = inTx(ctx, [&](model::DBContext& tx) -> Error {
    if (!p.NewName.empty()) {
      // The current name is a name of the user's: refused as taken.
      auto exists = biz_->IsDomainExistsByName(tx, p.NewName, user.ID);
      if (!exists) return Errorf("failed check if domain exists by name: {}", exists.error());
      // Returning here, before the first write, leaves the coordinates of the same request
      // unstored as well.
      if (*exists) return NameTaken();
      if (auto e = p_.Roles->UpdateDomainNodeNameByDomainId(tx, domainID, p.NewName)) {
        return Errorf("failed update domain node name: {}", e);
      }
      out.Domain.Name = p.NewName;
    }
    if (auto e = biz_->UpdateDomain(tx, *domain, p)) return Errorf("failed update domain params in store: {}", e);
    return {};
  });
  if (err) return Fail(err);
  if (!p.NewName.empty()) {
    // Runs after the commit and outside the transaction. If the VMS can't be reached, the new name
    // stays stored, a warning is logged and the caller still gets success.
    if (auto e = p_.Zrp->UpdateDomainFriendlyName(ctx, domainID, p.NewName)) {
      ctx.Log().WithField("domainId", domainID).WithError(e).Warn("failed update vms domain name");
    }
  }
  return out;
}

// The update as the domain itself sends it. Unlike UpdateDomainByUser it checks no user's right
// and no clash of names, and it sends nothing back to the VMS.
Result<model::DomainWithAdditionalData> Service::UpdateDomainByVms(model::DBContext& ctx, const model::Domain& domain,
                                                                   const model::DomainUpdateParams& p) {
  if (!p.Lat && !p.Lng && p.NewName.empty()) {
    return Fail(apperror::NewValidationError("error.bad.request", "error.bad.request").Err());
  }
  // Refuses the whole update of a managed domain, coordinates included, although the error key
  // speaks of the name.
  if (domain.IsTypeManaged()) {
    return Fail(apperror::NewForbiddenError("error.forbidden.update.domain.name",
                                            "update domain name forbidden for managed domain")
                    .Err());
  }
  model::DomainWithAdditionalData out;
  out.Domain = domain;
  Error err = inTx(ctx, [&](model::DBContext& tx) -> Error {
    if (!p.NewName.empty()) {
      if (auto e = p_.Roles->UpdateDomainNodeNameByDomainId(tx, domain.ID, p.NewName)) {
        return Errorf("failed update domain node name: {}", e);
      }
      out.Domain.Name = p.NewName;
    }
    if (auto e = biz_->UpdateDomain(tx, domain, p)) return Errorf("failed update domain params in store: {}", e);
    return {};
  });
  if (err) return Fail(err);
  return out;
}

Error Service::UpdateDomainRegion(model::DBContext& ctx, const model::User& user, int64_t domainID,
                                  const std::string& region, bool disconnect) {
  return core_->UpdateDomainRegion(ctx, user, domainID, region, disconnect);
}

Error Service::UpdateBackupDepthByUserGlobalMode(model::DBContext& ctx, const model::User& user, int64_t domainID,
                                                 int64_t count) {
  return core_->UpdateBackupDepthByUserGlobalMode(ctx, user, domainID, count);
}

Error Service::UpdateQuotaByDomainID(model::DBContext& ctx, const model::User& user, int64_t domainID,
                                     std::optional<int64_t> userID, std::optional<int64_t> size,
                                     std::optional<int64_t> fixedSize) {
  // The uploader service is not used in this method; the test stops the change before core_ is
  // called. The last argument below tells the shared code that the older layer is asking.
  if (!p_.Others.Quotas) return NewError("no uploader service to change the domain's quotas");
  return core_->UpdateQuotaByDomainID(ctx, user, domainID, userID, size, fixedSize, appservices::domains::Layer::Older);
}

Error Service::ChangeDomainDataLoaderStateNotTx(model::DBContext& ctx, const model::User& user, int64_t domainID,
                                                bool enabled) {
  // Switching what the site loads into the cloud is a change of the domain: it takes "rename".
  if (auto e = p_.DomainPerms->CheckPermInDomain(ctx, domainID, user, dperm::kRename)) return e;
  // The wish is stored and committed first, then sent to the site. If sending fails, the caller
  // gets that error while the stored state stays; calling again with the same value sends it once
  // more.
  Error stored = inTx(ctx, [&](model::DBContext& tx) -> Error {
    auto domain = p_.Store->GetActiveByID(tx, domainID);
    if (!domain) return domain.error();
    model::DomainUpdateParams up;
    // The flag travels as a pointer, so switching off (false) differs from a field that is not
    // set.
    up.DataLoaderState = std::make_shared<bool>(enabled);
    return p_.Store->UpdateDomain(tx, domainID, up);
  });
  if (stored) return stored;
  return p_.Zrp->ChangeDomainDataLoaderState(ctx, domainID, enabled);
}

Error Service::UpdateCreateUser(model::DBContext& ctx, int64_t domainID, int64_t userID) {
  // Zero means there is no user to record: the call succeeds and the stored creator stays as it
  // is.
  if (userID == 0) return {};
  model::DomainUpdateParams up;
  up.CreateUserID = userID;
  return p_.Store->UpdateDomain(ctx, domainID, up);
}

// ---- custom fields ---------------------------------------------------------------------------------

Error Service::UpsertDomainFields(model::DBContext& ctx, const model::User& user, int64_t domainID,
                                  const std::vector<model::DomainManagedFieldParam>& fields) {
  return inTx(ctx, [&](model::DBContext& tx) -> Error {
    auto domain = core_->LiveDomain(tx, domainID, true);
    if (!domain) return domain.error();
    if (auto e = p_.DomainPerms->CheckPermInDomain(tx, domainID, user, dperm::kRename)) return e;
    // No change asked: nothing is written.
    if (fields.empty()) return {};
    // The fields are checked together before the first write, and the rest of the method works on
    // the values this returns.
    auto checked = biz_->CheckFields(tx, fields);
    if (!checked) return checked.error();
    auto& values = checked->Values;
    if (p_.Audit) {
      // The audit message describes the first value and no others. It is filled before a name
      // clash is resolved, so for the name field it shows what was asked for, which may differ
      // from what is stored. The empty test guards front().
      if (auto msg = p_.Audit->AuditMessageFromContext(tx.GetContext()); msg && !values.empty()) {
        msg->WithAdditionalParam("updatedFieldId", values.front().FieldID);
        msg->WithAdditionalParam("newFieldValue", values.front().Value);
      }
    }
    // An absent, empty or unchanged name skips the rename, so saving the same name again doesn't
    // send it through the suffix step.
    if (checked->NewName && !checked->NewName->empty() && *checked->NewName != domain->Name) {
      // The older layer keeps the name free among the user's domains.
      std::string name = *checked->NewName;
      auto similar = p_.Store->GetSimilarNamesByUser(tx, name, &user);
      if (!similar) return Errorf("failed get similar names by user: {}", similar.error());
      // No value means no similar name was found and the requested one is kept; otherwise
      // SuffixedName builds a different one from it.
      if (*similar) name = services::domain::SuffixedName(name, **similar);
      model::DomainUpdateParams up;
      up.NewName = name;
      if (auto e = p_.Store->UpdateDomain(tx, domainID, up)) return e;
      if (auto e = p_.Roles->UpdateDomainNodeNameByDomainId(tx, domainID, name)) {
        return Errorf("failed update domain node name: {}", e);
      }
      // The loop below copies this into the name field, so it has to hold the final name by then.
      domain->Name = name;
    }
    for (auto& v : values) {
      v.DomainID = domainID;
      // The name field follows the domain's real name and not the submitted text. If the rename
      // added a suffix, the suffixed name is stored here too, which keeps the field and the domain
      // equal.
      if (v.Name == services::domain::kNameField) v.Value = domain->Name;
      if (auto e = p_.Store->UpsertDomainField(tx, v)) return e;
    }
    return {};
  });
}

Result<int64_t> Service::FindDomainIDByField(model::DBContext& ctx, const std::string& name, const std::string& value) {
  return biz_->GetDomainIDByField(ctx, name, value);
}

Result<std::vector<model::DomainField>> Service::GetDomainFieldsValues(model::DBContext& ctx, int64_t domainID) {
  return p_.Store->GetDomainFieldsWithValueForDomain(ctx, domainID);
}

Result<std::vector<model::DomainField>> Service::GetDomainFields(model::DBContext& ctx) {
  return biz_->GetDomainFields(ctx);
}

Result<model::DomainField> Service::SaveDomainField(model::DBContext& ctx, model::DomainField field) {
  if (auto err = p_.Store->SaveDomainField(ctx, field)) return Fail(err);
  return field;
}

Result<model::DomainFieldValue> Service::SaveDomainFieldValue(model::DBContext& ctx, model::DomainFieldValue value) {
  if (auto err = p_.Store->SaveDomainFieldValue(ctx, value)) return Fail(err);
  return value;
}

// ---- subscriptions -----------------------------------------------------------------------------------

Error Service::CreateDomainSubscription(model::DBContext& ctx, const model::User& user, int64_t subscribedUserID,
                                        int64_t domainID, const std::string& type, bool onDetectors,
                                        bool onDisconnections) {
  // The shared code does the subscribing; this layer adds the condition in the callback. It looks
  // at target, the user being subscribed, and not at the caller: someone without a role in the
  // domain can't be subscribed to it.
  return core_->SubscribeToDomain(
      ctx, user, subscribedUserID, domainID, type, onDetectors, onDisconnections,
      [&](model::DBContext& tx, const model::User& target) -> Error {
        auto domain = p_.Store->GetActiveByID(tx, domainID);
        if (!domain) return domain.error();
        auto hasRole = p_.Roles->IsUserHasRoleInDomain(tx, *domain, target);
        if (!hasRole) return hasRole.error();
        if (!*hasRole) {
          return apperror::NewForbiddenError("error.has.no.role.in.domain", "subscribed.user.has.no.role.in.domain").Err();
        }
        return {};
      });
}

Error Service::DeleteDomainSubscription(model::DBContext& ctx, const model::User& user, int64_t subscribedUserID,
                                        int64_t domainID) {
  return core_->UnsubscribeFromDomain(ctx, user, subscribedUserID, domainID);
}

Result<model::DomainSubscription> Service::GetDomainSubscription(model::DBContext& ctx, int64_t userID,
                                                                 int64_t domainID) {
  return p_.Store->GetDomainSubscription(ctx, userID, domainID);
}

// ---- coordinates -----------------------------------------------------------------------------------

Error Service::checkEditDomainCoords(model::DBContext& ctx, const model::User& user, int64_t domainID) {
  // The common gate for setting and removing coordinates. A missing domain is reported before the
  // permission is looked at.
  auto d = p_.Store->GetActiveByID(ctx, domainID);
  if (!d) {
    if (Is(d.error(), store::ErrEntryNotFound())) return NotFoundAsValidation(d.error());
    return d.error();
  }
  // Changing coordinates takes the rename right. A refusal is reported under a key of its own for
  // coordinates, with the original error kept as the cause.
  if (auto err = p_.DomainPerms->CheckPermInDomain(ctx, domainID, user, dperm::kRename)) {
    return apperror::NewForbiddenError("error.forbidden.update.domain.coordinates",
                                       "error.forbidden.update.domain.coordinates", err)
        .Err();
  }
  return {};
}

Error Service::AssignDomainCoords(model::DBContext& ctx, const model::User& user, int64_t domainID, double lat,
                                  double lng) {
  // Written as a negated range so that NaN is refused too: its comparisons are false, and the
  // negation makes that a rejection. The borders are valid, so 90 and -180 pass while 90.5 does
  // not.
  if (!(lat >= -90 && lat <= 90) || !(lng >= -180 && lng <= 180)) {
    return apperror::NewValidationError("error.invalid.coordinates", "invalid coordinates provided").Err();
  }
  if (auto err = checkEditDomainCoords(ctx, user, domainID)) return err;
  model::DomainUpdateParams up;
  // Both coordinates are set together, and as pointers, so a latitude or longitude of 0 counts as
  // a real value.
  up.Lat = std::make_shared<double>(lat);
  up.Lng = std::make_shared<double>(lng);
  return p_.Store->UpdateDomain(ctx, domainID, up);
}

Error Service::DeleteDomainCoords(model::DBContext& ctx, const model::User& user, int64_t domainID) {
  if (auto err = checkEditDomainCoords(ctx, user, domainID)) return err;
  // Removal has its own call, because a null Lat or Lng in DomainUpdateParams reads as "not given"
  // rather than "clear it".
  return biz_->RemoveDomainCoordinates(ctx, domainID);
}

// ---- the mail relay --------------------------------------------------------------------------------

Error Service::Send(model::DBContext& ctx, int64_t domainID, const std::string& subject, const std::string& body,
                    const std::vector<std::string>& recipients, const std::vector<int64_t>& fileIDs) {
  auto domain = p_.Store->GetActiveByID(ctx, domainID);
  if (!domain) {
    // The ID becomes part of the message text: for domain 42 it is "domain.not.found.by.id.42".
    if (Is(domain.error(), store::ErrEntryNotFound())) return NewError(fmt::format("domain.not.found.by.id.{}", domainID));
    return domain.error();
  }
  if (!p_.Others.Mails) return NewError("no e-mail service to send the domain's mail");
  // Files and LPR are lent as raw pointers, which are null when the service is absent; ownership
  // stays with p_.Others.
  auto lines = appservices::domains::MailLines(ctx, p_.Others.Files.get(), p_.Others.LPR.get(), domainID, body,
                                               fileIDs);
  // The daily limit comes from the domain record read at the top of this call, so a changed limit
  // applies from the next mail on.
  return p_.Others.Mails->SendDomainEmail(ctx, domainID, subject, body, recipients, lines, domain->EmailLimitPerDay);
}

}  // namespace zc::service::domain
