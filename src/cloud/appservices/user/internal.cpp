#include "cloud/appservices/user/internal.h"

#include "cloud/util/errorsutil/errorsutil.h"

namespace zc::appservices::user {

bool HasKey(const Error& err, std::string_view key) {
  return Walk(err, [&](const Error& e) {
    if (auto k = std::dynamic_pointer_cast<const apperror::Kind>(e.Shared())) return k->App().Key == key;
    if (auto a = std::dynamic_pointer_cast<const apperror::AppError>(e.Shared())) return a->Key == key;
    return false;
  });
}

ParkedUser Park(const model::User& user) {
  ParkedUser p;
  p.ID = user.ID;
  p.Email = user.Email;
  p.Name = user.Name;
  p.Surname = user.Surname.valid ? user.Surname.value : std::string();
  p.Locale = user.Locale;
  p.Timezone = user.Timezone;
  p.PhoneNumber = user.PhoneNumber.valid ? user.PhoneNumber.value : std::string();
  return p;
}

model::User Unpark(const ParkedUser& p) {
  model::User u;
  u.ID = p.ID;
  u.Email = p.Email;
  u.Name = p.Name;
  if (!p.Surname.empty()) u.Surname = model::SqlNull<std::string>(p.Surname);
  u.Locale = p.Locale;
  u.Timezone = p.Timezone;
  if (!p.PhoneNumber.empty()) u.PhoneNumber = model::SqlNull<std::string>(p.PhoneNumber);
  return u;
}

Error Wrap(std::string_view msg, const Error& cause) { return errorsutil::WrapErr(msg, cause); }

namespace {

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace

Error CheckText(std::string_view what, std::string_view value, size_t maxBytes) {
  if (value.size() > maxBytes) return Errorf("{} is longer than {} bytes", what, maxBytes);
  if (value.find('\0') != std::string_view::npos) return Errorf("{} holds a NUL byte", what);
  if (!ValidUTF8(value)) return Errorf("{} is not valid UTF-8", what);
  return {};
}

}  // namespace zc::appservices::user
