// The face lists of the older service layer: watch lists of people's photos that users keep and
// share with the VMS servers of their installations for face recognition.
//
// A list belongs to one user, its owner. It reaches VMS servers through bindings to nodes of the
// domain tree: a list bound to a node belongs to the watch lists of every domain whose leaf is that
// node or lies below it. A user sees his own lists, every list with "manageAllFaces", and the lists
// bound at or above the domain nodes where his policies give "canViewFaceList" (to see) or
// "canManageFaceList" (to see and change).
//
// A face is a photo kept in the file store (file type "face", converted to JPEG and scaled to 512)
// with a few descriptive fields. Deleting a face expires its photo; the face row stays, and a face
// whose photo is expired or deleted counts as removed from then on.
//
// After every change the service announces on "reroz.domain.needfacesync" the domains that see the
// changed lists, once the change is committed; their VMS servers then pull the changes since the
// version they last applied (GetFacesDiff) and report the version they hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/domain.h"
#include "cloud/model/domainroles/records.h"
#include "cloud/model/file.h"
#include "cloud/model/user.h"
#include "cloud/model/watchlists.h"
#include "cloud/service/face/names.h"
#include "common/error.h"
#include "common/log.h"
#include "common/time/time.h"

namespace zc::store {
class Store;
}
namespace zc::services::globalperms {
class Service;
}
namespace zc::services::domainperms {
class Service;
}
namespace zc::service::uploader {
class Service;
}
namespace zc::service::synchronization {
class Service;
}
namespace zc::event {
class EventService;
struct DomanNodeMovedInfo;
}
namespace zc::model {
class AuditMessage;
}
namespace zc::io {
class Reader;
}

namespace zc::service::face {

// A list as one user sees it.
struct FaceListDescriptionExtended {
  model::FaceListDescription List;
  bool CanEdit = false;   // "canEdit"
  bool IsShared = false;  // "isShared": bound to at least one domain node
};

// One file of a bulk upload; ID is 0 when it failed.
struct FaceUploadResult {
  int64_t ID = 0;
  int64_t FileInfoID = 0;  // the photo's record, for an upload refused after the face was made
  std::string Filename;
  bool IsFailed = false;
  Error Err;
};

// The changes one VMS server has to apply; Version is the moment up to which they are counted.
struct FaceSynchronizationStatus {
  Time Version{};
  std::vector<model::FaceDescription> ChangedFaces, RemovedFaces;
  std::vector<model::FaceListDescription> ChangedLists, RemovedLists;
};

// One part of a multipart body as the bulk upload reads it.
struct UploadPart {
  std::string FileName;     // the last element of the declared file name
  std::string ContentType;  // the part's Content-Type, as sent
  io::Reader* Body = nullptr;
};

// The parts of a multipart body, one after another: none at the end of the body.
class UploadParts {
 public:
  virtual ~UploadParts() = default;
  virtual Result<std::optional<UploadPart>> Next() = 0;
};

// The most bytes of one photo; a larger part is refused before it is read whole.
inline constexpr int64_t kMaxFacePhotoBytes = 20 * 1024 * 1024;

// The plain error of the access test; callers compare with it by identity.
const Error& ErrUserHasNotAccessToFaceList();
// "part is larger than 20971520 bytes": a photo over kMaxFacePhotoBytes (a LimitExceeded error).
Error ErrFacePhotoTooLarge();

class Service : public std::enable_shared_from_this<Service> {
 public:
  struct Params {
    std::shared_ptr<store::Store> Store;
    std::shared_ptr<services::globalperms::Service> GlobalPerms;
    std::shared_ptr<services::domainperms::Service> DomainPerms;
    std::shared_ptr<uploader::Service> Files;
    std::shared_ptr<synchronization::Service> Sync;
    // Publishes {"domainIds": ids} on "reroz.domain.needfacesync" at once.
    std::function<Error(model::DBContext&, const std::vector<int64_t>&)> Announce;
    std::shared_ptr<event::EventService> Events;
    log::Logger Log;                              // "backendLogs", for fresh contexts
    // Creations of one bulk upload at once (0: the machine's logical processors).
    size_t UploadWorkers = 0;
  };
  static Result<std::shared_ptr<Service>> New(Params p);

  // Subscribes the handlers of "user.deleted", "domain.node.deleted" and "domain.node.moved".
  Error StartSubServices();
  // Waits for the event handlers started so far (tests, orderly stop).
  void Drain();

  // ---- lists ----
  Result<model::FaceListDescription> CreateFaceListDescription(model::DBContext& ctx, const model::User& user,
                                                               const std::string& name, const std::string& description,
                                                               double score);
  // The record carries ID, OwnerID (of the stored list), Name, Description and Score.
  Error UpdateFaceListDescription(model::DBContext& ctx, model::FaceListDescription list);
  Error DeleteFaceListDescription(model::DBContext& ctx, const model::FaceListDescription& list);
  Error BulkDeleteFaceLists(model::DBContext& ctx, const model::User& user, const std::vector<int64_t>& ids);
  Result<model::FaceListDescription> GetFaceListDescription(model::DBContext& ctx, int64_t id);
  Result<model::FaceListDescription> GetFaceListDescriptionByFaceID(model::DBContext& ctx, int64_t faceID);
  Result<std::vector<model::FaceListDescription>> GetFaceListDescriptionsByFaceIDs(model::DBContext& ctx,
                                                                                  const std::vector<int64_t>& faceIDs);
  Result<std::vector<FaceListDescriptionExtended>> GetFaceListDescriptions(model::DBContext& ctx,
                                                                           const model::User& user);
  Result<std::vector<std::string>> GetFaceListsWMSIdsByUser(model::DBContext& ctx, int64_t userID);
  // nil, ErrUserHasNotAccessToFaceList() or a failure.
  Error UserHasAccessToFaceLists(model::DBContext& ctx, const model::User& user,
                                 const std::vector<model::FaceListDescription>& lists, bool forEdit);
  // Every VMS server of the domain receives everything at its next pull.
  Error SyncFaceLists(model::DBContext& ctx, const model::User& user, int64_t domainID);

  // ---- faces ----
  // The photo is stored and File (FileInfoID, FileInfo) set by the caller. A face that cannot be
  // made, its list deleted meanwhile among others ("error.face.list.not.found"), takes its photo
  // back: the stored file, its record and its charge go.
  Result<model::FaceDescription> CreateFaceDescription(model::DBContext& ctx, model::FaceDescription face);
  // The list is the stored target list, whose access the caller has tested; declaredSize the
  // request's Content-Length. The results in the order the creations finish. A body that is cut
  // short or broken (400 "error.bad.request") or a part over the photo limit (413) refuses the
  // whole upload: the faces already made from the parts before it are deleted again (their photos
  // expire now) and no domain is told. A list deleted while its faces are made answers
  // "error.face.list.not.found".
  Result<std::vector<FaceUploadResult>> BulkCreateFaces(model::DBContext& ctx, UploadParts& parts,
                                                        const model::FaceListDescription& list, int64_t declaredSize);
  Result<std::pair<std::vector<model::FaceDescription>, int64_t>> ListFaceDescriptions(
      model::DBContext& ctx, const model::User& user, int64_t listID, const model::FacesListParams& params);
  Error UpdateFaceDescription(model::DBContext& ctx, const model::FaceListDescription& list, int64_t faceID,
                              const model::FaceMetaParams& meta);
  Error MoveFaces(model::DBContext& ctx, const model::User& user, int64_t destinationID,
                  const std::vector<int64_t>& faceIDs);
  Error DeleteManyFaces(model::DBContext& ctx, const model::User& user, const std::vector<int64_t>& faceIDs);
  Result<std::vector<model::FacePreview>> GetFacesPreviewLinks(model::DBContext& ctx,
                                                               const std::vector<std::string>& vmsIDs);
  Result<model::FaceDescription> GetFaceDescriptionByFaceID(model::DBContext& ctx, int64_t faceID);
  Error SyncFaceListsForAllViewUsersByFaceID(model::DBContext& ctx, int64_t faceID);

  // ---- bindings and the changes of VMS servers ----
  Error BulkCreateFaceListsBindToDomainNodes(model::DBContext& ctx, const model::User& user,
                                             const std::vector<int64_t>& listIDs, const std::vector<int64_t>& nodeIDs);
  Error DeleteFaceListBindingsForDomainNodeIDs(model::DBContext& ctx, const model::User& user, int64_t listID,
                                               const std::vector<int64_t>& nodeIDs);
  Result<std::vector<int64_t>> GetFaceListBindedDomainNodeIDs(model::DBContext& ctx, const model::User& user,
                                                              int64_t listID);
  // Binds every live list to the leaves of its owner's domains; runs in the caller's transaction.
  Error SyncFaceListsWithNewMechanism(model::DBContext& ctx);
  // The changes since `since` (the version the server last applied) up to now, which becomes the
  // next version. Its reads are taken apart in time; run in InPullSnapshot, they see one state.
  Result<FaceSynchronizationStatus> GetFacesDiff(model::DBContext& ctx, const model::Domain& domain, Time since);
  // Runs fn in the transaction of a server's pull, one REPEATABLE READ transaction: the stored
  // version and every window of GetFacesDiff read one committed state, so a change committed while
  // the pull reads (a node move's stamps and closed bindings) is in none of its reads, not in some.
  Error InPullSnapshot(model::DBContext& ctx, const std::function<Error(model::DBContext&)>& fn);
  // The latest version a pull may hand out so that no change still being written is skipped: asked
  // on a context not in a transaction, before the pull's transaction reads.
  Result<Time> EarliestUncommittedChange(model::DBContext& ctx);

  // The node-move computation: the domains under the moved node.
  Result<std::vector<int64_t>> actualizeFaceListBindingsForMovedDomainNode(model::DBContext& ctx,
                                                                           const event::DomanNodeMovedInfo& info);
  // A deleted user's lists, faces and bindings.
  Error removeAllUserEntities(model::DBContext& ctx, int64_t userID);

 private:
  explicit Service(Params p);
  struct Impl;

  Result<std::vector<int64_t>> getUniqueBindedDomainIDsByFaceListsIDs(model::DBContext& ctx,
                                                                      const std::vector<int64_t>& listIDs);
  Result<std::vector<int64_t>> getFaceListIDsSharedForUserViaDomaiNodes(model::DBContext& ctx, const model::User& user,
                                                                        bool forEdit);
  // Computes the lists' domains and announces them (announce).
  Error syncFaceListsForDomains(model::DBContext& ctx, const std::vector<int64_t>& listIDs);
  // With a transaction open in ctx, the domains are announced after its commit (a failure is only
  // logged); without one at once, and a failure is the result.
  Error announce(model::DBContext& ctx, std::vector<int64_t> domainIDs);
  // Runs fn in a transaction (or in ctx's) and announces the domains it collected.
  Error inTransactionAnnounce(model::DBContext& ctx,
                              const std::function<Error(model::DBContext&, std::vector<int64_t>&)>& fn);
  Error checkIfUserHasAccessToManageBindingsList(model::DBContext& ctx, const model::User& user,
                                                 const model::FaceListDescription& list);
  Error updateFaceListsChangeTimeWithFaces(model::DBContext& ctx, const std::vector<int64_t>& listIDs);
  // Expires the faces' photos at one moment; removal: the wording of a deleted user's clean-up.
  Error expirePhotos(model::DBContext& ctx, const std::vector<model::FaceDescription>& faces, bool removal);
  // The face added to its live list in one transaction (the caller's, else one of its own), the
  // list's row held meanwhile; "error.face.list.not.found" when the list is deleted.
  Error insertFace(model::DBContext& ctx, model::FaceDescription& face);
  // A stored photo of a face that was not made goes again: its stored file, its record and its
  // charge (when the upload service cannot be reached, it expires now and the cleaner takes it).
  void discardPhoto(model::DBContext& ctx, const model::FileInfo& photo);
  FaceUploadResult createFace(const model::FaceListDescription& list, std::string data, std::string fileName,
                              std::string mimeType);
  std::shared_ptr<model::DBContext> freshContext() const;
  void handleEvent(const char* field, std::string value, const char* start, std::function<Error(model::DBContext&)> work,
                   const char* finish);

  Params p_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zc::service::face
