/*
 * A missing store is skipped and stopping one reports nothing, so an error here comes from closing
 * the thumbnailer.
 */
#include "uploader/service/uploader.h"

namespace zc::uploader::service {

Error Uploader::Shutdown() {
  if (p_.storage) p_.storage->StopBackgroundWork();
  if (auto err = p_.thumbnailer->CloseThumbnailer(); err) {
    return Errorf("shutdown failed. thumbnailer closing error: {}", err);
  }
  return {};
}

}  // namespace zc::uploader::service
