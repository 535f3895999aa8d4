// Faces of the face-list service: creation (one, or many from a multipart upload in parallel),
// listing, changes, moves, deletion, and the lookups of the older APIs and the analytics service.
#include <algorithm>
#include <cctype>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "cloud/model/appcontext/appcontext.h"
#include "cloud/model/globalroles/catalogue.h"
#include "cloud/service/face/internal.h"
#include "cloud/service/uploader/service.h"
#include "cloud/services/globalperms/service.h"
#include "common/fiber/fiber.h"
#include "common/io/io.h"
#include "common/uuid.h"

namespace zc::service::face {

using namespace detail;

namespace {

// Reads a part whole, at most kMaxFacePhotoBytes.
Result<std::string> ReadPhoto(io::Reader& body) {
  std::string data;
  char buf[16 * 1024];
  for (;;) {
    auto n = body.Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return data;
    if (data.size() + *n > static_cast<size_t>(kMaxFacePhotoBytes)) return Fail(ErrFacePhotoTooLarge());
    data.append(buf, *n);
  }
}

// A multipart body that ends before its closing delimiter, or whose parts cannot be read: the
// sender's to mend.
Error ErrBrokenBody(const Error& cause) {
  return apperror::NewValidationError("error.bad.request", "the multipart body is cut short or broken", cause);
}

}  // namespace

Error ErrFacePhotoTooLarge() {
  return apperror::NewLimitExceededError("error.file.too.large",
                                         fmt::format("part is larger than {} bytes", kMaxFacePhotoBytes));
}

Error Service::insertFace(model::DBContext& ctx, model::FaceDescription& face) {
  return p_.Store->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    // The list's row is held until the face is in: a deletion of the list that meets the add runs
    // wholly before it (no list, and no face) or wholly after it (and takes the face along).
    auto list = p_.Store->ShareLiveFaceList(tx, face.FaceListID);
    if (!list) return IsNotFound(list.error()) ? ErrFaceListNotFound(list.error()) : list.error();
    face.ChangeTime = Time::Now();
    return p_.Store->InsertFaceDescription(tx, face);
  });
}

void Service::discardPhoto(model::DBContext& ctx, const model::FileInfo& photo) {
  uploader::Service::TakeBack(ctx, [&](model::DBContext& back) {
    Error err = p_.Files->DeleteFile(back, photo.Key);
    if (!err) return;
    back.Log().WithError(err).Error(fmt::format("rollback UploadFile with key {} failed with error {}", photo.Key,
                                                err.Message()));
    // Left to the cleaner of expired files, which gives its charge back.
    if (Error e = p_.Files->UpdateFilenameAndExpiryTime(back, photo.ID, std::nullopt, Time::Now())) {
      back.Log().WithError(e).Error(fmt::format("expire the photo with key {} failed with error {}", photo.Key,
                                                e.Message()));
    }
  });
}

Result<model::FaceDescription> Service::CreateFaceDescription(model::DBContext& ctx, model::FaceDescription face) {
  if (Error err = insertFace(ctx, face)) {
    discardPhoto(ctx, face.File.FileInfo);
    return Fail(err);
  }
  return face;
}

FaceUploadResult Service::createFace(const model::FaceListDescription& list, std::string data, std::string fileName,
                                     std::string mimeType) {
  FaceUploadResult result{.Filename = fileName};
  auto fail = [&](Error err) {
    result.IsFailed = true;
    result.Err = Errorf("failed create face: {}", err);
    return result;
  };
  auto ctx = freshContext();
  auto vmsID = NewUUIDv4();
  if (!vmsID) return fail(vmsID.error());
  model::FaceDescription face{.FaceListID = list.ID, .FaceListVmsID = list.VmsID, .VmsID = *vmsID};
  model::FileInfo info{.CreationTime = Time::Now(),
                       .UploadedSize = static_cast<int64_t>(data.size()),
                       .MimeType = mimeType,
                       .OriginalName = fileName,
                       .UserID = list.OwnerID,
                       .StorageLimitType = "renewable"};
  io::StringReader body(std::move(data));
  auto stored = p_.Files->UploadFile(
      *ctx, {.FileType = "face", .Body = &body, .Convert = "image/jpeg", .ScaleTo = 512, .FileInfo = info});
  if (!stored) return fail(stored.error());
  face.File.FileInfoID = stored->ID;
  face.File.FileInfo = *stored;
  const auto names = NamesFromFileName(fileName);
  face.Name = names.Name;
  face.Surname = names.Surname;
  face.Department = names.Department;
  if (Error err = insertFace(*ctx, face)) {
    discardPhoto(*ctx, *stored);
    return fail(err);
  }
  result.ID = face.ID;
  result.FileInfoID = stored->ID;
  return result;
}

Result<std::vector<FaceUploadResult>> Service::BulkCreateFaces(model::DBContext& ctx, UploadParts& parts,
                                                               const model::FaceListDescription& list,
                                                               int64_t declaredSize) {
  if (Error err = p_.Files->CheckUserQuotaExceeded(ctx, list.OwnerID, declaredSize)) {
    ctx.Log().WithFields({{"face list owner", list.OwnerID}}).WithError(err).Error("check owner quota failed");
    return Fail(err);
  }
  // The calling task reads the parts one after another and hands each to a creation, at most
  // UploadWorkers at once. The creations run on at most UploadWorkers threads of this upload, each
  // taking part after part with a fresh context until the body is read: the threads, and what
  // they hold, do not grow with the number of parts.
  struct Item {
    std::string bytes, name, type;
  };
  struct Shared {
    std::mutex mu;
    fiber::CondVar placed;  // the calling task: a place freed, a thread ended
    fiber::CondVar work;    // the threads: a part queued, or the body read
    std::deque<Item> queue;
    size_t busy = 0;   // parts queued or being made
    size_t idle = 0;   // threads waiting for a part
    size_t alive = 0;  // threads not ended
    bool closed = false;
    std::vector<FaceUploadResult> results;
  };
  auto shared = std::make_shared<Shared>();
  auto work = [this, shared, list] {
    std::unique_lock g(shared->mu);
    for (;;) {
      if (!shared->queue.empty()) {
        Item item = std::move(shared->queue.front());
        shared->queue.pop_front();
        g.unlock();
        auto r = createFace(list, std::move(item.bytes), std::move(item.name), std::move(item.type));
        g.lock();
        shared->results.push_back(std::move(r));
        --shared->busy;
        shared->placed.notify_all();
        continue;
      }
      if (shared->closed) break;
      ++shared->idle;
      shared->work.wait(g);
      --shared->idle;
    }
    --shared->alive;
    shared->placed.notify_all();
  };
  std::vector<std::thread> threads;
  threads.reserve(p_.UploadWorkers);
  Error stop;
  for (;;) {
    auto part = parts.Next();
    if (!part) {
      ctx.Log().WithError(part.error()).Error("failed read next part of multipart/data");
      stop = ErrBrokenBody(part.error());
      break;
    }
    if (!*part) break;
    auto& p = **part;
    auto mime = checkAndGetPartMIMEType(p.ContentType, p.FileName);
    if (!mime) {
      ctx.Log().WithFields({{"fileName", p.FileName}}).WithError(mime.error()).Error("failed check mime type");
      continue;
    }
    auto data = p.Body ? ReadPhoto(*p.Body) : Result<std::string>(std::string());
    if (!data) {
      ctx.Log().WithFields({{"fileName", p.FileName}}).WithError(data.error()).Error("failed read face data");
      stop = As<apperror::LimitExceededError>(data.error()) ? data.error() : ErrBrokenBody(data.error());
      break;
    }
    std::unique_lock g(shared->mu);
    shared->placed.wait(g, [&] { return shared->busy < p_.UploadWorkers; });
    ++shared->busy;
    shared->queue.push_back({std::move(*data), p.FileName, std::move(*mime)});
    if (shared->idle > 0) {
      shared->work.notify_one();
      continue;
    }
    // Every thread is making a face, so there are fewer threads than parts under way, and fewer
    // than UploadWorkers: one more starts.
    try {
      threads.emplace_back(work);
      ++shared->alive;
    } catch (const std::system_error& e) {
      if (!threads.empty()) continue;  // the threads there take the part in their turn
      shared->queue.pop_back();
      --shared->busy;
      stop = Errorf("failed start the creation of faces: {}", NewError(e.what()));
      break;
    }
  }
  {
    std::unique_lock g(shared->mu);
    shared->closed = true;
    shared->work.notify_all();
    shared->placed.wait(g, [&] { return shared->alive == 0; });
  }
  for (auto& t : threads) t.join();

  std::vector<FaceUploadResult> results = std::move(shared->results);
  // The list was deleted while its faces were being made: answered as for a deleted list. The
  // faces made before the deletion went with the list; none was made after it.
  for (const auto& r : results) {
    auto missing = r.IsFailed ? As<apperror::NotFoundError>(r.Err) : nullptr;
    if (missing && missing->App().Key == "error.face.list.not.found") return Fail(ErrFaceListNotFound(r.Err));
  }
  if (stop) {
    // The upload is refused whole: the faces made from the parts before the refusal go again.
    for (const auto& r : results) {
      if (r.IsFailed) continue;
      if (Error err = p_.Files->UpdateFilenameAndExpiryTime(ctx, r.FileInfoID, std::nullopt, Time::Now())) {
        ctx.Log().WithFields({{"fileName", r.Filename}, {"faceId", r.ID}}).WithError(err).Error(
            "failed delete the face of a refused upload");
      }
    }
    return Fail(stop);
  }
  loose::List uploaded;
  for (const auto& r : results) {
    if (r.IsFailed) {
      ctx.Log().WithFields({{"fileName", r.Filename}}).WithError(r.Err).Error("upload face error");
    } else {
      uploaded.push_back(loose::Value(r.Filename));
    }
  }
  if (!uploaded.empty()) {
    if (auto audit = AuditIn(ctx)) {
      audit->WithAdditionalParam("listName", loose::Value(list.Name));
      audit->WithAdditionalParam("uploadedFaces", loose::Value(std::move(uploaded)));
    }
  }
  Error announced = inTransactionAnnounce(ctx, [&](model::DBContext& tx, std::vector<int64_t>& domains) -> Error {
    auto reached = getUniqueBindedDomainIDsByFaceListsIDs(tx, {list.ID});
    if (!reached) return reached.error();
    domains = std::move(*reached);
    return {};
  });
  if (announced) return Fail(announced);
  return results;
}

Result<std::pair<std::vector<model::FaceDescription>, int64_t>> Service::ListFaceDescriptions(
    model::DBContext& ctx, const model::User& user, int64_t listID, const model::FacesListParams& params) {
  auto list = p_.Store->GetFaceListDescriptionsByFaceListID(ctx, listID);
  if (!list) return Fail(list.error());
  if (Error err = UserHasAccessToFaceLists(ctx, user, {*list}, false)) {
    if (err == ErrUserHasNotAccessToFaceList()) {
      return Fail(ErrForbidden(Errorf("user {} has not access to face list {}", user.ID, listID)));
    }
    return Fail(Errorf("failed check access to face list with error: {}", err));
  }
  auto page = p_.Store->ListFaceDescriptions(ctx, listID, params);
  if (!page) return Fail(page.error());
  for (auto& f : page->first) {
    const auto links = p_.Files->CreateLinks(f.File.FileInfo.Key);
    f.File.FileInfo.ShareLink = links.DownloadLink;
    f.File.FileInfo.PreviewLink = links.ThumbnailLink;
  }
  return std::move(*page);
}

Error Service::UpdateFaceDescription(model::DBContext& ctx, const model::FaceListDescription& list, int64_t faceID,
                                     const model::FaceMetaParams& meta) {
  auto face = GetFaceDescriptionByFaceID(ctx, faceID);
  if (!face) return face.error();
  if (auto audit = AuditIn(ctx)) {
    auto text = [](const std::optional<std::string>& v) { return loose::Value(v.value_or("")); };
    audit->WithAdditionalPreviousParams({{"name", loose::Value(face->Name)},
                                         {"surname", text(face->Surname)},
                                         {"comment", loose::Value(face->Comment)},
                                         {"additionalComment", text(face->AdditionalComment)},
                                         {"age", loose::Value(face->Age.value_or(0))},
                                         {"gender", text(face->Gender)},
                                         {"department", text(face->Department)},
                                         {"title", text(face->Title)}});
    auto given = [](const std::optional<std::string>& v) { return v ? loose::Value(*v) : loose::Value(); };
    audit->WithAdditionalParams({{"name", given(meta.Name)},
                                 {"surname", given(meta.Surname)},
                                 {"comment", given(meta.Comment)},
                                 {"additionalComment", given(meta.AdditionalComment)},
                                 {"age", meta.Age ? loose::Value(static_cast<int64_t>(*meta.Age)) : loose::Value()},
                                 {"gender", given(meta.Gender)},
                                 {"department", given(meta.Department)},
                                 {"title", given(meta.Title)}});
  }
  auto updated = p_.Store->UpdateFaceDescription(ctx, faceID, meta);
  if (!updated) return updated.error();
  return syncFaceListsForDomains(ctx, {list.ID});
}

Error Service::MoveFaces(model::DBContext& ctx, const model::User& user, int64_t destinationID,
                         const std::vector<int64_t>& faceIDs) {
  if (Error err = p_.GlobalPerms->CheckUserCanManageFaces(ctx, user)) return err;
  auto sources = GetFaceListDescriptionsByFaceIDs(ctx, faceIDs);
  if (!sources) return sources.error();
  if (sources->empty()) {
    return apperror::NewNotFoundError("error.not.found.source.lists", "not found lists by IDs");
  }
  // Held until the move commits: a deletion of the destination meets the move before or after it.
  auto destination = p_.Store->ShareLiveFaceList(ctx, destinationID);
  if (!destination) {
    if (IsNotFound(destination.error())) {
      return apperror::NewNotFoundError("error.not.found.destination.list", "not found destination list by ID",
                                        destination.error());
    }
    return destination.error();
  }
  auto checked = *sources;
  checked.push_back(*destination);
  if (Error err = UserHasAccessToFaceLists(ctx, user, checked, true)) {
    if (err == ErrUserHasNotAccessToFaceList()) {
      return apperror::NewForbiddenError("error.permission.denied.edit.lists",
                                         "user has no permission to edit these lists");
    }
    return Errorf("failed check access to face list with error: {}", err);
  }
  auto faces = p_.Store->FindFacesByIDs(ctx, faceIDs);
  if (!faces) return faces.error();
  if (faces->empty()) return apperror::NewNotFoundError("error.not.found.items", "not found items for IDs");
  loose::List names;
  for (auto& f : *faces) {
    names.push_back(loose::Value(FullNameOf(f)));
    auto copy = p_.Files->ReCreateFileInfo(ctx, f.File.FileInfo);
    if (!copy) return copy.error();
    auto vmsID = NewUUIDv4();
    if (!vmsID) return vmsID.error();
    model::FaceDescription moved = f;
    moved.ID = 0;
    moved.FaceListID = destination->ID;
    moved.FaceListVmsID = destination->VmsID;
    moved.VmsID = *vmsID;
    moved.File.FileInfoID = copy->ID;
    moved.File.FileInfo = *copy;
    if (Error err = insertFace(ctx, moved)) return err;
  }
  if (auto audit = AuditIn(ctx)) {
    audit->WithAdditionalParam("movedFromList", loose::Value(sources->front().Name));
    audit->WithAdditionalParam("movedToList", loose::Value(destination->Name));
    audit->WithAdditionalParam("faces", loose::Value(std::move(names)));
  }
  p_.Log.WithFields({{"toFaceList", destination->ID}}).Debug("faces moved to another toFaceList");
  auto lists = IDsOf(*sources);
  lists.push_back(destination->ID);
  return syncFaceListsForDomains(ctx, Unique(lists));
}

Error Service::DeleteManyFaces(model::DBContext& ctx, const model::User& user, const std::vector<int64_t>& faceIDs) {
  if (Error err = p_.GlobalPerms->CheckUserCanManageFaces(ctx, user)) return err;
  auto lists = GetFaceListDescriptionsByFaceIDs(ctx, faceIDs);
  if (!lists) return lists.error();
  if (lists->empty()) {
    return apperror::NewValidationError("error.bad.request", "bad request",
                                        NewError("no face from faceIds is on the face lists"));
  }
  // Deleting changes the lists: edit access is needed, as for every other change of faces.
  if (Error err = UserHasAccessToFaceLists(ctx, user, *lists, true)) {
    if (err == ErrUserHasNotAccessToFaceList()) return ErrForbidden(err);
    return Errorf("failed check access to face list with error: {}", err);
  }
  auto faces = p_.Store->FindFacesByIDs(ctx, faceIDs);
  if (!faces) return faces.error();
  if (faces->empty()) return {};
  loose::List names;
  for (const auto& f : *faces) {
    // The photo's links answer 404 once the deletion has committed.
    if (Error err = p_.Files->ExpireFileNow(ctx, f.File.FileInfoID)) {
      ctx.Log().WithError(err).Error(
          fmt::format("update filename and expiry time for face with id {} failed with error {}", f.ID, err.Message()));
      return err;
    }
    names.push_back(loose::Value(FullNameOf(f)));
  }
  if (auto audit = AuditIn(ctx)) {
    audit->WithAdditionalParam("listName", loose::Value(lists->front().Name));
    audit->WithAdditionalParam("deletedFaces", loose::Value(std::move(names)));
  }
  return syncFaceListsForDomains(ctx, IDsOf(*lists));
}

Result<std::vector<model::FacePreview>> Service::GetFacesPreviewLinks(model::DBContext& ctx,
                                                                      const std::vector<std::string>& vmsIDs) {
  if (vmsIDs.empty()) return std::vector<model::FacePreview>{};
  auto previews = p_.Store->GetFacesPreviews(ctx, vmsIDs);
  if (!previews) return Fail(previews.error());
  for (auto& p : *previews) p.PreviewLink = p_.Files->CreateLinks(p.Key).ThumbnailLink;
  return std::move(*previews);
}

Result<model::FaceDescription> Service::GetFaceDescriptionByFaceID(model::DBContext& ctx, int64_t faceID) {
  auto face = p_.Store->FindFaceByID(ctx, faceID);
  if (face) return std::move(*face);
  if (IsNotFound(face.error())) return Fail(apperror::NewNotFoundError("error.not.found", "error.not.found"));
  ctx.Log().WithError(face.error()).Error("can not find face by ID");
  return Fail(face.error());
}

Error Service::SyncFaceListsForAllViewUsersByFaceID(model::DBContext& ctx, int64_t faceID) {
  auto list = GetFaceListDescriptionByFaceID(ctx, faceID);
  if (!list) return list.error();
  return syncFaceListsForDomains(ctx, {list->ID});
}

}  // namespace zc::service::face
