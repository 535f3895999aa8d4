// What the older APIs read of a file a VMS or another service uploads: its type by the extension
// of its name, the announced length of its body, and the description of an exported media file
// from the upload's query ("name", "reason", the recording span and, for a manual export, the
// user, the camera, the zone offset, the file name and the comment).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/model/file.h"
#include "cloud/model/user.h"
#include "common/error.h"
#include "common/http/http.h"

namespace zc::shared {

// The MIME type of a file by the extension of its name: the text from the last "." when no "/"
// or "\" follows it, compared in lower case (".avi" and ".exe" "video/x-msvideo", ".mkv", ".mp4",
// ".jpg", ".jpeg", ".pdf", ".zip"); none for any other name.
std::optional<std::string_view> MimeTypeOfFileName(std::string_view name);

// Whether the type is one of the three video types (their uploads name a recording span).
bool IsVideoMimeType(std::string_view mime);

// The characters a stored file's original name holds.
inline constexpr size_t kFileNameChars = 256;

// A parameter bound for a column: text PostgreSQL can hold (valid UTF-8 without NUL), and for a
// column of limited width (chars above 0) no more characters than it has; else a ValidationError
// keyed by the parameter's name ("<key> holds a NUL byte", "<key> is not valid UTF-8", "<key> is
// longer than <chars> characters").
Error ColumnText(std::string_view key, std::string_view value, size_t chars = 0);

// The body's length as its header Content-Length announces it: required, decimal, not negative
// (a ValidationError with the key "Content-Length" otherwise; a chunked body has none).
Result<int64_t> AnnouncedBodyLength(const http::Request& r);

// The user a manual export names by e-mail; none when there is no such user.
using UserByEmail = std::function<Result<std::optional<model::User>>(const std::string& email)>;

// The exported file an upload of body_length bytes describes, for the domain, made at now.
// Refusals are ValidationErrors keyed by the parameter's name ("name", "reason",
// "recordingStart", "recordingEnd", "username" with "User '<e-mail>' not found",
// "cameraAccessPoint", "timezone"), and 415 (UnsupportedError, empty key) for a name of no known
// type. A recording span is required of videos only; "isManual" counts when it reads as a true
// boolean ("1", "t", "T", "TRUE", "true", "True"). Texts are cleaned of bytes that are not UTF-8;
// a text with a NUL byte, one not UTF-8 where nothing cleans it, and one longer than its column
// (256 characters for "name", "filename", "cameraAccessPoint" and "cameraName") is refused under
// its parameter's name ("<name> holds a NUL byte", "<name> is not valid UTF-8", "<name> is longer
// than 256 characters").
Result<model::MmExportFile> ReadExportUpload(const http::Values& query, int64_t body_length, int64_t domain_id,
                                             model::Time now, const UserByEmail& users);

// A decimal 64-bit query value; a ValidationError keyed by the name when it is absent or not one.
Result<int64_t> RequiredInt(const http::Values& query, std::string_view name);

}  // namespace zc::shared
