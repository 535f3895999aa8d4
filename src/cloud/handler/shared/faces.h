// The face-list handlers that the older APIs share: the version-1 client API (/api/v1: lists,
// faces, single and bulk photo uploads) and the service-to-service API (/zc/v1: the lists a user
// sees, faces' previews by VMS id, the one-off migration to bindings). Each handler answers in the
// older envelope through the request's ZCContext; the access checks in front of the list and face
// routes are here too.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "cloud/model/user.h"
#include "cloud/model/zccontext/zccontext.h"
#include "common/error.h"
#include "common/log.h"

namespace zc::service::face {
class Service;
}
namespace zc::service::uploader {
class Service;
}
namespace zc::services::globalperms {
class Service;
}
namespace zc::store {
class Store;
}
namespace zc::model {
class AuditService;
class AuditMessage;
}

namespace zc::shared {

struct FaceHandlerDeps {
  std::shared_ptr<service::face::Service> Faces;
  std::shared_ptr<service::uploader::Service> Files;
  std::shared_ptr<store::Store> Store;  // transactions, users by id
  std::shared_ptr<services::globalperms::Service> GlobalPerms;
  std::shared_ptr<model::AuditService> Audit;  // may be null: no audit records
};

// The photo types a single upload takes, exactly as its Content-Type names them.
bool IsAcceptedFacePhotoType(std::string_view contentType);
// Whether the first bytes of a photo are those of its declared type (JPEG, PNG or GIF).
bool PhotoContentMatches(std::string_view head, std::string_view contentType);

class FaceListHandlerShared {
 public:
  explicit FaceListHandlerShared(FaceHandlerDeps d);

  // The checks in front of the list and face routes: the caller may manage faces, the list (or the
  // list that holds the face) exists, and the caller may view it (or edit it, or add to it). On
  // success the list is stored in the context and true is returned; otherwise the answer is
  // written (404, 403) and false returned.
  bool CheckFaceListInPath(model::ZCContext& c, int64_t listID, bool forEdit);
  bool CheckFaceInPath(model::ZCContext& c, int64_t faceID);

  // /api/v1, behind the user's login (and the check named).
  void GetFaceLists(model::ZCContext& c);
  void CreateFaceList(model::ZCContext& c);
  void UpdateFaceList(model::ZCContext& c, int64_t listID);  // edit access
  void DeleteFaceList(model::ZCContext& c);                  // edit access
  void ListFaces(model::ZCContext& c, int64_t listID);       // view access
  void UpdateFace(model::ZCContext& c, int64_t faceID);      // edit access to its list
  void DeleteFace(model::ZCContext& c, int64_t faceID);      // edit access to its list
  void FaceUploadV1(model::ZCContext& c);                    // add access; the body is the photo
  void BulkFaceUploadV1(model::ZCContext& c);                // add access; a multipart body

  // /zc/v1, behind the service admission.
  void GetFacesPreviews(model::ZCContext& c);
  void GetFaceListsInternal(model::ZCContext& c);
  void SyncFaceListsWithNewMechanism(model::ZCContext& c);

 private:
  void logAudit(model::DBContext& ctx, model::AuditMessage& msg, const std::string& key, const Error& err);
  // The lists that the user who() reads sees, with his flags, in one transaction.
  void answerVisibleLists(model::ZCContext& c, const std::function<Result<model::User>(model::DBContext&)>& who);

  FaceHandlerDeps d_;
};

}  // namespace zc::shared
