#include "cloud/handler/shared/files.h"

#include <array>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "cloud/errors/apperror.h"
#include "cloud/util/text.h"
#include "cloud/util/timeutil.h"
#include "common/strconv/strconv.h"

namespace zc::shared {

namespace {

Error Refused(std::string_view key, std::string description, const Error& cause = Error()) {
  return apperror::NewValidationError(std::string(key), std::move(description), cause).Err();
}

// The widths of the columns an upload's texts go to.
constexpr size_t kNameChars = kFileNameChars, kCameraChars = 256;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

Error ColumnText(std::string_view key, std::string_view value, size_t chars) {
  if (value.find('\0') != std::string_view::npos) return Refused(key, fmt::format("{} holds a NUL byte", key));
  if (!util::ValidUTF8(value)) return Refused(key, fmt::format("{} is not valid UTF-8", key));
  if (chars > 0 && util::Characters(value) > chars) {
    return Refused(key, fmt::format("{} is longer than {} characters", key, chars));
  }
  return {};
}

std::optional<std::string_view> MimeTypeOfFileName(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTypes{{
      {".avi", "video/x-msvideo"},
      {".exe", "video/x-msvideo"},  // VMS exports ship self-playing executables
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".mkv", "video/x-matroska"},
      {".mp4", "video/mp4"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
  }};
  for (size_t i = name.size(); i-- > 0;) {
    const char c = name[i];
    if (c == '/' || c == '\\') return std::nullopt;
    if (c != '.') continue;
    const std::string ext = Lower(name.substr(i));
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return type;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

bool IsVideoMimeType(std::string_view mime) {
  return mime == "video/x-matroska" || mime == "video/x-msvideo" || mime == "video/mp4";
}

Result<int64_t> AnnouncedBodyLength(const http::Request& r) {
  auto header = r.header.Find("Content-Length");
  if (!header) return Fail(Refused("Content-Length", "Content-Length is required"));
  auto n = strconv::ParseInt(*header);
  if (!n || *n < 0) return Fail(Refused("Content-Length", "Content-Length must be a decimal length", n ? Error() : n.error()));
  return *n;
}

Result<int64_t> RequiredInt(const http::Values& query, std::string_view name) {
  auto v = query.Find(name);
  if (!v) return Fail(Refused(name, fmt::format("{} is required", name)));
  auto n = strconv::ParseInt(*v);
  if (!n) return Fail(Refused(name, fmt::format("{} must be a decimal number", name), n.error()));
  return *n;
}

Result<model::MmExportFile> ReadExportUpload(const http::Values& query, int64_t body_length, int64_t domain_id,
                                             model::Time now, const UserByEmail& users) {
  const std::string name = util::CleanUTF8(query.Get("name"));
  if (name.empty()) return Fail(Refused("name", "name is required"));
  if (Error bad = ColumnText("name", name, kNameChars)) return Fail(bad);
  const std::string reason(query.Get("reason"));
  if (reason.empty()) return Fail(Refused("reason", "reason is required"));
  if (Error bad = ColumnText("reason", reason)) return Fail(bad);
  auto mime = MimeTypeOfFileName(name);
  if (!mime) return Fail(apperror::NewUnsupportedError("", "unsupported file extension mimetype").Err());
  const bool video = IsVideoMimeType(*mime);

  model::MmExportFile f;
  // A recording span is a video's; other files keep a valid start and a zero end.
  auto start = util::ParseVMSTime(query.Get("recordingStart"));
  if (start) {
    f.RecordingStart = *start;
  } else if (video) {
    return Fail(Refused("recordingStart", "recordingStart is required in the layout 20060102T150405", start.error()));
  }
  if (video) {
    auto end = util::ParseVMSTime(query.Get("recordingEnd"));
    if (!end) return Fail(Refused("recordingEnd", "recordingEnd is required in the layout 20060102T150405", end.error()));
    f.RecordingEnd = *end;
  }
  auto& info = f.File.FileInfo;
  info.CreationTime = now;
  info.UploadedSize = body_length;
  info.DomainID = domain_id;
  info.MimeType = std::string(*mime);
  info.OriginalName = name;
  f.Reason = reason;

  auto manual = strconv::ParseBool(query.Get("isManual"));
  if (!manual || !*manual) return f;
  f.IsManual = true;
  const std::string email(query.Get("username"));
  if (email.empty()) return Fail(Refused("username", "username is required"));
  if (Error bad = ColumnText("username", email)) return Fail(bad);
  auto user = users(email);
  if (!user) return Fail(Errorf("failed to get user by email: {}", user.error()));
  if (!*user) return Fail(Refused("username", fmt::format("User '{}' not found", email)));
  f.Username = (*user)->Email;
  info.UserID = (*user)->ID;
  const std::string camera(query.Get("cameraAccessPoint"));
  if (camera.empty()) return Fail(Refused("cameraAccessPoint", "cameraAccessPoint is required"));
  if (Error bad = ColumnText("cameraAccessPoint", camera, kCameraChars)) return Fail(bad);
  f.CameraID = camera;
  if (auto v = query.Find("cameraName")) {
    f.CameraName = util::CleanUTF8(*v);
    if (Error bad = ColumnText("cameraName", *f.CameraName, kCameraChars)) return Fail(bad);
  }
  auto zone = strconv::ParseInt(query.Get("timezone"));
  if (!zone) return Fail(Refused("timezone", "timezone is required in minutes", zone.error()));
  const auto offset = std::chrono::minutes(*zone);
  f.RecordingStartLocal = f.RecordingStart + offset;
  f.RecordingEndLocal = f.RecordingEnd + offset;
  // A file name that cleans to nothing (invalid bytes only) leaves the export's name in place.
  if (auto v = query.Find("filename")) {
    if (std::string clean = util::CleanUTF8(*v); !clean.empty()) {
      if (Error bad = ColumnText("filename", clean, kNameChars)) return Fail(bad);
      info.OriginalName = std::move(clean);
    }
  }
  if (auto v = query.Find("comment")) {
    f.Comment = util::CleanUTF8(*v);
    if (Error bad = ColumnText("comment", *f.Comment)) return Fail(bad);
  }
  return f;
}

}  // namespace zc::shared
