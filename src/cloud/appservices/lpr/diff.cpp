// The changes that one VMS server of a domain fetches: the plate lists and numbers changed and
// removed since the version it last reported, and the version to report once it applied them.
// The domain tree comes from the older layer's role service, which serves the role port.
#include "cloud/appservices/lpr/service.h"

#include <algorithm>
#include <unordered_set>

#include "cloud/appservices/infrastructure/transactor/transactor.h"
#include "cloud/appservices/lpr/builds.h"
#include "cloud/appservices/lpr/internal.h"
#include "cloud/model/domain.h"
#include "cloud/service/role/service.h"
#include "cloud/store/postgres/store.h"
#include "common/tracing/trace.h"

namespace zc::appservices::lpr {

namespace {

// The rows move: a set of a million numbers is never held twice.
template <class T>
void Append(std::vector<T>& to, std::optional<std::vector<T>>&& from) {
  if (!from) return;
  if (to.empty()) {
    to = std::move(*from);
    return;
  }
  to.insert(to.end(), std::make_move_iterator(from->begin()), std::make_move_iterator(from->end()));
}

}  // namespace

Result<LPRSyncStatus> AppService::GetLPRDiffsWithVersion(model::DBContext& ctx, const model::Domain& domain,
                                                         const std::string& serverName,
                                                         std::shared_ptr<void>* place) {
  auto [spanCtx, span] = tracing::Start(ctx.GetContext(), "GetLPRsDiff", tracing::SpanKind::Internal);
  const auto outer = ctx.GetContext();
  ctx.SetContext(spanCtx);
  span->SetAttribute("domainId", domain.ID);
  span->SetAttribute("serverName", serverName);
  // A place among the change sets the process holds, before any row is read (given
  // back after the rows of a failed read are freed).
  auto held = ChangeSetBuilds::Process().Take(ctx.GetContext());
  if (!held) {
    span->SetStatus(tracing::StatusCode::Error, held.error().Message());
    span->End();
    ctx.SetContext(outer);
    return Fail(held.error());
  }
  LPRSyncStatus out;
  // A change stamped before the pull but committed after it read is not in what it reads; the
  // version handed out stays before it, so the server's next pull reads it (a change read twice
  // is applied again, to the same end).
  auto settled = p_.LPRBLService->Store().EarliestUncommittedChange(ctx);
  Error err = settled ? Error{} : settled.error();
  if (!err) err = inTx(ctx, [&](model::DBContext& tx) -> Error {
    out = LPRSyncStatus{};
    auto stored = p_.SyncBLService->GetLPRSyncStatus(tx, domain, serverName);
    if (!stored) return stored.error();
    const Time since = stored->DomainVersion;
    const Time till = Time::Now();
    span->SetAttribute("diff.since", since.FormatRFC3339Nano());
    span->SetAttribute("diff.till", till.FormatRFC3339Nano());
    auto leaf = p_.RoleBLService->FindDomainNodeByDomain(tx, domain);
    if (!leaf) return Errorf("failed find domain node by domain with error: {}", leaf.error());
    auto& st = p_.LPRBLService->Store();
    auto reached = st.GetLPRListIDsBindedToDomainNodes(tx, {leaf->ID});
    if (!reached) return reached.error();
    auto changedLists = st.GetSharedChangedListsSince(tx, *reached, since, till);
    if (!changedLists) return changedLists.error();
    auto removedLists = st.GetSharedRemovedListsSince(tx, *reached, since, till);
    if (!removedLists) return removedLists.error();
    auto changedNumbers = st.GetSharedChangedNumbersSince(tx, *reached, since, till);
    if (!changedNumbers) return changedNumbers.error();
    auto removedNumbers = st.GetSharedRemovedNumbersSince(tx, *reached, since, till);
    if (!removedNumbers) return removedNumbers.error();
    Append(out.ChangedLists, std::move(*changedLists));
    Append(out.RemovedLists, std::move(*removedLists));
    Append(out.ChangedNumbers, std::move(*changedNumbers));
    Append(out.RemovedNumbers, std::move(*removedNumbers));

    auto unbound = st.GetLPRListIDsUnBindedFromDomainNodesSince(tx, {leaf->ID}, since, till);
    if (!unbound) return Errorf("failed get unshared lpr list ids with error: {}", unbound.error());
    std::unordered_set<int64_t> reachedSet(reached->begin(), reached->end());
    std::vector<int64_t> lostIDs;
    for (int64_t id : *unbound) {
      if (!reachedSet.contains(id)) lostIDs.push_back(id);
    }
    auto lost = st.GetLPRListsByLPRListIDs(tx, lostIDs);
    if (!lost) return lost.error();
    if (!lost->empty()) {
      std::vector<int64_t> ids;
      for (const auto& l : *lost) ids.push_back(l.ID);
      auto gone = st.GetSharedRemovedNumbersSince(tx, ids, since, till);
      if (!gone) return Errorf("failed get removed numbers from unshared lists with error: {}", gone.error());
      out.RemovedLists.insert(out.RemovedLists.end(), lost->begin(), lost->end());
      Append(out.RemovedNumbers, std::move(*gone));
    }
    out.Version = std::min(till, *settled);
    return {};
  });
  if (err) {
    span->SetStatus(tracing::StatusCode::Error, err.Message());
  } else {
    span->SetAttribute("lists.changed_count", static_cast<int64_t>(out.ChangedLists.size()));
    span->SetAttribute("lists.removed_count", static_cast<int64_t>(out.RemovedLists.size()));
    span->SetAttribute("numbers.changed_count", static_cast<int64_t>(out.ChangedNumbers.size()));
    span->SetAttribute("numbers.removed_count", static_cast<int64_t>(out.RemovedNumbers.size()));
    span->SetStatus(tracing::StatusCode::Ok);
    ChangeSetBuilds::Process().NoteRows(out.ChangedNumbers.size() + out.RemovedNumbers.size());
    if (place) *place = std::move(*held);
  }
  span->End();
  ctx.SetContext(outer);
  if (err) return Fail(err);
  return out;
}

}  // namespace zc::appservices::lpr
