// The report files zarnexdata's scheduler stores before it mails them: the body goes to the
// upload service as it arrives, charged to the owner's renewable quota, after every parameter has
// been checked (nothing is stored when one is refused).
#include <string>

#include <fmt/format.h>

#include "cloud/errors/apperror.h"
#include "cloud/handler/s2s/handler.h"
#include "cloud/handler/shared/convert.h"
#include "cloud/handler/shared/files.h"
#include "cloud/service/uploader/service.h"
#include "cloud/util/text.h"
#include "cloud/util/timeutil.h"
#include "common/json/codec.h"
#include "common/json/record.h"
#include "common/strconv/strconv.h"

namespace zc::s2s::records {

struct ReportFileResponse {
  std::string Result = "Ok";  // "result"
  int64_t StatusCode = 200;   // "statusCode"
  std::string FileKey;        // "fileKey"
  int64_t UserID = 0;         // "userId"
};

}  // namespace zc::s2s::records

template <>
struct zc::json::Describe<zc::s2s::records::ReportFileResponse> {
  using T = zc::s2s::records::ReportFileResponse;
  static constexpr auto fields = zc::Fields(Field("result", &T::Result), Field("statusCode", &T::StatusCode),
                                            Field("fileKey", &T::FileKey), Field("userId", &T::UserID));
};

namespace zc::s2s {

namespace {

Error ReportRefused(std::string_view key, std::string description, const Error& cause = Error()) {
  return apperror::NewValidationError(std::string(key), std::move(description), cause).Err();
}

// The report file the query describes, for a body of the announced length.
Result<model::File> ReportOf(const http::Request& r) {
  auto length = shared::AnnouncedBodyLength(r);
  if (!length) return Fail(ReportRefused("body", "", length.error()));
  const auto& query = r.Query();
  auto size = shared::RequiredInt(query, "fileSize");
  if (!size) return Fail(size.error());
  if (*size == 0) return Fail(ReportRefused("fileSize", "fileSize is equal 0"));
  if (*size != *length) {
    return Fail(apperror::NewValidationError(
                    "error.bad.request", "bad request",
                    NewError(fmt::format("fileSize and actual body len doesn't match {} vs {}", *size, *length)))
                    .Err());
  }
  auto user = shared::RequiredInt(query, "userId");
  if (!user) return Fail(user.error());
  const std::string name = util::CleanUTF8(query.Get("name"));
  if (name.empty()) return Fail(ReportRefused("name", "name is required"));
  auto mime = shared::MimeTypeOfFileName(name);
  if (!mime) return Fail(apperror::NewUnsupportedError("name", "unsupported file extension mimetype").Err());
  auto expiry = util::ParseVMSTime(query.Get("expireTime"));
  if (!expiry) return Fail(ReportRefused("expireTime", "expireTime is required in the layout 20060102T150405", expiry.error()));
  model::File f;
  auto& info = f.FileInfo;
  info.CreationTime = util::TimeMachineTimeNow();
  info.UploadedSize = *length;
  info.UserID = *user;
  info.MimeType = std::string(*mime);
  info.OriginalName = name;
  info.ExpireTime = *expiry;
  return f;
}

}  // namespace

zc::openapi::Response Handler::UploadReport(zc::openapi::RequestContext& rc, api::UploadReportRequestObject) {
  if (!d_.Files) return NotImplemented(rc, "UploadReport");
  auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
  auto file = ReportOf(rc.request);
  if (!file) {
    c.ResponseJSONError(file.error());
    return shared::Written();
  }
  auto ctx = c.ToAppContext();
  auto stored = d_.Files->UploadReportFile(*ctx, std::move(*file), rc.request.BodyReader());
  if (!stored) {
    c.ResponseJSONError(stored.error());
    return shared::Written();
  }
  c.Log().WithField("fileKey", stored->FileInfo.Key).Debug("file successfully uploaded");
  c.RenderJSON(http::StatusOK, zc::json::Marshal(records::ReportFileResponse{
                                   .FileKey = stored->FileInfo.Key, .UserID = stored->FileInfo.UserID.value_or(0)}));
  return shared::Written();
}

}  // namespace zc::s2s
