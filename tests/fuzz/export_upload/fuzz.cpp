// What the older APIs read of an uploaded exported file: the query that describes it (name,
// reason, recording span, the manual export's user, camera, zone offset, file name and comment),
// the type by the file name's extension and the announced body length. The input is the query
// string; its first byte picks the announced length's header text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>

#include "cloud/handler/shared/files.h"
#include "cloud/util/text.h"
#include "fuzz/check.h"

namespace {

using zc::fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const char* kLengths[] = {"12", "-1", "0", "9223372036854775808", "1e3", " 7", "abc", ""};
  zc::http::Request r;
  const std::string_view length = kLengths[data[0] % 8];
  if (!length.empty()) r.header.Add("Content-Length", std::string(length));
  auto announced = zc::shared::AnnouncedBodyLength(r);
  Check(!announced || *announced >= 0, "a negative announced length");

  auto [query, err] = zc::http::ParseQuery(text);
  (void)err;
  const int64_t body = announced ? *announced : 0;
  auto file = zc::shared::ReadExportUpload(query, body, 17, zc::model::Time::Now(),
                                           [](const std::string& email) -> zc::Result<std::optional<zc::model::User>> {
                                             if (email != "ann@example.com") return std::nullopt;
                                             zc::model::User u;
                                             u.ID = 5;
                                             u.Email = email;
                                             return std::optional<zc::model::User>(u);
                                           });
  if (file) {
    const auto& info = file->File.FileInfo;
    auto mime = zc::shared::MimeTypeOfFileName(zc::util::CleanUTF8(query.Get("name")));
    Check(mime && *mime == info.MimeType, "the type is the name's");
    Check(info.UploadedSize == body && info.DomainID == 17, "the size and domain are the request's");
    Check(zc::util::ValidUTF8(info.OriginalName) && !info.OriginalName.empty(), "a clean, non-empty name");
    Check(!file->IsManual || (info.UserID == 5 && file->Username == "ann@example.com"), "a manual export's user");
    Check(!file->Comment || zc::util::ValidUTF8(*file->Comment), "a clean comment");
    // Every text fits the column it goes to.
    auto fits = [](std::string_view v, size_t chars) {
      return !zc::util::CheckText("", v, v.size()) && (chars == 0 || zc::util::Characters(v) <= chars);
    };
    Check(fits(info.OriginalName, 256) && fits(file->Reason, 0), "a name or reason no column holds");
    Check(!file->Comment || fits(*file->Comment, 0), "a comment no column holds");
    Check(!file->CameraID || fits(*file->CameraID, 256), "a camera no column holds");
    Check(!file->CameraName || fits(*file->CameraName, 256), "a camera name no column holds");
  }
  (void)zc::shared::MimeTypeOfFileName(text);
  return 0;
}
