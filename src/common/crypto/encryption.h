// The system's cryptographic routines, on OpenSSL.
//
// The encrypted value format: lower-case hex text of a 16-byte random IV followed by the AES-CFB
// (128-bit feedback) ciphertext of the value's bytes, under a key given as hex text (16, 24 or
// 32 bytes: AES-128/192/256). No padding, no tag: n plain bytes give 32 + 2n hex digits. The
// encrypted file form is the same bytes without the hex layer.
//
// Every routine is stateless and safe to call from any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY, kept out of this header

namespace zc::encryption {

using Bytes = std::vector<uint8_t>;

// Size of the AES block and so of the IV in front of every ciphertext.
inline constexpr size_t kIVSize = 16;
// Largest encrypted file that AESCFBDecryptFileWithHexKey reads (2^30 bytes).
inline constexpr uint64_t kMaxEncryptedFileSize = 1ull << 30;

// Hex decoding that accepts either letter case. Errors name the fault:
// "encoding/hex: odd length hex string", "encoding/hex: invalid byte: U+0067 'g'" (a byte that
// is no printable character is named by its number alone: "U+000D").
Result<Bytes> HexDecode(std::string_view hex);
// Lower-case hex.
std::string HexEncode(std::span<const uint8_t> bytes);
// True for a non-empty text of even length made of 0-9, a-f, A-F only.
bool IsHexText(std::string_view text);

// The value form: encrypts text under a hex key.
Result<std::string> AESCFBEncryptToHexTextWithHexKey(std::string_view key_hex, std::string_view plain);
// The value form: decrypts a hex value (either case) under a hex key. A wrong key of a valid
// size is not detected (CFB has no integrity check): other bytes of the same length come back.
Result<std::string> AESCFBDecryptHexTextWithHexKey(std::string_view key_hex, std::string_view value_hex);

// The file form: decrypts the file at in_path (IV + ciphertext, at most 2^30 bytes) into
// out_path. The output is created with permission bits 0600 (an existing file is truncated and
// set to 0600), since it holds a secret; pair it with MakePrivateTempDir for the directory.
Error AESCFBDecryptFileWithHexKey(std::string_view key_hex, const std::string& in_path,
                                  const std::string& out_path);

// IV (fresh from the OS random source) followed by the CFB ciphertext, in one allocation.
Result<Bytes> AESCFBEncrypt(std::span<const uint8_t> key, std::span<const uint8_t> plain);
// Decrypts data (IV + ciphertext) in place; the result is the part of data behind the IV.
// Data shorter than the IV fails.
Result<std::span<uint8_t>> AESCFBDecrypt(std::span<const uint8_t> key, std::span<uint8_t> data);

// The VMS-side password hash: Base64 of SHA-256 iterated 10,001 times over the UTF-16LE form
// of the fixed salt followed by the password. Invalid UTF-8 fails with
// "can't encode to utf16: ...".
Result<std::string> EncryptVMSPassword(std::string_view password);
// The same hash of many passwords, hashes[i] for passwords[i] (hashes holds at least as many
// places). Cheaper per password than one at a time: the rounds of a few passwords run side by
// side (kVMSPasswordLanes of them).
inline constexpr size_t kVMSPasswordLanes = 4;
Error EncryptVMSPasswords(std::span<const std::string_view> passwords, std::span<std::string> hashes);

// AES-GCM with the standard 12-byte nonce and 16-byte tag. Nonces and the layout of sealed data
// are the caller's. Safe for concurrent use.
class AESGCM {
 public:
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kTagSize = 16;

  explicit AESGCM(Bytes key) : key_(std::move(key)) {}
  size_t NonceSize() const { return kNonceSize; }
  size_t Overhead() const { return kTagSize; }
  // Ciphertext followed by the tag.
  Result<Bytes> Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> plain,
                     std::span<const uint8_t> aad = {}) const;
  // Fails with "cipher: message authentication failed" when the tag does not match.
  Result<Bytes> Open(std::span<const uint8_t> nonce, std::span<const uint8_t> sealed,
                     std::span<const uint8_t> aad = {}) const;

 private:
  Bytes key_;
};

// Errors: "failed to decode cipher secret: %w", "failed to create new aes cipher: %w".
Result<std::shared_ptr<const AESGCM>> NewAESGCMFromHex(std::string_view key_hex);

// An RSA key held by OpenSSL.
struct RSAKey {
  std::shared_ptr<evp_pkey_st> pkey;
  evp_pkey_st* get() const { return pkey.get(); }
};

struct RSAKeyPEMs {
  std::string private_pem;  // "RSA PRIVATE KEY", PKCS #1
  std::string public_pem;   // "RSA PUBLIC KEY", PKCS #1
};

// A new 2,048-bit RSA key pair as PKCS #1 PEM texts.
Result<RSAKeyPEMs> CreateRSAKeys();
// The first PEM block of the text, whatever its label, parsed as PKCS #1. A text without a PEM
// block fails with "private block not found" (for both).
Result<RSAKey> ParsePrivateKey(std::string_view pem);
Result<RSAKey> ParsePublicKey(std::string_view pem);
// PKCS #1 PEM forms of a parsed key (used to check round trips and to hand keys on).
Result<std::string> PublicKeyPEM(const RSAKey& key);

Result<Bytes> CalcMD5(std::span<const uint8_t> data);
Result<std::string> CalcMD5InBase64(std::span<const uint8_t> data);
Bytes CalcSHA1(std::span<const uint8_t> data);
Bytes CalcSHA256(std::span<const uint8_t> data);

// Standard Base64 with padding.
std::string Base64Encode(std::span<const uint8_t> data);
// The URL-safe Base64, with padding, of the HMAC-SHA256 of text keyed with key: the sign of the
// requests and links that the back end and the upload service exchange.
std::string HMACSHA256URLBase64(std::string_view key, std::string_view text);
// Standard Base64 with padding; errors name the offending position.
Result<Bytes> Base64Decode(std::string_view text);

// Makes a new directory only the owner can enter (mode 0700) under the system's temporary
// directory, for plain files that hold secrets.
Result<std::string> MakePrivateTempDir(std::string_view prefix);

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace zc::encryption
