// Plate lists for the system's services: the lists a user may see (zarnexdata's reports), the
// comments of plate numbers by their VMS ids, and the one-off binding of every list to the nodes
// of its owner's domains. The plate-list application service does the work; the answers are bare
// JSON values, without the older APIs' envelope.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cloud/appservices/lpr/service.h"
#include "cloud/errors/apperror.h"
#include "cloud/handler/s2s/handler.h"
#include "cloud/handler/shared/convert.h"
#include "cloud/services/user/service.h"
#include "cloud/errors/store.h"
#include "cloud/store/postgres/store.h"
#include "common/json/codec.h"
#include "common/json/record.h"

namespace zc::s2s::records {

// A plate list as the system's services read it: empty members are left out, but its size.
struct PlateList {
  std::string Description;  // "description"
  int64_t ID = 0;           // "id"
  uint64_t ListSize = 0;    // "listSize"
  std::string Name;         // "name"
  int64_t OwnerID = 0;      // "ownerId"
  double Score = 0;         // "score"
  std::string VmsID;        // "vmsId"
};

struct NumberInfoQuery {
  std::vector<std::string> VmsIDs;  // "vmsIDs"
};

struct NumberInfoAnswer {
  std::vector<model::NumberInfo> NumberInfo;  // "numberInfo"
};

}  // namespace zc::s2s::records

template <>
struct zc::json::Describe<zc::s2s::records::PlateList> {
  using T = zc::s2s::records::PlateList;
  static constexpr auto fields =
      zc::Fields(Field("description", &T::Description, kOmitEmpty), Field("id", &T::ID, kOmitEmpty),
                 Field("listSize", &T::ListSize), Field("name", &T::Name, kOmitEmpty),
                 Field("ownerId", &T::OwnerID, kOmitEmpty), Field("score", &T::Score, kOmitEmpty),
                 Field("vmsId", &T::VmsID, kOmitEmpty));
};
template <>
struct zc::json::Describe<zc::s2s::records::NumberInfoQuery> {
  static constexpr auto fields = zc::Fields(Field("vmsIDs", &zc::s2s::records::NumberInfoQuery::VmsIDs));
};
template <>
struct zc::json::Describe<zc::s2s::records::NumberInfoAnswer> {
  static constexpr auto fields = zc::Fields(Field("numberInfo", &zc::s2s::records::NumberInfoAnswer::NumberInfo));
};

namespace zc::s2s {

namespace {

// The most bytes of a body of VMS ids (the route's own limit is the same).
constexpr int64_t kMaxNumberInfoBody = 1 << 20;

}  // namespace

zc::openapi::Response Handler::GetLPRListsInternal(zc::openapi::RequestContext& rc, api::GetLPRListsInternalRequestObject) {
  if (!d_.Plates || !d_.Users) return NotImplemented(rc, "GetLPRListsInternal");
  auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
  const auto& q = rc.request.Query();
  auto userID = ParseID(q.Get("userId"));
  if (!userID) {
    // The caller's mistake, named.
    const std::string why = q.Has("userId") ? fmt::format("query parameter userId is not a number: {}", q.Get("userId"))
                                            : std::string("query parameter userId doesn't exist");
    c.ResponseJSONError(apperror::NewValidationError("error.bad.request", why).Err());
    return shared::Written();
  }
  auto ctx = c.ToAppContext();
  auto user = d_.Users->GetUserByID(*ctx, *userID);
  if (!user) {
    Error err = Errorf("failed get user by id: {}", user.error());
    if (store::IsPGNoRowsErr(user.error())) {
      err = apperror::NewNotFoundError("error.not.found", fmt::format("user with id {} not found", *userID), err).Err();
    }
    c.ResponseJSONError(err);
    return shared::Written();
  }
  const int64_t limit = ParseID(q.Get("page[limit]")).value_or(20), offset = ParseID(q.Get("page[offset]")).value_or(0);
  appservices::lpr::LprSearchBasicParams page{.PageLimit = limit, .PageOffset = offset};
  // As version 3's paging: a negative bound is the caller's mistake.
  for (const auto& [name, value] : {std::pair{"page[limit]", limit}, std::pair{"page[offset]", offset}}) {
    if (value < 0) {
      c.ResponseJSONError(apperror::NewValidationError("error.bad.request", fmt::format("{} must not be negative", name)).Err());
      return shared::Written();
    }
  }
  auto lists = d_.Plates->GetLPRLists(*ctx, *user, page);
  if (!lists) {
    c.ResponseJSONError(lists.error());
    return shared::Written();
  }
  std::vector<records::PlateList> out;
  out.reserve(lists->size());
  for (const auto& l : *lists) {
    out.push_back({.Description = l.List.Description,
                   .ID = l.List.ID,
                   .ListSize = l.List.ListSize,
                   .Name = l.List.Name,
                   .OwnerID = l.List.OwnerID,
                   .Score = l.List.Score,
                   .VmsID = l.List.VmsID});
  }
  c.RenderJSON(http::StatusOK, json::Marshal(out));
  return shared::Written();
}

zc::openapi::Response Handler::GetLPRNumbersInfo(zc::openapi::RequestContext& rc, api::GetLPRNumbersInfoRequestObject) {
  if (!d_.Plates || !d_.Store) return NotImplemented(rc, "GetLPRNumbersInfo");
  auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
  records::NumberInfoQuery body;
  if (Error err = c.BindWithReadLimit(body, kMaxNumberInfoBody)) {
    c.ResponseJSONError(apperror::NewValidationError("error.bad.request", "bad request", err));
    return shared::Written();
  }
  auto ctx = c.ToAppContext();
  records::NumberInfoAnswer out;
  Error err = d_.Store->DoInTransactionMode(*ctx, [&](model::DBContext& tx) -> Error {
    auto info = d_.Plates->GetLPRNumbersInfoByIDs(tx, body.VmsIDs);
    if (!info) return info.error();
    out.NumberInfo = std::move(*info);
    return {};
  });
  if (err) {
    c.ResponseJSONError(err);
    return shared::Written();
  }
  c.RenderJSON(http::StatusOK, json::Marshal(out));
  return shared::Written();
}

zc::openapi::Response Handler::SyncLPRLists(zc::openapi::RequestContext& rc, api::SyncLPRListsRequestObject) {
  if (!d_.Plates) return NotImplemented(rc, "SyncLPRLists");
  auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
  auto ctx = c.ToAppContext();
  return answerNullOr(c, d_.Plates->SyncLPRListsWithNewMechanism(*ctx));
}

}  // namespace zc::s2s
