/*
 * Builds the addresses under which stored files are reached: signed download and thumbnail links
 * from a file's key alone, and the name and exports-page link of an export after a store look-up.
 */
#include "cloud/service/uploader/links.h"

#include <fmt/format.h>

#include "cloud/errors/store.h"
#include "cloud/store/postgres/store.h"
#include "common/crypto/encryption.h"
#include "common/http/http.h"

namespace zc::service::uploader {

std::string OriginOf(const std::string& base) {
  const auto scheme = base.find("://");
  if (scheme == std::string::npos) return "";
  const auto end = base.find_first_of("/?#", scheme + 3);
  return end == std::string::npos ? base : base.substr(0, end);
}

Links::Links(std::shared_ptr<store::Store> store, std::string basePath, std::string secret)
    : store_(std::move(store)), basePath_(std::move(basePath)), origin_(OriginOf(basePath_)), secret_(std::move(secret)) {}

Result<std::optional<model::Attachment>> Links::GetMMExportFileAttachment(model::DBContext& ctx, int64_t domainID,
                                                                          int64_t fileID) {
  auto file = store_->FindFileByIDAndDomainID(ctx, fileID, domainID);
  if (!file) {
    // No such file in this domain is an empty result, not an error.
    if (Is(file.error(), store::ErrEntryNotFound())) return std::optional<model::Attachment>{};
    return Fail(file.error());
  }
  return std::optional<model::Attachment>(model::Attachment{
      .Name = file->File.FileInfo.OriginalName,
      .DownloadURL = fmt::format("{}/dashboard/domain/{}/exports?file={}", basePath_, domainID, fileID)});
}

appservices::domains::bl::FileLinks Links::CreateLinks(const std::string& fileKey) {
  // The sign is made over the raw key, while the path holds the escaped one; both links share this
  // query.
  const std::string query = "?uploaderSign=" + http::QueryEscape(encryption::HMACSHA256URLBase64(secret_, fileKey));
  const std::string file = origin_ + "/api/v1/uploader/file/" + http::PathEscape(fileKey);
  return {.DownloadLink = file + query, .ThumbnailLink = file + "/thumbnail" + query};
}

}  // namespace zc::service::uploader
