#include <openssl/rand.h>

#include <fmt/format.h>

#include "common/crypto/encryption.h"
#include "common/strings.h"
#include "common/utf8.h"
#include "data/scheduler/delivery.h"

namespace zc::data::scheduler {
namespace {

std::string URLSafe(std::string b64) {
  for (char& c : b64) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return b64;
}

// The URL-safe alphabet only: "+" and "/" belong to the standard one.
Result<encryption::Bytes> URLSafeDecode(std::string_view text) {
  std::string std_form(text);
  for (size_t i = 0; i < std_form.size(); ++i) {
    char& c = std_form[i];
    if (c == '+' || c == '/') return Fail(NewError(fmt::format("illegal base64 data at input byte {}", i)));
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  return encryption::Base64Decode(std_form);
}

Error CheckKey(std::string_view key) {
  if (key.size() == 16 || key.size() == 24 || key.size() == 32) return {};
  return NewError(fmt::format("crypto/aes: invalid key size {}", key.size()));
}

encryption::Bytes BytesOf(std::string_view s) { return encryption::Bytes(s.begin(), s.end()); }

}  // namespace

std::vector<std::string> SplitAndTrimEmails(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const std::string_view trimmed = utf8::TrimSpace(piece);
    if (!trimmed.empty()) out.emplace_back(trimmed);
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

Result<std::string> EncryptAESGCM(std::string_view key, std::string_view plain) {
  if (auto err = CheckKey(key); err) return Fail(Errorf("failed to create AES cipher: {}", err));
  encryption::AESGCM gcm(BytesOf(key));
  encryption::Bytes nonce(encryption::AESGCM::kNonceSize);
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    return Fail(Errorf("failed to read nonce: {}", NewError("the system's random source failed")));
  }
  auto sealed = gcm.Seal(nonce, BytesOf(plain));
  if (!sealed) return Fail(Errorf("failed to create AES-GCM: {}", sealed.error()));
  nonce.insert(nonce.end(), sealed->begin(), sealed->end());
  return URLSafe(encryption::Base64Encode(nonce));
}

const Error& ErrSealRefused() {
  static const Error& e = *new Error(NewError("sealed text refused"));
  return e;
}

Result<std::string> DecryptAESGCM(std::string_view key, std::string_view text) {
  auto data = URLSafeDecode(text);
  if (!data) {
    return Fail(WrapWithText(fmt::format("failed to decode encrypted string: {}", data.error().Message()),
                             {data.error(), ErrSealRefused()}));
  }
  if (auto err = CheckKey(key); err) return Fail(Errorf("failed to create AES cipher: {}", err));
  if (data->size() < encryption::AESGCM::kNonceSize) {
    return Fail(WrapWithText("ciphertext too short", {ErrSealRefused()}));
  }
  encryption::AESGCM gcm(BytesOf(key));
  const std::span<const uint8_t> all(*data);
  auto plain = gcm.Open(all.first(encryption::AESGCM::kNonceSize), all.subspan(encryption::AESGCM::kNonceSize));
  if (!plain) {
    return Fail(WrapWithText(fmt::format("failed to decrypt ciphertext: {}", plain.error().Message()),
                             {plain.error(), ErrSealRefused()}));
  }
  return std::string(plain->begin(), plain->end());
}

Result<std::pair<std::string, std::string>> ParseTaskIDEmail(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return Fail(NewError("invalid format, expected 'taskID:email'"));
  return std::pair<std::string, std::string>{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

}  // namespace zc::data::scheduler
