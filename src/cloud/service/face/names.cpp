#include "cloud/service/face/names.h"

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/errors/apperror.h"
#include "cloud/util/text.h"

namespace zc::service::face {

namespace {

bool IsNameSeparator(char c) { return c == '.' || c == ',' || c == ' ' || c == '_'; }

// The case pairs this title casing knows beyond ASCII: Latin-1 letters and Cyrillic.
char32_t UpperOf(char32_t c) {
  if (c < 0x80) return static_cast<char32_t>(std::toupper(static_cast<int>(c)));
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x430 && c <= 0x44F)) return c - 0x20;
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  return c;
}
char32_t LowerOf(char32_t c) {
  if (c < 0x80) return static_cast<char32_t>(std::tolower(static_cast<int>(c)));
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x410 && c <= 0x42F)) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}
bool IsLetterOf(char32_t c) {
  return (c < 0x80 && std::isalpha(static_cast<int>(c))) || (c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7) ||
         (c >= 0x400 && c <= 0x4FF);
}

void AppendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The first letter of each word upper case, the other letters lower case. Words are runs of
// letters, digits, apostrophes and underscores; characters of two or more bytes above U+07FF (and
// bytes that are not UTF-8) are copied as they are.
std::string TitleCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool start = true;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t c = b;
    size_t len = 1;
    if (b >= 0xC0 && b < 0xE0 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
      c = ((b & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
      len = 2;
    } else if (b >= 0x80) {
      out += s[i++];
      start = false;
      continue;
    }
    if (IsLetterOf(c)) {
      AppendUTF8(out, start ? UpperOf(c) : LowerOf(c));
      start = false;
    } else {
      out.append(s.substr(i, len));
      start = !(c < 0x80 && (std::isdigit(static_cast<int>(c)) || c == '\'' || c == '_'));
    }
    i += len;
  }
  return out;
}

}  // namespace

NamesFromFile NamesFromFileName(std::string_view fileName) {
  const size_t dot = fileName.rfind('.');
  const size_t slash = fileName.find_last_of("/\\");
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    fileName = fileName.substr(0, dot);
  }
  NamesFromFile out;
  out.Name = TitleCase(fileName);
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < fileName.size()) {
    while (i < fileName.size() && IsNameSeparator(fileName[i])) ++i;
    size_t j = i;
    while (j < fileName.size() && !IsNameSeparator(fileName[j])) ++j;
    if (j > i) words.push_back(fileName.substr(i, j - i));
    i = j;
  }
  if (words.size() >= 2) {
    out.Name = TitleCase(words[0]);
    out.Surname = TitleCase(words[1]);
  }
  if (words.size() >= 3) {
    std::string rest;
    for (size_t k = 2; k < words.size(); ++k) {
      if (!rest.empty()) rest += ' ';
      rest += words[k];
    }
    out.Department = TitleCase(rest);
  }
  return out;
}

Result<std::string> checkAndGetPartMIMEType(std::string_view contentType, std::string_view fileName) {
  if (contentType.empty()) return Fail(Errorf("mimeType not set for file: {}", fileName));
  if (contentType != "image/jpeg" && contentType != "image/png" && contentType != "image/gif") {
    return Fail(Errorf("not accepted mimeType for file: {}", fileName));
  }
  return std::string(contentType);
}


Error faceListNameValidation(std::string_view trimmed) {
  if (trimmed.empty()) {
    return apperror::NewValidationError("error.face.list.name.empty", "face list name can't be blank");
  }
  if (util::Characters(trimmed) > 100) {
    return apperror::NewValidationError("error.face.list.name.too.long", "face list name is too long");
  }
  return {};
}

Error faceListDescriptionValidation(std::string_view description) {
  if (util::Characters(description) > kMaxFaceListDescriptionChars) {
    return apperror::NewValidationError("error.face.list.description.too.long", "face list description is too long");
  }
  return {};
}

}  // namespace zc::service::face
