// The reference image of a plate number: at most one, a JPEG or PNG picture kept in the file
// store, which users see beside the number. Changing it announces nothing (VMS servers do not
// receive it).
#include "cloud/appservices/lpr/service.h"

#include <fmt/format.h>

#include "cloud/appservices/lpr/internal.h"
#include "cloud/errors/apperror.h"
#include "cloud/errors/store.h"
#include "cloud/services/globalperms/service.h"
#include "cloud/store/postgres/store.h"

namespace zc::appservices::lpr {

// The number's live list, which the user must be able to edit.
Error AppService::checkImageAccess(model::DBContext& ctx, const model::User& user, const model::LPRNumber& number) {
  auto list = liveList(ctx, number.LPRListID, true);
  if (!list) return list.error();
  if (auto err = CheckUserHasAccessToList(ctx, user, *list, true)) {
    if (Is(err, ErrNoAccessToList())) {
      return apperror::NewForbiddenError("error.no.permission.add.numbers", "user has not access to lpr list for add");
    }
    return Errorf("failed check access to lpr list with error: {}", err);
  }
  return {};
}

Error AppService::UploadImageToNumber(model::DBContext& ctx, const std::optional<ImagePart>& part, int64_t numberID,
                                      const model::User& user) {
  if (auto err = p_.GlobalPermsBLService->CheckUserCanManageLPR(ctx, user)) return err;
  auto& st = p_.LPRBLService->Store();
  auto number = st.GetLPRNumberByID(ctx, numberID);
  if (!number) return Errorf("failed get LPR number by id: {}", number.error());
  auto hasImage = [numberID] {
    return apperror::NewValidationError("error.lpr.references.image.already.exists",
                                        fmt::format("thumbnail for LPR number with id {} already exists", numberID));
  };
  if (number->FileInfoId) return hasImage();
  if (auto err = checkImageAccess(ctx, user, *number)) return err;
  if (!part || !part->Body) return NewError("no parts found in multipart data");
  if (part->ContentType != "image/jpeg" && part->ContentType != "image/png") {
    return apperror::NewValidationError("error.lpr.references.image.incorrect.file.format",
                                        "the uploaded file is in an incorrect format, supports jpeg and png formats");
  }
  // The part is read as it arrives and refused once it passes the bound, before it is held whole.
  std::string bytes;
  char buf[64 * 1024];
  while (true) {
    auto n = part->Body->Read(buf, sizeof buf);
    if (!n) return Errorf("failed to read part data: {}", n.error());
    if (*n == 0) break;
    bytes.append(buf, *n);
    if (bytes.size() > kMaxImageBytes) {
      return apperror::NewLimitExceededError("error.lpr.references.image.too.large",
                                             "the reference image is larger than 20 MiB");
    }
  }
  model::FileInfo record;
  record.CreationTime = Time::Now();
  record.UploadedSize = static_cast<int64_t>(bytes.size());
  record.MimeType = part->ContentType;
  record.OriginalName = part->FileName;
  record.UserID = user.ID;
  record.StorageLimitType = "renewable";
  auto stored = p_.UploaderBLService->UploadImage(ctx, std::move(record), bytes);
  if (!stored) return Errorf("failed to upload image for lpr number by id: {} with err: {}", numberID, stored.error());
  // An image sent at the same time may have been set meanwhile: this one is then refused as it
  // would have been a moment later, and its file goes with its charge, leaving no file of no number.
  auto set = st.UpdateLPRNumberFileInfoId(ctx, numberID, stored->ID);
  if (!set || !*set) {
    if (auto removal = p_.UploaderBLService->DeleteFile(ctx, stored->Key)) {
      ctx.Log().WithError(removal).Error(fmt::format("failed delete uploaded file {}", stored->Key));
    }
    if (!set) return Errorf("failed to update LPR number with file info ID: {}", set.error());
    return hasImage();
  }
  return {};
}

Error AppService::DeleteImageFromNumber(model::DBContext& ctx, const model::User& user, int64_t numberID) {
  if (auto err = p_.GlobalPermsBLService->CheckUserCanManageLPR(ctx, user)) return err;
  auto& st = p_.LPRBLService->Store();
  auto number = st.GetLPRNumberByID(ctx, numberID);
  if (!number) return Errorf("failed get LPR number by id: {}", number.error());
  if (!number->FileInfoId) {
    return apperror::NewNotFoundError("error.lpr.references.image.not.found",
                                      fmt::format("references image bot found for lpr number with id: {}", numberID));
  }
  if (auto err = checkImageAccess(ctx, user, *number)) return err;
  auto file = p_.UploaderBLService->GetFileInfoByID(ctx, *number->FileInfoId);
  if (!file) return Errorf("failed get file info by id: {}", file.error());
  if (auto err = p_.UploaderBLService->ExpireFileNow(ctx, file->ID)) {
    ctx.Log().Error(fmt::format("update filename and expiry time for lpr image with id {} failed with error {}", file->ID,
                                err.Message()));
    return err;
  }
  return st.ResetLPRNumberFileInfoId(ctx, numberID);
}

}  // namespace zc::appservices::lpr
