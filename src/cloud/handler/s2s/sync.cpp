// The security synchronisation of a domain for the system's services: its role-sync audit
// records, the change set folded from them, and a request for a sync, optionally after the
// records are made again from what the domain's users hold now.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/errors/apperror.h"
#include "cloud/handler/s2s/handler.h"
#include "cloud/handler/shared/convert.h"
#include "cloud/model/rolesync.h"
#include "cloud/service/domain/service.h"
#include "cloud/service/synchronization/service.h"
#include "cloud/store/postgres/store.h"
#include "cloud/util/zntime_json.h"
#include "common/json/codec.h"
#include "common/strconv/strconv.h"

namespace zc::s2s {

std::optional<int64_t> Handler::syncDomainID(model::ZCContext& c, const std::string& text) {
  auto id = ParseID(text);
  if (id && *id != 0) return id;
  c.ResponseJSONError(apperror::NewValidationError("error.domainId.not.set", "error.domainId.not.set"));
  return std::nullopt;
}

Error Handler::inLiveDomain(model::DBContext& ctx, int64_t domainID,
                            const std::function<Error(model::DBContext&, const model::Domain&)>& fn) {
  return d_.Store->DoInTransactionMode(ctx, [&](model::DBContext& tx) -> Error {
    auto domain = d_.OlderDomains->FindByIDEnsureExist(tx, domainID);
    if (!domain) return domain.error();
    return fn(tx, *domain);
  });
}

// The records in store order (time, then position in their batch), the VMS passwords readable;
// any non-empty onlyNotApplied, "false" included, keeps only those not yet applied.
zc::openapi::Response Handler::GetDomainAudits(zc::openapi::RequestContext& rc, api::GetDomainAuditsRequestObject request) {
  if (!d_.Sync || !d_.OlderDomains) return NotImplemented(rc, "GetDomainAudits");
  auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
  auto id = syncDomainID(c, request.DomainId);
  if (!id) return shared::Written();
  const bool onlyNotApplied = !request.Params.OnlyNotApplied.value_or("").empty();
  auto ctx = c.ToAppContext();
  model::RoleSyncAudits audits;
  Error err = inLiveDomain(*ctx, *id, [&](model::DBContext& tx, const model::Domain& domain) -> Error {
    auto got = d_.Sync->GetAuditRecordsForDomain(tx, domain, onlyNotApplied);
    if (!got) return got.error();
    audits = std::move(*got);
    return Error();
  });
  if (err) {
    c.ResponseJSONError(err);
    return shared::Written();
  }
  const std::vector<std::shared_ptr<model::RoleSyncAudit>>& list = audits;
  c.RenderJSON(http::StatusOK, list.empty() ? std::string("null") : zc::json::Marshal(list));
  return shared::Written();
}

// The change set a push would carry now (the pending records, with the LDAP data of directory
// users), or, with any non-empty all, the fold of every record of the domain.
zc::openapi::Response Handler::GetDomainDiff(zc::openapi::RequestContext& rc, api::GetDomainDiffRequestObject request) {
  if (!d_.Sync || !d_.OlderDomains) return NotImplemented(rc, "GetDomainDiff");
  auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
  auto id = syncDomainID(c, request.DomainId);
  if (!id) return shared::Written();
  const bool all = !request.Params.All.value_or("").empty();
  auto ctx = c.ToAppContext();
  model::Sync sync;
  Error err = inLiveDomain(*ctx, *id, [&](model::DBContext& tx, const model::Domain& domain) -> Error {
    auto diff = all ? d_.Sync->GetDiffFromAllAudits(tx, domain) : d_.Sync->GetDiffFromNotAppliedAudits(tx, domain);
    if (!diff) return diff.error();
    sync = std::move(diff->Sync);
    return Error();
  });
  if (err) {
    c.ResponseJSONError(err);
    return shared::Written();
  }
  c.RenderJSON(http::StatusOK, zc::json::Marshal(sync));
  return shared::Written();
}

// Announces that the domain needs a security sync, after its records are made again when reset is
// a true boolean text (any other text, "yes" among them, is false). The domain is not looked up:
// the sync of a domain that is not live finds nothing to push.
zc::openapi::Response Handler::DomainSync(zc::openapi::RequestContext& rc, api::DomainSyncRequestObject request) {
  if (!d_.Sync) return NotImplemented(rc, "DomainSync");
  auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
  auto id = syncDomainID(c, request.DomainId);
  if (!id) return shared::Written();
  auto reset = strconv::ParseBool(request.Params.Reset.value_or(""));
  const bool withReset = reset && *reset;
  auto ctx = c.ToAppContext();
  Error err = d_.Store->DoInTransactionMode(
      *ctx, [&](model::DBContext& tx) { return d_.Sync->PublishNeedSecuritySyncWithAuditReset(tx, *id, withReset); });
  if (err) {
    c.ResponseJSONError(err);
    return shared::Written();
  }
  rc.writer.WriteHeader(http::StatusOK);
  return shared::Written();
}

}  // namespace zc::s2s
