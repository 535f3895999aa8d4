// The face-list routes of the service-to-service API: the lists a user sees (zarnexdata's query
// service), faces' previews by VMS id, and the one-off migration of lists to bindings.
#include "cloud/handler/s2s/handler.h"
#include "cloud/handler/shared/convert.h"
#include "cloud/handler/shared/faces.h"

namespace zc::s2s {

zc::openapi::Response Handler::GetFacesPreviews(zc::openapi::RequestContext& rc, api::GetFacesPreviewsRequestObject) {
  if (!d_.Faces) return NotImplemented(rc, "GetFacesPreviews");
  d_.Faces->GetFacesPreviews(shared::ConvertContext(rc.writer, rc.request, d_.Logger));
  return shared::Written();
}

zc::openapi::Response Handler::GetFaceListsInternal(zc::openapi::RequestContext& rc,
                                                    api::GetFaceListsInternalRequestObject) {
  if (!d_.Faces) return NotImplemented(rc, "GetFaceListsInternal");
  d_.Faces->GetFaceListsInternal(shared::ConvertContext(rc.writer, rc.request, d_.Logger));
  return shared::Written();
}

zc::openapi::Response Handler::SyncFaceLists(zc::openapi::RequestContext& rc, api::SyncFaceListsRequestObject) {
  if (!d_.Faces) return NotImplemented(rc, "SyncFaceLists");
  d_.Faces->SyncFaceListsWithNewMechanism(shared::ConvertContext(rc.writer, rc.request, d_.Logger));
  return shared::Written();
}

}  // namespace zc::s2s
