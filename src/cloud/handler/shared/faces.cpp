#include "cloud/handler/shared/faces.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cloud/handler/shared/files.h"
#include "cloud/handler/shared/multipart.h"
#include "cloud/handler/shared/ratelimit.h"
#include "cloud/errors/apperror.h"
#include "cloud/model/appcontext/appcontext.h"
#include "cloud/model/audit.h"
#include "cloud/model/watchlists.h"
#include "cloud/service/face/service.h"
#include "cloud/service/uploader/service.h"
#include "cloud/services/globalperms/service.h"
#include "cloud/errors/store.h"
#include "cloud/store/postgres/store.h"
#include "cloud/store/postgres/user_store.h"
#include "cloud/util/paging.h"
#include "cloud/util/text.h"
#include "common/http/clientip.h"
#include "common/io/io.h"
#include "common/json/codec.h"
#include "common/json/record.h"
#include "common/strconv/strconv.h"
#include "common/uuid.h"

namespace zc::shared::facerecords {

struct FaceListParams {
  std::string Name;
  std::string Description;
  double Score = 0;
};
struct FaceListWithFlags {
  int64_t ID = 0;
  int64_t OwnerID = 0;
  std::string Name;
  std::string Description;
  std::optional<double> Score;
  std::string VmsID;
  bool CanEdit = false;
  bool IsShared = false;
};
struct UpdateFaceBody {
  model::FaceMetaParams Meta;
};
struct ListFacesItem {
  int64_t ID = 0;
  std::string DownloadLink;
  std::string PreviewLink;
  std::string CreateTime;
  model::FaceMetaParams Meta;
};
struct ListFacesResult {
  std::vector<ListFacesItem> Faces;
  int64_t TotalCount = 0;
};
struct UploadFaceResultItem {
  int64_t ID = 0;
};
struct BulkUploadFaceItem {
  std::optional<int64_t> ID;
  std::string Filename;
  bool Failed = false;
};
struct PreviewsParams {
  std::vector<std::string> VmsIDs;
};
struct PreviewsResponse {
  std::vector<model::FacePreview> FacePreviews;
};
// The success envelope of the face answers, its keys in this order.
struct FaceEnvelope {
  std::string Result = "Ok";
  int StatusCode = 200;
  zc::json::RawMessage ResultObject;
};

}  // namespace zc::shared::facerecords

namespace fr = zc::shared::facerecords;

template <>
struct zc::json::Describe<fr::FaceListParams> {
  using T = fr::FaceListParams;
  static constexpr auto fields =
      zc::Fields(Field("name", &T::Name), Field("description", &T::Description), Field("score", &T::Score));
};
template <>
struct zc::json::Describe<fr::FaceListWithFlags> {
  using T = fr::FaceListWithFlags;
  static constexpr auto fields = zc::Fields(
      Field("id", &T::ID), Field("owner_id", &T::OwnerID), Field("name", &T::Name), Field("description", &T::Description),
      Field("score", &T::Score), Field("vms_id", &T::VmsID), Field("canEdit", &T::CanEdit),
      Field("isShared", &T::IsShared));
};
template <>
struct zc::json::Describe<fr::UpdateFaceBody> {
  using T = fr::UpdateFaceBody;
  static constexpr auto fields = zc::Fields(Field("meta", &T::Meta));
};
template <>
struct zc::json::Describe<fr::ListFacesItem> {
  using T = fr::ListFacesItem;
  static constexpr auto fields =
      zc::Fields(Field("id", &T::ID), Field("downloadLink", &T::DownloadLink), Field("previewLink", &T::PreviewLink),
                 Field("createTime", &T::CreateTime), Field("meta", &T::Meta));
};
template <>
struct zc::json::Describe<fr::ListFacesResult> {
  using T = fr::ListFacesResult;
  static constexpr auto fields = zc::Fields(Field("faces", &T::Faces), Field("totalCount", &T::TotalCount));
};
template <>
struct zc::json::Describe<fr::UploadFaceResultItem> {
  using T = fr::UploadFaceResultItem;
  static constexpr auto fields = zc::Fields(Field("id", &T::ID));
};
template <>
struct zc::json::Describe<fr::BulkUploadFaceItem> {
  using T = fr::BulkUploadFaceItem;
  static constexpr auto fields = zc::Fields(Field("id", &T::ID, kOmitNull), Field("filename", &T::Filename),
                                            Field("failed", &T::Failed));
};
template <>
struct zc::json::Describe<fr::PreviewsParams> {
  using T = fr::PreviewsParams;
  static constexpr auto fields = zc::Fields(Field("vmsIDs", &T::VmsIDs));
};
template <>
struct zc::json::Describe<fr::FaceEnvelope> {
  using T = fr::FaceEnvelope;
  static constexpr auto fields = zc::Fields(Field("result", &T::Result), Field("statusCode", &T::StatusCode),
                                            Field("resultObject", &T::ResultObject));
};
template <>
struct zc::json::Describe<fr::PreviewsResponse> {
  using T = fr::PreviewsResponse;
  static constexpr auto fields = zc::Fields(Field("facePreviews", &T::FacePreviews));
};

namespace zc::shared {

using namespace facerecords;

namespace {

constexpr int64_t kMaxFaceBodyBytes = 1024 * 1024;

Error FaceBadRequest(const Error& cause) {
  return apperror::NewValidationError("error.bad.request", "bad request", cause);
}

// The photo's first bytes handed back before the rest of the body.
class ReplayReader final : public io::Reader {
 public:
  ReplayReader(std::string head, io::Reader& rest) : head_(std::move(head)), rest_(rest) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (at_ < head_.size()) {
      const size_t take = std::min(n, head_.size() - at_);
      std::copy_n(head_.data() + at_, take, buf);
      at_ += take;
      return take;
    }
    return rest_.Read(buf, n);
  }

 private:
  std::string head_;
  size_t at_ = 0;
  io::Reader& rest_;
};

// The parts of a multipart body as the face service reads them.
class FaceParts final : public service::face::UploadParts {
 public:
  explicit FaceParts(MultipartReader& r) : r_(r) {}
  Result<std::optional<service::face::UploadPart>> Next() override {
    auto part = r_.NextPart();
    if (!part) return Fail(part.error());
    if (!*part) return std::optional<service::face::UploadPart>();
    return std::optional<service::face::UploadPart>(service::face::UploadPart{
        .FileName = (*part)->FileName, .ContentType = (*part)->ContentType, .Body = (*part)->Body});
  }

 private:
  MultipartReader& r_;
};

std::shared_ptr<model::AuditMessage> AuditFor(model::ZCContext& c, const model::User& user) {
  auto msg = std::make_shared<model::AuditMessage>();
  msg->SetUser(&user);
  msg->SetTZ(std::string(c.Request().header.Get("Time-Zone")));
  msg->SetIP(http::ClientIP(c.Request()));
  return msg;
}

// The lists the user sees, with his flags.
Result<std::vector<FaceListWithFlags>> VisibleLists(service::face::Service& faces, model::DBContext& ctx,
                                                     const model::User& user) {
  auto lists = faces.GetFaceListDescriptions(ctx, user);
  if (!lists) return Fail(lists.error());
  std::vector<FaceListWithFlags> out;
  out.reserve(lists->size());
  for (auto& l : *lists) {
    out.push_back({.ID = l.List.ID,
                   .OwnerID = l.List.OwnerID,
                   .Name = std::move(l.List.Name),
                   .Description = std::move(l.List.Description),
                   .Score = l.List.Score,
                   .VmsID = std::move(l.List.VmsID),
                   .CanEdit = l.CanEdit,
                   .IsShared = l.IsShared});
  }
  return out;
}

// {"result": "Ok", "statusCode": status, "resultObject": value} with the status.
template <class T>
void AnswerFaces(model::ZCContext& c, int status, const T& value) {
  if (const auto* v = c.Get(model::kXRequestIDKey)) {
    if (const auto* id = std::any_cast<std::string>(v)) c.Writer().Header().Set("X-Request-Id", *id);
  }
  c.RenderJSON(status, zc::json::Marshal(FaceEnvelope{.StatusCode = status,
                                                      .ResultObject = zc::json::RawMessage(zc::json::Marshal(value))}));
}

const model::FaceListDescription& CheckedList(const model::ZCContext& c) {
  return std::any_cast<const model::FaceListDescription&>(c.GetFaceListFromContext());
}

}  // namespace

bool IsAcceptedFacePhotoType(std::string_view contentType) {
  return contentType == "image/jpeg" || contentType == "image/png" || contentType == "image/gif";
}

bool PhotoContentMatches(std::string_view head, std::string_view contentType) {
  if (contentType == "image/jpeg") return head.starts_with("\xFF\xD8\xFF");
  if (contentType == "image/png") return head.starts_with(std::string_view("\x89PNG\r\n\x1A\n", 8));
  if (contentType == "image/gif") return head.starts_with("GIF87a") || head.starts_with("GIF89a");
  return false;
}

FaceListHandlerShared::FaceListHandlerShared(FaceHandlerDeps d) : d_(std::move(d)) {}

void FaceListHandlerShared::logAudit(model::DBContext& ctx, model::AuditMessage& msg, const std::string& key,
                                     const Error& err) {
  msg.Init(key, err);
  if (d_.Audit) d_.Audit->LogUserAction(ctx, msg);
}

// ---- access checks ----

bool FaceListHandlerShared::CheckFaceListInPath(model::ZCContext& c, int64_t listID, bool forEdit) {
  auto user = c.GetUserFromContext();
  auto ctx = c.ToAppContext();
  std::optional<model::FaceListDescription> found;
  Error err = d_.Store->DoInTransactionMode(*ctx, [&](model::DBContext& tx) -> Error {
    if (Error e = d_.GlobalPerms->CheckUserCanManageFaces(tx, *user)) return e;
    auto list = d_.Faces->GetFaceListDescription(tx, listID);
    if (!list) {
      if (store::IsPGNoRowsErr(list.error())) {
        return apperror::NewNotFoundError("error.face.list.not.found", "face list not found", list.error());
      }
      return list.error();
    }
    if (Error e = d_.Faces->UserHasAccessToFaceLists(tx, *user, {*list}, forEdit)) {
      if (e == service::face::ErrUserHasNotAccessToFaceList()) return apperror::NewForbiddenError("error.forbidden", "error.forbidden", e);
      return e;
    }
    found = std::move(*list);
    return Error();
  });
  if (err) {
    c.ResponseJSONError(err);
    return false;
  }
  c.SetFaceList(std::move(*found));
  return true;
}

bool FaceListHandlerShared::CheckFaceInPath(model::ZCContext& c, int64_t faceID) {
  auto ctx = c.ToAppContext();
  auto list = d_.Faces->GetFaceListDescriptionByFaceID(*ctx, faceID);
  if (!list) {
    if (store::IsPGNoRowsErr(list.error())) {
      c.ResponseJSONError(apperror::NewNotFoundError("error.not.found", "error.not.found", list.error()));
    } else {
      c.ResponseJSONError(list.error());
    }
    return false;
  }
  return CheckFaceListInPath(c, list->ID, true);
}

// ---- lists ----

void FaceListHandlerShared::answerVisibleLists(model::ZCContext& c,
                                               const std::function<Result<model::User>(model::DBContext&)>& who) {
  auto ctx = c.ToAppContext();
  std::vector<FaceListWithFlags> out;
  Error err = d_.Store->DoInTransactionMode(*ctx, [&](model::DBContext& tx) -> Error {
    auto user = who(tx);
    if (!user) return user.error();
    auto lists = VisibleLists(*d_.Faces, tx, *user);
    if (!lists) return lists.error();
    out = std::move(*lists);
    return Error();
  });
  if (err) return c.ResponseJSONError(err);
  AnswerFaces(c, http::StatusOK, out);
}

void FaceListHandlerShared::GetFaceLists(model::ZCContext& c) {
  auto user = c.GetUserFromContext();
  answerVisibleLists(c, [&](model::DBContext&) -> Result<model::User> { return *user; });
}

void FaceListHandlerShared::GetFaceListsInternal(model::ZCContext& c) {
  auto id = strconv::ParseInt(c.Request().Query().Get("userId"));
  // A missing or unreadable user id, and a user that is not there, are the caller's mistakes.
  if (!id) {
    return c.ResponseJSONError(
        apperror::NewValidationError("error.bad.request", fmt::format("failed read userId: {}", id.error())).Err());
  }
  answerVisibleLists(c, [&](model::DBContext& tx) -> Result<model::User> {
    auto user = store::UserPQStore(*d_.Store).GetUserByID(tx, *id);
    if (!user && store::IsPGNoRowsErr(user.error())) {
      return Fail(apperror::NewNotFoundError("error.not.found", fmt::format("user with id {} not found", *id)).Err());
    }
    return user;
  });
}

void FaceListHandlerShared::CreateFaceList(model::ZCContext& c) {
  auto user = c.GetUserFromContext();
  auto ctx = c.ToAppContext();
  auto msg = AuditFor(c, *user);
  FaceListParams body;
  Error err = c.BindWithReadLimit(body, kMaxFaceBodyBytes);
  std::optional<model::FaceListDescription> made;
  if (err) {
    err = FaceBadRequest(err);
  } else {
    msg->WithAdditionalParam("listName", loose::Value(body.Name));
    err = d_.Store->DoInTransactionMode(*ctx, [&](model::DBContext& tx) -> Error {
      auto list = d_.Faces->CreateFaceListDescription(tx, *user, body.Name, body.Description, body.Score);
      if (!list) return list.error();
      made = std::move(*list);
      return Error();
    });
  }
  logAudit(*ctx, *msg, "audit.face.list.create", err);
  if (err) return c.ResponseJSONError(err);
  AnswerFaces(c, http::StatusCreated, *made);
}

void FaceListHandlerShared::UpdateFaceList(model::ZCContext& c, int64_t listID) {
  auto user = c.GetUserFromContext();
  auto ctx = c.ToAppContext();
  auto msg = AuditFor(c, *user);
  const auto checked = CheckedList(c);
  FaceListParams body;
  Error err = c.BindWithReadLimit(body, kMaxFaceBodyBytes);
  if (err) {
    err = FaceBadRequest(err);
  } else {
    msg->WithAdditionalParam("updatedName", loose::Value(body.Name));
    msg->WithAdditionalParam("oldName", loose::Value(checked.Name));
    err = d_.Store->DoInTransactionMode(*ctx, [&](model::DBContext& tx) -> Error {
      return d_.Faces->UpdateFaceListDescription(tx, model::FaceListDescription{.ID = listID,
                                                                                .OwnerID = checked.OwnerID,
                                                                                .Name = body.Name,
                                                                                .Description = body.Description,
                                                                                .Score = body.Score});
    });
  }
  logAudit(*ctx, *msg, "audit.face.list.update", err);
  if (err) return c.ResponseJSONError(err);
  c.JSONResponseOk(OkResponse{});
}

void FaceListHandlerShared::DeleteFaceList(model::ZCContext& c) {
  auto user = c.GetUserFromContext();
  auto ctx = c.ToAppContext();
  auto msg = AuditFor(c, *user);
  const auto checked = CheckedList(c);
  msg->WithAdditionalParam("deletedListName", loose::Value(checked.Name));
  Error err = d_.Faces->DeleteFaceListDescription(*ctx, checked);
  logAudit(*ctx, *msg, "audit.face.list.delete", err);
  if (err) return c.ResponseJSONError(err);
  c.JSONResponseOk(OkResponse{});
}

// ---- faces ----

void FaceListHandlerShared::ListFaces(model::ZCContext& c, int64_t listID) {
  auto user = c.GetUserFromContext();
  auto ctx = c.ToAppContext();
  const auto& q = c.Request().Query();
  model::FacesListParams params;
  params.PageParams = util::ParsePageParamsFromContextOrDefault(c.Request());
  params.MetaFilter = std::string(q.Get("filter[any]"));
  params.SortBy = {std::string(q.Get("sort"))};
  ListFacesResult out;
  Error err = d_.Store->DoInTransactionMode(*ctx, [&](model::DBContext& tx) -> Error {
    auto page = d_.Faces->ListFaceDescriptions(tx, *user, listID, params);
    if (!page) return page.error();
    out.TotalCount = page->second;
    for (const auto& f : page->first) {
      model::FaceMetaParams meta{.Name = f.Name,
                                 .Surname = f.Surname,
                                 .Comment = f.Comment,
                                 .AdditionalComment = f.AdditionalComment,
                                 .Age = f.Age ? std::optional<int>(static_cast<int>(*f.Age)) : std::nullopt,
                                 .Gender = f.Gender,
                                 .Department = f.Department,
                                 .Title = f.Title};
      out.Faces.push_back({.ID = f.ID,
                           .DownloadLink = f.File.FileInfo.ShareLink,
                           .PreviewLink = f.File.FileInfo.PreviewLink,
                           .CreateTime = f.File.FileInfo.CreationTime.FormatRFC3339Nano(),
                           .Meta = std::move(meta)});
    }
    return Error();
  });
  if (err) return c.ResponseJSONError(err);
  AnswerFaces(c, http::StatusOK, out);
}

void FaceListHandlerShared::UpdateFace(model::ZCContext& c, int64_t faceID) {
  auto user = c.GetUserFromContext();
  auto ctx = c.ToAppContext();
  auto msg = AuditFor(c, *user);
  ctx->AddValueToContext("audit", msg);
  UpdateFaceBody body;
  Error err = c.BindWithReadLimit(body, kMaxFaceBodyBytes);
  if (err) {
    err = FaceBadRequest(err);
  } else if (Error bad = body.Meta.Validate()) {
    err = FaceBadRequest(bad);
  } else {
    const auto checked = CheckedList(c);
    err = d_.Store->DoInTransactionMode(*ctx, [&](model::DBContext& tx) -> Error {
      if (body.Meta.Name && body.Meta.Name->empty()) {
        return apperror::NewValidationError("error.field.required", "This field is required");
      }
      return d_.Faces->UpdateFaceDescription(tx, checked, faceID, body.Meta);
    });
  }
  logAudit(*ctx, *msg, "audit.face.update", err);
  if (err) return c.ResponseJSONError(err);
  c.JSONResponseOk(OkResponse{});
}

void FaceListHandlerShared::DeleteFace(model::ZCContext& c, int64_t faceID) {
  auto user = c.GetUserFromContext();
  auto ctx = c.ToAppContext();
  auto msg = AuditFor(c, *user);
  std::string listName, faceName, faceSurname;
  Error err = d_.Store->DoInTransactionMode(*ctx, [&](model::DBContext& tx) -> Error {
    auto face = d_.Faces->GetFaceDescriptionByFaceID(tx, faceID);
    if (!face) return face.error();
    auto list = d_.Faces->GetFaceListDescriptionByFaceID(tx, faceID);
    if (!list) return list.error();
    listName = list->Name;
    faceName = face->Name;
    faceSurname = face->Surname.value_or("");
    // The photo's links answer 404 once the deletion has committed.
    if (Error e = d_.Files->ExpireFileNow(tx, face->File.FileInfoID)) {
      tx.Log().WithError(e).Error(fmt::format("update filename and expiry time for face with id {} failed with error {}",
                                              faceID, e.Message()));
      return e;
    }
    return d_.Faces->SyncFaceListsForAllViewUsersByFaceID(tx, faceID);
  });
  msg->WithAdditionalParam("listName", loose::Value(listName));
  msg->WithAdditionalParam("faceName", loose::Value(faceName));
  msg->WithAdditionalParam("faceSurname", loose::Value(faceSurname));
  logAudit(*ctx, *msg, "audit.face.delete", err);
  if (err) return c.ResponseJSONError(err);
  c.JSONResponseOk(OkResponse{});
}

void FaceListHandlerShared::FaceUploadV1(model::ZCContext& c) {
  auto user = c.GetUserFromContext();
  auto ctx = c.ToAppContext();
  auto msg = AuditFor(c, *user);
  const auto list = CheckedList(c);
  auto& r = c.Request();
  Error err = [&]() -> Error {
    const std::string name = util::CleanUTF8(std::string(r.Query().Get("name")));
    if (name.empty()) return apperror::NewValidationError("name", "name is required");
    // The name is also the photo's original name, refused before anything is stored when wider.
    if (Error bad = ColumnText("name", name, kFileNameChars)) return bad;
    const std::string_view type = r.header.Get("Content-Type");
    if (type.empty()) return apperror::NewValidationError("Content-Type", "Content-Type is required");
    if (!IsAcceptedFacePhotoType(type)) return apperror::NewUnsupportedError("", "unsupported media type");
    auto length = AnnouncedBodyLength(r);
    if (!length) return length.error();
    if (*length > service::face::kMaxFacePhotoBytes) return service::face::ErrFacePhotoTooLarge();
    // The photo's type is checked by its first bytes before anything is stored.
    std::string head(8, '\0');
    size_t got = 0;
    io::Reader& body = r.BodyReader();
    while (got < head.size()) {
      auto n = body.Read(head.data() + got, head.size() - got);
      if (!n) return n.error();
      if (*n == 0) break;
      got += *n;
    }
    head.resize(got);
    if (!PhotoContentMatches(head, type)) {
      return apperror::NewUnsupportedError("", fmt::format("the body is not an {} picture", type));
    }
    ReplayReader photo(std::move(head), body);
    c.Log().Debug("upload file");
    auto vmsID = NewUUIDv4();
    if (!vmsID) return vmsID.error();
    model::FaceDescription face{.FaceListID = list.ID, .FaceListVmsID = list.VmsID, .Name = name, .VmsID = *vmsID};
    model::FileInfo info{.CreationTime = Time::Now(),
                         .UploadedSize = *length,
                         .MimeType = std::string(type),
                         .OriginalName = name,
                         .UserID = list.OwnerID,
                         .StorageLimitType = "renewable"};
    auto stored = d_.Files->UploadFile(
        *ctx, {.FileType = "face", .Body = &photo, .Convert = "image/jpeg", .ScaleTo = 512, .FileInfo = info});
    if (!stored) {
      c.Log().WithError(stored.error()).Debug("cannot upload file");
      return stored.error();
    }
    face.File.FileInfoID = stored->ID;
    face.File.FileInfo = *stored;
    // A face that is not made (its list deleted meanwhile, say) takes its photo back with it.
    auto made = d_.Faces->CreateFaceDescription(*ctx, face);
    if (!made) return made.error();
    AnswerFaces(c, http::StatusCreated, UploadFaceResultItem{.ID = made->ID});
    return Error();
  }();
  logAudit(*ctx, *msg, "audit.face.upload", err);
  if (err) c.ResponseJSONError(err);
}

void FaceListHandlerShared::BulkFaceUploadV1(model::ZCContext& c) {
  auto user = c.GetUserFromContext();
  auto ctx = c.ToAppContext();
  auto msg = AuditFor(c, *user);
  ctx->AddValueToContext("audit", msg);
  const auto list = CheckedList(c);
  auto& r = c.Request();
  std::vector<BulkUploadFaceItem> out;
  Error err = [&]() -> Error {
    auto length = AnnouncedBodyLength(r);
    if (!length) return length.error();
    // A body sent as no multipart one is the sender's mistake.
    auto boundary = MultipartBoundary(r.header.Get("Content-Type"));
    if (!boundary) return FaceBadRequest(boundary.error());
    MultipartReader reader(r.BodyReader(), *boundary);
    FaceParts parts(reader);
    auto results = d_.Faces->BulkCreateFaces(*ctx, parts, list, *length);
    if (!results) return results.error();
    for (const auto& item : *results) {
      out.push_back({.ID = item.IsFailed ? std::nullopt : std::optional<int64_t>(item.ID),
                     .Filename = item.Filename,
                     .Failed = item.IsFailed});
    }
    return Error();
  }();
  logAudit(*ctx, *msg, "audit.face.bulk.upload", err);
  if (err) return c.ResponseJSONError(err);
  AnswerFaces(c, http::StatusOK, out);
}

// ---- service-to-service ----

void FaceListHandlerShared::GetFacesPreviews(model::ZCContext& c) {
  auto ctx = c.ToAppContext();
  PreviewsParams body;
  if (Error err = c.BindWithReadLimit(body, kMaxFaceBodyBytes)) return c.ResponseJSONError(FaceBadRequest(err));
  PreviewsResponse out;
  Error err = d_.Store->DoInTransactionMode(*ctx, [&](model::DBContext& tx) -> Error {
    auto previews = d_.Faces->GetFacesPreviewLinks(tx, body.VmsIDs);
    if (!previews) return previews.error();
    out.FacePreviews = std::move(*previews);
    return Error();
  });
  if (err) {
    c.Log().WithError(err).Error("GetFacesPreviews failed");
    return c.ResponseJSONError(err, true);
  }
  c.RenderJSON(http::StatusOK, zc::json::Marshal(out));
}

void FaceListHandlerShared::SyncFaceListsWithNewMechanism(model::ZCContext& c) {
  auto ctx = c.ToAppContext();
  Error err = d_.Store->DoInTransactionMode(
      *ctx, [&](model::DBContext& tx) -> Error { return d_.Faces->SyncFaceListsWithNewMechanism(tx); });
  if (err) return c.ResponseJSONError(err);
  c.RenderJSON(http::StatusOK, "null");
}

}  // namespace zc::shared
