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

Result<Time> AppService::StreamLPRDiffsWithVersion(model::DBContext& ctx, const model::Domain& domain,
                                                   const std::string& serverName, const LPRSyncSink& sink,
                                                   size_t rowsBound, size_t pageRows) {
  auto [spanCtx, span] = tracing::Start(ctx.GetContext(), "GetLPRsDiff", tracing::SpanKind::Internal);
  const auto outer = ctx.GetContext();
  ctx.SetContext(spanCtx);
  span->SetAttribute("domainId", domain.ID);
  span->SetAttribute("serverName", serverName);
  auto end = [&](const Error& err) {
    if (err) span->SetStatus(tracing::StatusCode::Error, err.Message());
    span->End();
    ctx.SetContext(outer);
  };
  const auto limit = static_cast<int64_t>(std::max<size_t>(pageRows, 1));
  Time version;
  int64_t changedLists = 0, removedLists = 0, changedNumbers = 0, removedNumbers = 0;
  // A change stamped before the pull but committed after it read is not in what it reads; the
  // version handed out stays before it, so the server's next pull reads it (a change read twice
  // is applied again, to the same end).
  auto settled = p_.LPRBLService->Store().EarliestUncommittedChange(ctx);
  Error err = settled ? Error{} : settled.error();
  if (!err) err = inTx(ctx, [&](model::DBContext& tx) -> Error {
    // A run after a lost race starts the set anew.
    if (sink.Begin) sink.Begin();
    changedNumbers = removedNumbers = 0;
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
    auto changed = st.GetSharedChangedListsSince(tx, *reached, since, till);
    if (!changed) return changed.error();
    auto removed = st.GetSharedRemovedListsSince(tx, *reached, since, till);
    if (!removed) return removed.error();
    std::vector<model::LPRList> changedL = changed->value_or(std::vector<model::LPRList>());
    std::vector<model::LPRList> removedL = removed->value_or(std::vector<model::LPRList>());

    // The lists unbound in the window that reach the domain no more: removed, with the numbers
    // removed from them in the window.
    auto unbound = st.GetLPRListIDsUnBindedFromDomainNodesSince(tx, {leaf->ID}, since, till);
    if (!unbound) return Errorf("failed get unshared lpr list ids with error: {}", unbound.error());
    std::unordered_set<int64_t> reachedSet(reached->begin(), reached->end());
    std::vector<int64_t> lostIDs;
    for (int64_t id : *unbound) {
      if (!reachedSet.contains(id)) lostIDs.push_back(id);
    }
    auto lost = st.GetLPRListsByLPRListIDs(tx, lostIDs);
    if (!lost) return lost.error();
    std::vector<int64_t> goneFrom;
    for (const auto& l : *lost) goneFrom.push_back(l.ID);
    removedL.insert(removedL.end(), lost->begin(), lost->end());
    changedLists = static_cast<int64_t>(changedL.size());
    removedLists = static_cast<int64_t>(removedL.size());
    if (Error e = sink.Lists(std::move(changedL), std::move(removedL))) return e;

    // The numbers a page at a time, each page handed over before the next is read (all in this
    // transaction's one snapshot).
    struct Window {
      bool removed;
      const std::vector<int64_t>* lists;
      const char* what;
    };
    for (const Window& w : {Window{false, &*reached, "changed numbers"}, Window{true, &*reached, "removed numbers"},
                            Window{true, &goneFrom, "removed numbers from unshared lists"}}) {
      for (int64_t after = 0;;) {
        if (Error e = tx.GetContext().Err()) return e;
        auto page = st.GetSharedNumbersSincePage(tx, w.removed, *w.lists, since, till, after, limit);
        if (!page) return Errorf("failed get {} with error: {}", w.what, page.error());
        if (page->empty()) break;
        after = page->back().ID;
        const size_t n = page->size();
        (w.removed ? removedNumbers : changedNumbers) += static_cast<int64_t>(n);
        if (rowsBound > 0 && static_cast<size_t>(changedNumbers + removedNumbers) > rowsBound) {
          return ErrChangeSetNeedsLargeShare();
        }
        if (Error e = sink.Numbers(w.removed, std::move(*page))) return e;
        if (n < static_cast<size_t>(limit)) break;
      }
    }
    version = std::min(till, *settled);
    return {};
  });
  if (!err) {
    span->SetAttribute("lists.changed_count", changedLists);
    span->SetAttribute("lists.removed_count", removedLists);
    span->SetAttribute("numbers.changed_count", changedNumbers);
    span->SetAttribute("numbers.removed_count", removedNumbers);
    span->SetStatus(tracing::StatusCode::Ok);
  }
  end(err);
  if (err) return Fail(err);
  return version;
}

Result<LPRSyncStatus> AppService::GetLPRDiffsWithVersion(model::DBContext& ctx, const model::Domain& domain,
                                                         const std::string& serverName) {
  LPRSyncStatus out;
  LPRSyncSink sink{
      .Begin = [&] { out = LPRSyncStatus{}; },
      .Lists =
          [&](std::vector<model::LPRList>&& changed, std::vector<model::LPRList>&& removed) -> Error {
            out.ChangedLists = std::move(changed);
            out.RemovedLists = std::move(removed);
            return {};
          },
      .Numbers =
          [&](bool removed, std::vector<model::LPRNumber>&& page) -> Error {
            auto& to = removed ? out.RemovedNumbers : out.ChangedNumbers;
            to.insert(to.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
            return {};
          },
  };
  http::AnswerBudget::Lease share;
  size_t rows = 0;
  auto version = ReadWithChangeSetShare<Time>(ctx.GetContext(), share, [&](size_t rowsBound) -> Result<Time> {
    auto got = StreamLPRDiffsWithVersion(ctx, domain, serverName, sink, rowsBound);
    rows = out.ChangedNumbers.size() + out.RemovedNumbers.size();
    return got;
  });
  GiveBackChangeSetShare(share, rows);
  if (!version) return Fail(version.error());
  out.Version = *version;
  return out;
}

}  // namespace zc::appservices::lpr
