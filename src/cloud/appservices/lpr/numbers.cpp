// The plate numbers of a list: adding a batch, changing, deleting, bulk-deleting, moving and
// listing page by page with a search and the links to their reference images.
#include "cloud/appservices/lpr/service.h"

#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cloud/appservices/infrastructure/audit/audit.h"
#include "cloud/appservices/infrastructure/transactor/transactor.h"
#include "cloud/appservices/lpr/internal.h"
#include "cloud/errors/apperror.h"
#include "cloud/errors/store.h"
#include "cloud/model/audit.h"
#include "cloud/services/globalperms/service.h"
#include "cloud/store/postgres/store.h"
#include "cloud/util/keyboardlayout/keyboardlayout.h"

namespace zc::appservices::lpr {

namespace {

// Lower case of Latin and Cyrillic letters; other bytes as they are.
std::string LowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 'A' && b <= 'Z') {
      out.push_back(static_cast<char>(b + 32));
    } else if ((b == 0xD0 || b == 0xD1) && i + 1 < s.size()) {
      char32_t c = char32_t(b & 0x1F) << 6 | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
      if (c >= 0x410 && c <= 0x42F) c += 0x20;
      else if (c >= 0x400 && c <= 0x40F) c += 0x50;
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      ++i;
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  return out;
}

}  // namespace

Result<std::vector<model::LPRNumber>> AppService::AddNumbersToList(model::DBContext& ctx, const model::User& user,
                                                                   int64_t listID,
                                                                   const std::vector<AddNumberParams>& items) {
  std::optional<model::LPRList> list;
  std::string written;
  // The numbers are written in one transaction with the list's row (ListRow::kTouch): a deletion
  // of the list committed first leaves no list to add to, one that comes later deletes them too.
  auto write = [&](model::DBContext& tx) -> Result<std::vector<model::LPRNumber>> {
    if (auto err = p_.GlobalPermsBLService->CheckUserCanManageLPR(tx, user)) return Fail(err);
    auto got = liveList(tx, listID, true, ListRow::kTouch);
    if (!got) return Fail(got.error());
    list = *got;
    if (auto err = CheckUserHasAccessToList(tx, user, *list, true)) {
      if (Is(err, ErrNoAccessToList())) {
        return Fail(apperror::NewForbiddenError("error.no.permission.add.numbers", "user has not access to lpr list for add")
                        .Err());
      }
      return Fail(Errorf("failed check access to lpr list with error: {}", err));
    }
    if (items.size() > kMaxNumbersPerAdd) {
      return Fail(apperror::NewValidationError("error.too.many.numbers.add",
                                               "too many numbers for add, maximum for 1 chunk 1000")
                      .Err());
    }
    const Time now = Time::Now();
    std::vector<model::LPRNumber> rows;
    rows.reserve(items.size());
    for (const auto& it : items) {
      auto normal = NormalNumber(it.Number);
      if (!normal) return Fail(normal.error());
      rows.push_back(model::LPRNumber{.Number = std::move(*normal),
                                      .LPRListVmsID = list->VmsID,
                                      .Comment = it.Comment,
                                      .LPRListID = list->ID,
                                      .CreateTime = now,
                                      .ChangeTime = now,
                                      .ExpiresAt = it.ExpiresAt});
    }
    auto saved = p_.LPRBLService->Store().UpsertPlateNumbersWithUpdateWithReturn(tx, rows);
    if (!saved) return Fail(Errorf("failed add numbers tp store with error: {}", saved.error()));
    return saved->value_or(std::vector<model::LPRNumber>{});
  };
  auto run = [&]() -> Result<std::vector<model::LPRNumber>> {
    for (const auto& it : items) {
      if (auto err = CheckNumberItem(it.Number, it.Comment)) return Fail(err);
    }
    std::vector<model::LPRNumber> out;
    Error err = inListWriteTx(ctx, [&](model::DBContext& tx) -> Error {
      auto made = write(tx);
      if (!made) return made.error();
      out = std::move(*made);
      return {};
    });
    if (err) return Fail(err);
    std::vector<std::string> texts;
    for (const auto& n : out) texts.push_back(n.Number);
    written = fmt::format("{}", fmt::join(texts, ", "));
    if (auto err = announceListIDs(ctx, {list->ID})) return Fail(Errorf("failed sync LPRs with error: {}", err));
    return out;
  };
  auto out = run();
  if (auto* msg = auditOf(ctx); msg && list) {
    msg->WithAdditionalParam("listName", loose::Value(list->Name));
    msg->WithAdditionalParam("number", loose::Value(written));
  }
  audit(ctx, "audit.lpr.list.number.add", out ? Error() : out.error());
  return out;
}

Error AppService::UpdateLPRNumber(model::DBContext& ctx, const model::User& user, int64_t numberID,
                                  const services::lpr::UpdateNumberParams& p) {
  std::optional<model::LPRList> list;
  std::optional<std::string> oldNumber;
  Error err;
  if (!p.Number && !p.Comment && !p.ExpiresAt) {
    err = apperror::NewValidationError("error.bad.request", "bad request", NewError("parameters not set for update"));
  } else {
    err = inTx(ctx, [&](model::DBContext& tx) -> Error {
      if (auto e = p_.GlobalPermsBLService->CheckUserCanManageLPR(tx, user)) return e;
      auto& st = p_.LPRBLService->Store();
      auto number = st.GetLPRNumberByID(tx, numberID);
      if (!number) {
        if (Is(number.error(), store::ErrEntryNotFound())) {
          return apperror::NewNotFoundError("error.lpr.number.not.found", "plate number not found", number.error());
        }
        return Errorf("failed get plate number with error: {}", number.error());
      }
      auto got = st.GetLPRListByNumberID(tx, numberID);
      if (!got) return got.error();
      list = *got;
      oldNumber = number->Number;
      if (auto e = checkEditAccess(tx, user, *list)) return e;
      return p_.LPRBLService->UpdateLPRNumber(tx, p, *number);
    });
    if (!err) err = announceListIDs(ctx, {list->ID});
  }
  if (auto* msg = auditOf(ctx); msg && list && oldNumber) {
    msg->WithAdditionalParam("listName", loose::Value(list->Name));
    msg->WithAdditionalParam("oldNumber", loose::Value(*oldNumber));
    msg->WithAdditionalParam("newNumber", p.Number ? loose::Value(*p.Number) : loose::Value(nullptr));
  }
  audit(ctx, "audit.lpr.list.number.update", err);
  return err;
}

Error AppService::DeleteLPRNumber(model::DBContext& ctx, const model::User& user, int64_t numberID) {
  std::optional<model::LPRList> list;
  std::optional<model::LPRNumber> number;
  Error err = inTx(ctx, [&](model::DBContext& tx) -> Error {
    if (auto e = p_.GlobalPermsBLService->CheckUserCanManageLPR(tx, user)) return e;
    auto& st = p_.LPRBLService->Store();
    auto got = st.GetLPRListByNumberID(tx, numberID);
    if (!got) return got.error();
    auto n = st.GetLPRNumberByID(tx, numberID);
    if (!n) return n.error();
    list = *got;
    number = *n;
    if (auto e = checkEditAccess(tx, user, *list)) return e;
    if (auto e = st.MarkLPRNumbersAsDeleted(tx, {numberID})) return e;
    return expireImages(tx, {*number});
  });
  if (!err) err = announceListIDs(ctx, {list->ID});
  if (auto* msg = auditOf(ctx); msg && list && number) {
    msg->WithAdditionalParam("listName", loose::Value(list->Name));
    msg->WithAdditionalParam("lpr number", loose::Value(number->Number));
  }
  audit(ctx, "audit.lpr.list.number.delete", err);
  return err;
}

Error AppService::BulkDeleteLPRNumbers(model::DBContext& ctx, const model::User& user,
                                       const std::vector<int64_t>& numberIDs) {
  std::vector<model::LPRList> lists;
  Error err = inTx(ctx, [&](model::DBContext& tx) -> Error {
    if (auto e = p_.GlobalPermsBLService->CheckUserCanManageLPR(tx, user)) return e;
    auto& st = p_.LPRBLService->Store();
    auto got = numberIDs.empty() ? Result<std::vector<model::LPRList>>(std::vector<model::LPRList>{})
                                 : st.GetLPRListsByNumberIDs(tx, numberIDs);
    if (!got) return got.error();
    if (got->empty()) {
      return apperror::NewValidationError("error.bad.request", "bad request", NewError("not found lpt lists for numbers"));
    }
    lists = *got;
    auto numbers = st.GetLPRNumberByIDs(tx, numberIDs);
    if (!numbers) return numbers.error();
    for (const auto& l : lists) {
      if (auto e = checkEditAccess(tx, user, l)) return e;
    }
    if (auto e = st.MarkLPRNumbersAsDeleted(tx, numberIDs)) return e;
    return expireImages(tx, *numbers);
  });
  if (!err) err = announceLists(ctx, lists);
  if (auto* msg = auditOf(ctx); msg && !lists.empty()) {
    msg->WithAdditionalParam("listName", loose::Value(lists.front().Name));
    msg->WithAdditionalParam("deletedNumbersCount", loose::Value(static_cast<int64_t>(numberIDs.size())));
  }
  audit(ctx, "audit.lpr.numbers.bulk.delete", err);
  return err;
}

Error AppService::MoveLPRNumbers(model::DBContext& ctx, const model::User& user, int64_t destinationID,
                                 const std::vector<int64_t>& numberIDs) {
  std::vector<model::LPRList> concerned;
  size_t movedCount = 0;
  Error err = inTx(ctx, [&](model::DBContext& tx) -> Error {
    if (auto e = p_.GlobalPermsBLService->CheckUserCanManageLPR(tx, user)) return e;
    auto lists = p_.LPRBLService->GetListsForMove(tx, numberIDs, destinationID);
    if (!lists) return lists.error();
    concerned = lists->Sources;
    concerned.push_back(lists->Destination);
    std::vector<int64_t> ids;
    for (const auto& l : concerned) {
      if (auto e = checkEditAccess(tx, user, l)) return e;
      ids.push_back(l.ID);
    }
    auto moved = p_.LPRBLService->MoveNumbers(tx, numberIDs, lists->Destination, ids);
    if (!moved) return moved.error();
    movedCount = moved->size();
    tx.Log()
        .WithField("toLPRListID", destinationID)
        .WithField("LPRNumberIDs", fmt::format("{}", numberIDs))
        .Debug("LPR numbers moved to another toLPRList");
    // The moved rows leave their reference images behind: those expire.
    return expireImages(tx, *moved);
  });
  if (!err) err = announceLists(ctx, concerned);
  if (auto* msg = auditOf(ctx); msg && !err && concerned.size() > 1) {
    msg->WithAdditionalParam("movedToList", loose::Value(concerned.back().Name));
    msg->WithAdditionalParam("movedFromList", loose::Value(concerned.front().Name));
    // The older layer counts the numbers found, the newer the ids asked for.
    msg->WithAdditionalParam("movedNumbersCount",
                             loose::Value(static_cast<int64_t>(p_.OlderLayer ? movedCount : numberIDs.size())));
  }
  audit(ctx, "audit.lpr.numbers.bulk.move", err);
  return err;
}

Result<std::pair<std::vector<model::LPRNumber>, int64_t>> AppService::GetLPRListNumbers(
    model::DBContext& ctx, const model::User& user, const QueryParamsGetLPRNumberList& q) {
  auto [limit, offset] = PageOf(q.Page);
  std::optional<model::LPRFilter> filter;
  if (q.SearchParam) {
    auto normal = util::ReplaceCyrillicLetters(util::ToUpperUnicode(*q.SearchParam));
    if (!normal) {
      // A search text that no number can hold is the caller's mistake, named with its value.
      return Fail(apperror::NewValidationError("error.plate.number.contains.incorrect.symbols",
                                               fmt::format("filter[any]: {}", normal.error().Message()), normal.error())
                      .WithValue("filter[any]", *q.SearchParam)
                      .Err());
    }
    filter = model::LPRFilter{.Number = util::ToUpperUnicode(*normal), .Comment = LowerText(*q.SearchParam)};
  }
  std::vector<model::LPRNumber> page;
  int64_t total = 0;
  Error err = inTx(ctx, [&](model::DBContext& tx) -> Error {
    auto list = liveList(tx, q.LPRListID, true);
    if (!list) return list.error();
    if (auto e = CheckUserHasAccessToList(tx, user, *list, false)) {
      if (Is(e, ErrNoAccessToList())) {
        return apperror::NewForbiddenError("error.permission.denied.get.lists", "user has no permission to get these lists");
      }
      return e;
    }
    auto& st = p_.LPRBLService->Store();
    auto got = st.GetNumbersByLPRListWithPagination(tx, q.LPRListID, limit, offset, filter, q.Page.DataType,
                                                    q.Page.RowName, q.Page.Order);
    if (!got) return got.error();
    // The total is that of the search, so that a client can page through what it found.
    auto size = filter ? st.CountLPRNumbersMatching(tx, q.LPRListID, *filter) : st.GetLPRListSize(tx, q.LPRListID);
    if (!size) return size.error();
    total = *size;
    for (auto& n : *got) {
      if (!n.FileInfoId) continue;
      auto file = p_.UploaderBLService->GetFileInfoByID(tx, *n.FileInfoId);
      if (!file) return Errorf("failed get file info by id: {}", file.error());
      n.PreviewLink = p_.UploaderBLService->CreateLinks(file->Key).ThumbnailLink;
    }
    page = std::move(*got);
    return {};
  });
  if (err) return Fail(err);
  return std::pair{std::move(page), total};
}

Result<std::vector<model::LPRNumber>> AppService::GetNumbersByLPRList(model::DBContext& ctx, int64_t listID) {
  std::vector<model::LPRNumber> out;
  Error err = inTx(ctx, [&](model::DBContext& tx) -> Error {
    auto got = p_.LPRBLService->Store().GetNumbersByLPRList(tx, listID);
    if (!got) return got.error();
    out = std::move(*got);
    return {};
  });
  if (err) return Fail(err);
  return out;
}

Result<model::LPRNumber> AppService::GetLPRNumberByID(model::DBContext& ctx, int64_t numberID) {
  model::LPRNumber out;
  Error err = inTx(ctx, [&](model::DBContext& tx) -> Error {
    auto got = p_.LPRBLService->Store().GetLPRNumberByID(tx, numberID);
    if (!got) return got.error();
    out = std::move(*got);
    return {};
  });
  if (err) return Fail(err);
  return out;
}

Result<std::vector<model::NumberInfo>> AppService::GetLPRNumbersInfoByIDs(model::DBContext& ctx,
                                                                          const std::vector<std::string>& vmsIDs) {
  return p_.LPRBLService->Store().GetLPRNumbersInfoByVMSID(ctx, vmsIDs);
}

}  // namespace zc::appservices::lpr
