// Request signs, file keys and file-name cleaning.
//
// A sign proves that a request comes from the back end: the URL-safe Base64 (with padding, 44
// characters) of the HMAC-SHA256 of a text, keyed with the secret the two services share. The
// signed texts:
//   - uploads (POST /file, POST /partial_file, PUT /partial_file/{key}): the size parameter in
//     decimal;
//   - download and thumbnail links: the file key;
//   - state-changing routes, from the back end only and in the X-Uploader-Sign header:
//     "<operation>:<key>" with the operation "deleteFile", "removeFile" or
//     "commitPartialFileUpload" (see SignedOperationText), and for GET /move_backups the fixed
//     text "move_backups".
// A received sign is accepted only when it equals the computed one exactly; the comparison takes
// the same time wherever the two differ.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace zc::uploader::authorizer {

// The operations whose sign covers "<operation>:<key>".
inline constexpr std::string_view kOpDeleteFile = "deleteFile";
inline constexpr std::string_view kOpRemoveFile = "removeFile";
inline constexpr std::string_view kOpCommitPartialFileUpload = "commitPartialFileUpload";
// The text the sign of GET /move_backups covers.
inline constexpr std::string_view kMoveBackupsSignText = "move_backups";

// "<operation>:<key>".
std::string SignedOperationText(std::string_view operation, std::string_view key);

// URL-safe Base64 with padding of HMAC-SHA256(secret, text).
std::string HMACSign(std::string_view secret, std::string_view text);

// True when sign is exactly HMACSign(secret, text); constant time in the sign's content.
bool ValidateSign(std::string_view secret, std::string_view sign, std::string_view text);

// A new file key: a random version-4 UUID in lower-case canonical form.
Result<std::string> GenerateFileKey();

// text unchanged when it is valid UTF-8; otherwise rebuilt without the bytes that do not start a
// valid UTF-8 sequence.
std::string CleanUTF8(std::string_view text);

}  // namespace zc::uploader::authorizer
