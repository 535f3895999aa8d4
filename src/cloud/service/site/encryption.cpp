// Archive encryption: the domain's one archive password, made when first asked for, sent in an
// "encrypt" command to every active container whose archive is not encrypted yet, and mailed to
// the user who asks for it. The clear password never reaches a log or an answer.
#include <fmt/format.h>

#include "cloud/model/domainroles/catalogue.h"
#include "cloud/service/domain/service.h"
#include "cloud/service/email/service.h"
#include "cloud/service/site/internal.h"
#include "cloud/service/site/service.h"
#include "cloud/services/domainperms/service.h"
#include "cloud/store/postgres/store.h"

namespace zc::service::site {

using namespace internal;
namespace dperm = model::domainroles::perm;

namespace {

constexpr std::string_view kPasswordNotSet = "domain archives password is not set";

Error PasswordNotSet() { return NewError(std::string(kPasswordNotSet)); }

// Nothing to mail before the domain's archives were ever to be encrypted: the caller asks too
// early, which is no failure of the service.
Error NoPasswordToMail() {
  const std::string text(kPasswordNotSet);
  return WrapWithText(text, {apperror::NewConflictError("error.archive.password.not.set", text).Err()});
}

}  // namespace

Error Service::EncryptDomainContainersArchives(model::DBContext& ctx, const model::User& user, int64_t domainID) {
  auto perms = n_->DomainPerms();
  auto domains = n_->Domains();
  if (!perms || !domains) return Missing("permission or domain service");
  if (auto err = perms->CheckPermInDomain(ctx, domainID, user, dperm::kEncryptContainers)) return err;
  if (auto err = checkForExistModifyContainers(ctx, domainID)) {
    return Errorf("error while check exist modifed containers with error: {}", err);
  }
  if (auto err = domains->GenAndSetDomainArchivesPasswordIfNeeded(ctx, domainID)) {
    return Errorf("failed to generate set archive password if needed: {}", err);
  }
  auto password = domains->GetDomainArchivePassword(ctx, domainID);
  if (!password) return Errorf("failed to get domain archives password for domain: {}", password.error());
  if (!password->IsSet) return PasswordNotSet();
  auto active = db().GetActiveContainersByDomain(ctx, domainID);
  if (!active) return Errorf("failed to find active containers: {}", active.error());
  for (const auto& c : *active) {
    if (c.ArchiveEncrypted) continue;
    Error err = doInTxWithCommands(ctx, [&](model::DBContext& tx) -> Error {
      // A change of the domain's containers under way is waited for; the container is read after it.
      if (auto e = db().LockDomainContainers(tx, domainID)) return e;
      return EncryptContainerArchive(tx, c.ID, password->Password);
    });
    if (err) return Errorf("failed produced operation for encrypt container with error: {}", err);
  }
  return {};
}

Error Service::EncryptContainerArchive(model::DBContext& ctx, int64_t containerID, const std::string& password) {
  auto c = db().GetContainerWithPlatformByID(ctx, containerID);
  if (!c) {
    if (Is(c.error(), store::ErrEntryNotFound())) {
      return BadRequest(fmt::format("container with id: [{}] not exist", containerID));
    }
    return c.error();
  }
  // Read again under the domain's containers: another request may have encrypted it since the
  // containers were listed, and its archive is not to be encrypted twice.
  if (c->ArchiveEncrypted) return {};
  auto to = transition(model::ToString(c->Status), "encrypt");
  if (!to) return OperationNotAvailable();
  auto status = model::ParseContainerStatus(*to);
  if (!status) return status.error();
  const model::Container read = *c;
  c->Status = *status;
  c->ArchiveEncrypted = true;
  if (auto err = db().UpdateContainerByModel(ctx, *c)) return err;
  auto domains = n_->Domains();
  if (!domains) return Missing("domain service");
  auto cluster = domains->GetActiveClusterNameByDomainID(ctx, c->DomainID);
  if (!cluster) return cluster.error();
  model::ContainerModifyMessage m;
  m.Command = "encrypt";
  m.ClusterName = *cluster;
  m.ContainersParams = std::vector<model::ContainerParamsForMessage>{
      {.ContainerID = c->ID, .VMSNodeName = c->VMSNodeName, .ArchiveEncryptionPassword = password}};
  return publishContainerCommand(ctx, std::move(m), [this, read](model::DBContext& on) { rollbackContainerByModel(on, read); });
}

Error Service::SendDomainContainersArchivePassword(model::DBContext& ctx, const model::User& user, int64_t domainID) {
  auto perms = n_->DomainPerms();
  auto domains = n_->Domains();
  if (!perms || !domains) return Missing("permission or domain service");
  if (auto err = perms->CheckPermInDomain(ctx, domainID, user, dperm::kEncryptContainers)) return err;
  auto password = domains->GetDomainArchivePassword(ctx, domainID);
  if (!password) return Errorf("failed to get domain archives password for domain: {}", password.error());
  if (!password->IsSet) return NoPasswordToMail();
  auto mails = n_->Email();
  if (!mails) return Missing("e-mail service");
  if (auto sent = mails->SendArchivePassword(ctx, user, password->Password); !sent) {
    return Errorf("failed to send container archive for user {}: {}", user.Email, sent.error());
  }
  return {};
}

}  // namespace zc::service::site
