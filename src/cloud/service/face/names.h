// What the face-list service reads of outside names: a person's name, surname and department
// from a photo's file name, the photo types a multipart part may declare, and a list's name and
// description.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zc::service::face {

// The name rules of a list (after trimming): blank "error.face.list.name.empty", more than 100
// characters "error.face.list.name.too.long".
Error faceListNameValidation(std::string_view trimmed);
// A list's description holds at most as many characters as its column:
// "error.face.list.description.too.long" beyond.
inline constexpr size_t kMaxFaceListDescriptionChars = 1024;
Error faceListDescriptionValidation(std::string_view description);
// The person's name, surname and department read from a photo's file name.
struct NamesFromFile {
  std::string Name;
  std::optional<std::string> Surname, Department;
};
NamesFromFile NamesFromFileName(std::string_view fileName);
// Exactly "image/jpeg", "image/png" or "image/gif"; else "mimeType not set for file: %s" or
// "not accepted mimeType for file: %s".
Result<std::string> checkAndGetPartMIMEType(std::string_view contentType, std::string_view fileName);

}  // namespace zc::service::face
