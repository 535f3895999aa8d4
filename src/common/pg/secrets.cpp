#include "common/pg/secrets.h"

#include <fmt/format.h>

#include <memory>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "common/crypto/encryption.h"

namespace zc::pg {

Result<SecretBox> SecretBox::New(std::string key_hex) {
  auto key = zc::encryption::HexDecode(key_hex);
  if (!key) return Fail(Errorf("invalid sensitive-data key: {}", key.error()));
  if (key->size() != 16 && key->size() != 24 && key->size() != 32) {
    return Fail(NewError("invalid sensitive-data key: it must be 16, 24 or 32 bytes of hex"));
  }
  // The digest key is derived from the sensitive-data key, so that the one key never serves two
  // purposes as it is.
  constexpr std::string_view kPurpose = "zarnex confirmation token digest";
  unsigned char derived[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()),
            reinterpret_cast<const unsigned char*>(kPurpose.data()), kPurpose.size(), derived, &len)) {
    return Fail(NewError("invalid sensitive-data key: the digest key cannot be derived"));
  }
  return SecretBox(std::move(key_hex), std::string(reinterpret_cast<const char*>(derived), len));
}

std::string SecretBox::TokenDigest(std::string_view token) const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), digest_key_.data(), static_cast<int>(digest_key_.size()),
       reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest, &len);
  return zc::encryption::HexEncode(std::span<const uint8_t>(digest, len));
}

Result<std::string> SecretBox::Seal(std::string_view plain) const {
  if (plain.empty()) return std::string();
  return zc::encryption::AESCFBEncryptToHexTextWithHexKey(key_hex_, plain);
}

Result<std::string> SecretBox::Open(std::string_view sealed) const {
  if (sealed.empty()) return std::string();
  if (!IsSealedSecret(sealed)) return Fail(NewError("stored secret is not in the encrypted form"));
  return zc::encryption::AESCFBDecryptHexTextWithHexKey(key_hex_, sealed);
}

bool IsSealedSecret(std::string_view v) {
  if (v.size() <= 2 * zc::encryption::kIVSize || v.size() % 2 != 0) return false;
  for (char c : v) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Error CheckSealed(std::string_view column, std::string_view value) {
  if (value.empty() || IsSealedSecret(value)) return Error();
  return NewError(fmt::format("pg: column \"{}\" keeps secrets only in encrypted form", column));
}

std::string TokenHash(std::string_view token) {
  // The digest fetched once and a context kept per thread: OpenSSL's one-shot SHA256() looks the
  // digest up by name and makes a context on every call, which costs more than digesting a token
  // (every renewal and session write hashes one).
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  if (!sha256 || !ctx || EVP_DigestInit_ex(ctx.get(), sha256, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), token.data(), token.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, nullptr) != 1) {
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  }
  return zc::encryption::HexEncode(std::span<const uint8_t>(digest, sizeof digest));
}

}  // namespace zc::pg
