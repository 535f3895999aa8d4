/*
 * Turns keys, secrets and passwords between their raw, hex, Base64 and PEM forms and runs AES,
 * RSA, digest and HMAC work over them through OpenSSL. Text keys pass through HexDecode before a
 * cipher sees them, and the key's byte count alone picks the AES variant. CFB data carries its IV
 * in front of the ciphertext, while GCM data carries its tag behind it and takes the nonce from
 * the caller. Password hashes go in batches through a fixed chain of SHA-256 rounds. OpenSSL
 * objects sit in owning pointers, so early returns release them, and failures come back as Error
 * or Result values.
 */
#include "common/crypto/encryption.h"

#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

// The PKCS #1 ("RSA PRIVATE KEY" / "RSA PUBLIC KEY") PEM forms are only written and read by the
// RSA-specific API, and SHA-256's compression function (the VMS password's rounds) is reached only
// through the low-level digest API; OpenSSL 3 marks both deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

namespace zc::encryption {
namespace {

// Fixed salt of the VMS-side password hash (a constant shared with the VMS).
constexpr std::string_view kVMSPasswordSalt = "5D29C8F04B1E";
// Counts the rounds after the first digest, so a hash costs 10001 digests in all. Another count
// gives every password another hash.
constexpr int kVMSPasswordRounds = 10000;

// Every later round of the VMS form digests the 32 bytes of the one before: a single padded
// block, so each round is one run of the compression function from the initial state, whose
// output words are the next round's block (through the digest's context, each round cost nearly
// three times as much, and a directory import makes thousands). Each of `blocks` holds a first
// digest and ends holding the last. Several passwords go through their rounds side by side: one
// compression depends on the one before it, so a lone chain leaves the processor waiting on each
// result, while the compressions of other chains fill that wait (four at once make a form cost
// about 0.7 of a lone one).
// Left out of the fuzzers' coverage counters: the rounds branch on nothing, and a counter that
// every thread making forms bumps ten thousand times a form made the checking build's forms forty
// times slower than the optimised build's.
using RoundBlock = uint8_t[SHA256_CBLOCK];
#if defined(__clang__)
__attribute__((no_sanitize("coverage")))
#elif defined(__GNUC__) && __GNUC__ >= 12
__attribute__((no_sanitize_coverage))
#endif
void VMSPasswordRounds(std::span<RoundBlock> blocks) {
  // The standard SHA-256 starting state. Each round begins from it because each round is a digest
  // of its own, not a further block of one long message.
  static constexpr uint32_t kInitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  SHA256_CTX state[kVMSPasswordLanes]{};
  // The memcpy in each round copies the whole table over h, which is right only while both hold
  // eight words of the same width.
  static_assert(sizeof state[0].h == sizeof kInitialState);
  // Blocks beyond kVMSPasswordLanes would be left as they are, so callers pass at most that many
  // at a time.
  const size_t n = std::min(blocks.size(), kVMSPasswordLanes);
  for (size_t k = 0; k < n; ++k) {
    // SHA-256 padding for a 32-byte message: the 0x80 marker, zeros, then the length. 256 bits is
    // 0x0100, so the last two bytes become 01 and 00. The zeros between are not written here: the
    // caller must hand in blocks whose upper half is zero.
    blocks[k][SHA256_DIGEST_LENGTH] = 0x80;
    blocks[k][SHA256_CBLOCK - 2] = (SHA256_DIGEST_LENGTH * 8) >> 8;  // the message's length in bits, big-endian
    blocks[k][SHA256_CBLOCK - 1] = (SHA256_DIGEST_LENGTH * 8) & 0xff;
  }
  for (int i = 0; i < kVMSPasswordRounds; ++i) {
    for (size_t k = 0; k < n; ++k) {
      // SHA256_Transform updates h in place. Without this reset a round would continue the digest
      // of the round before instead of starting a new one.
      std::memcpy(state[k].h, kInitialState, sizeof kInitialState);
      SHA256_Transform(&state[k], blocks[k]);
    }
    for (size_t k = 0; k < n; ++k) {
      for (int w = 0; w < 8; ++w) {
        // The state words are in the host's order, little-endian here, while a digest is
        // big-endian bytes, hence the swap. Only bytes 0 to 31 are overwritten, so the padding set
        // before the loop serves every round.
        const uint32_t v = __builtin_bswap32(static_cast<uint32_t>(state[k].h[w]));
        std::memcpy(blocks[k] + 4 * w, &v, sizeof v);
      }
    }
  }
}

const char* kHexDigits = "0123456789abcdef";

// Gives 0 to 15 for a hex digit of either case ('b' and 'B' are 11) and -1 for anything else;
// callers test for a negative value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// n is in bytes, not bits or hex digits: a key of 20 hex digits is reported as size 10.
Error InvalidKeySize(size_t n) { return NewError(fmt::format("crypto/aes: invalid key size {}", n)); }

// Null for a key that is not 16, 24 or 32 bytes long, which callers turn into InvalidKeySize.
// CFB-128 works as a stream, so the output is as long as the input and needs no padding.
const EVP_CIPHER* CFBCipher(size_t key_size) {
  switch (key_size) {
    case 16: return EVP_aes_128_cfb128();
    case 24: return EVP_aes_192_cfb128();
    case 32: return EVP_aes_256_cfb128();
    default: return nullptr;
  }
}

// The same choice for GCM. NewAESGCMFromHex relies on the null to refuse a key before it makes an
// AESGCM from it.
const EVP_CIPHER* GCMCipher(size_t key_size) {
  switch (key_size) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return nullptr;
  }
}

// Lets CipherCtx free the context on every return path, which also clears the key material OpenSSL
// keeps in it.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Names the failed step only; OpenSSL's own error queue is neither read nor emptied.
Error OpenSSLError(std::string_view what) { return NewError(fmt::format("{} failed", what)); }

// Runs CFB-128 over len bytes from in to out (in may equal out).
Error CFB(const EVP_CIPHER* cipher, std::span<const uint8_t> key, const uint8_t* iv, const uint8_t* in,
          uint8_t* out, size_t len, bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return OpenSSLError("EVP_CIPHER_CTX_new");
  // No lengths are passed, so OpenSSL reads as many key bytes as the cipher wants and one AES
  // block of IV. The cipher must therefore have been chosen from this key's size.
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv, encrypt ? 1 : 0) != 1) {
    return OpenSSLError("EVP_CipherInit_ex");
  }
  // EVP_CipherUpdate takes an int length: feed large buffers in pieces.
  size_t done = 0;
  // The context carries the feedback from one piece to the next, so the result does not depend on
  // where the input is cut: 2.5 GiB goes through as 1, 1 and 0.5 GiB. With len 0 nothing runs and
  // the call succeeds.
  while (done < len) {
    int chunk = static_cast<int>(std::min<size_t>(len - done, 1u << 30));
    int outl = 0;
    if (EVP_CipherUpdate(ctx.get(), out + done, &outl, in + done, chunk) != 1) {
      return OpenSSLError("EVP_CipherUpdate");
    }
    // A stream mode writes as many bytes as it reads, so chunk moves both positions and outl need
    // not be looked at.
    done += static_cast<size_t>(chunk);
  }
  return {};
}

Error WrapErr(std::string_view msg, const Error& cause) { return Errorf("{}; error: {}", msg, cause); }

// Appends the UTF-16LE form of s; invalid UTF-8 becomes U+FFFD, as when a string is ranged over.
void AppendUTF16LE(std::string& out, std::string_view s) {
  // Writes one 16-bit unit, low byte first.
  auto put = [&out](uint32_t u) {
    out.push_back(static_cast<char>(u & 0xff));
    out.push_back(static_cast<char>(u >> 8));
  };
  size_t i = 0;
  while (i < s.size()) {
    auto b0 = static_cast<uint8_t>(s[i]);
    // The replacement character and a step of one byte hold unless a branch below accepts a whole
    // sequence. So each byte of a broken sequence gives its own U+FFFD: a cut-off E2 82 gives two.
    uint32_t cp = 0xfffd;
    size_t n = 1;
    auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<uint8_t>(s[i + k]) & 0xc0) == 0x80; };
    // Lead bytes C0 and C1 could only start overlong two-byte forms, and those from F5 up lie
    // beyond U+10FFFF, so they match no branch.
    if (b0 < 0x80) {
      cp = b0;
    } else if (b0 >= 0xc2 && b0 < 0xe0 && cont(1)) {
      cp = ((b0 & 0x1fu) << 6) | (static_cast<uint8_t>(s[i + 1]) & 0x3fu);
      n = 2;
    } else if (b0 >= 0xe0 && b0 < 0xf0 && cont(1) && cont(2)) {
      uint32_t v = ((b0 & 0x0fu) << 12) | ((static_cast<uint8_t>(s[i + 1]) & 0x3fu) << 6) |
                   (static_cast<uint8_t>(s[i + 2]) & 0x3fu);
      // Refuses overlong three-byte forms and the surrogate range, which is not valid in UTF-8 and
      // would otherwise pass into the output as a lone surrogate.
      if (v >= 0x800 && (v < 0xd800 || v > 0xdfff)) {
        cp = v;
        n = 3;
      }
    } else if (b0 >= 0xf0 && b0 < 0xf5 && cont(1) && cont(2) && cont(3)) {
      uint32_t v = ((b0 & 0x07u) << 18) | ((static_cast<uint8_t>(s[i + 1]) & 0x3fu) << 12) |
                   ((static_cast<uint8_t>(s[i + 2]) & 0x3fu) << 6) | (static_cast<uint8_t>(s[i + 3]) & 0x3fu);
      if (v >= 0x10000 && v <= 0x10ffff) {
        cp = v;
        n = 4;
      }
    }
    // Code points above U+FFFF become a surrogate pair. For U+1F600 the remainder is 0xF600: its
    // upper ten bits 0x3D give D83D, its lower ten 0x200 give DE00, written as 3D D8 00 DE.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xd800 + (cp >> 10));
      put(0xdc00 + (cp & 0x3ff));
    } else {
      put(cp);
    }
    i += n;
  }
}

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Takes over the caller's reference to k, which must not be freed elsewhere afterwards; the key
// goes when the last copy of the RSAKey does.
RSAKey Own(EVP_PKEY* k) { return RSAKey{std::shared_ptr<EVP_PKEY>(k, PKeyFree{})}; }

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Copies the text out, since the pointer BIO_get_mem_data gives belongs to the BIO and ends with
// it.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// Finds the first PEM block ("-----BEGIN <label>-----" ... "-----END <label>-----") and
// returns its DER bytes.
Result<Bytes> FirstPEMBlock(std::string_view text) {
  // Made once on the first call and never destroyed, so it can still be used while the process is
  // exiting.
  static const Error& not_found = *new Error(NewError("private block not found"));
  // The BIO reads text in place without copying it, and the length is given, so text needs no
  // terminating zero but must outlive the BIO.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Text before the BEGIN line is skipped. The label and the headers are freed unread, so it is
  // the caller's DER parse that decides whether the block is the right kind of key.
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return Fail(not_found);
  Bytes der(data, data + len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return der;
}

// "encoding/hex: invalid byte: U+0067 'g'": the byte as the code point of the same number, and
// the character itself only when it is printable (as UTF-8), so that a stray carriage return or
// a byte of a UTF-8 sequence in a key never reaches a terminal or a log line as it is.
Error InvalidHexByte(char bad) {
  // char may be signed: without the cast a byte such as 0xE9 would be negative and miss the range
  // tests below.
  const auto b = static_cast<uint8_t>(bad);
  std::string text = fmt::format("encoding/hex: invalid byte: U+{:04X}", b);
  // Leaves out the control codes, the no-break space (A0) and the soft hyphen (AD), none of which
  // show as a character.
  if ((b >= 0x20 && b < 0x7f) || (b >= 0xa1 && b != 0xad)) {
    text += " '";
    if (b < 0x80) {
      text += static_cast<char>(b);
    } else {
      // Code points 0x80 to 0xFF take two bytes in UTF-8: 0xE9 becomes C3 A9.
      text += static_cast<char>(0xc0 | (b >> 6));
      text += static_cast<char>(0x80 | (b & 0x3f));
    }
    text += "'";
  }
  return NewError(std::move(text));
}

}  // namespace

// Accepts both letter cases and no separators or prefix; empty text gives empty bytes.
Result<Bytes> HexDecode(std::string_view hex) {
  Bytes out(hex.size() / 2);
  // Like Go's encoding/hex: an invalid character is reported before an odd length when it
  // stands inside the even-length prefix.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = HexValue(hex[i]);
    int lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      return Fail(InvalidHexByte(hi < 0 ? hex[i] : hex[i + 1]));
    }
    // The first digit is the high half: "4a" gives 4 << 4 | 10, which is 74.
    out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  // The pair loop stops before a last unpaired character, so it is judged here: "12g" is refused
  // for its 'g', "123" for its odd length.
  if (hex.size() % 2 == 1) {
    if (HexValue(hex.back()) < 0) {
      return Fail(InvalidHexByte(hex.back()));
    }
    return Fail(NewError("encoding/hex: odd length hex string"));
  }
  return out;
}

// Writes lower-case digits, high half first: the byte 0x4A becomes "4a".
std::string HexEncode(std::span<const uint8_t> bytes) {
  std::string out(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0xf];
  }
  return out;
}

// True means HexDecode will succeed on the text. Empty text is refused here although HexDecode
// takes it.
bool IsHexText(std::string_view text) {
  if (text.empty() || text.size() % 2 != 0) return false;
  for (char c : text) {
    if (HexValue(c) < 0) return false;
  }
  return true;
}

Result<Bytes> AESCFBEncrypt(std::span<const uint8_t> key, std::span<const uint8_t> plain) {
  const EVP_CIPHER* cipher = CFBCipher(key.size());
  if (cipher == nullptr) return Fail(InvalidKeySize(key.size()));
  // The IV goes in front of the ciphertext, where AESCFBDecrypt looks for it, so the result is
  // kIVSize bytes longer than plain.
  Bytes out(kIVSize + plain.size());
  // A fresh IV for each call: under one key and one IV, texts that begin alike would give
  // ciphertexts that begin alike.
  if (RAND_bytes(out.data(), static_cast<int>(kIVSize)) != 1) {
    return Fail(NewError("crypto/rand: failed to read random bytes"));
  }
  if (auto err = CFB(cipher, key, out.data(), plain.data(), out.data() + kIVSize, plain.size(), true); err) {
    return Fail(err);
  }
  return out;
}

// Decrypts inside the caller's buffer and returns a view of it past the IV, so data must outlive
// the result and no longer holds the ciphertext. CFB has no check value: a wrong key of a valid
// size gives other bytes, not an error. Data of exactly kIVSize bytes gives an empty view.
Result<std::span<uint8_t>> AESCFBDecrypt(std::span<const uint8_t> key, std::span<uint8_t> data) {
  const EVP_CIPHER* cipher = CFBCipher(key.size());
  if (cipher == nullptr) return Fail(InvalidKeySize(key.size()));
  if (data.size() < kIVSize) return Fail(NewError("ciphertext is shorter than the AES block size"));
  uint8_t* body = data.data() + kIVSize;
  size_t n = data.size() - kIVSize;
  if (auto err = CFB(cipher, key, data.data(), body, body, n, false); err) return Fail(err);
  return data.subspan(kIVSize);
}

Result<std::string> AESCFBEncryptToHexTextWithHexKey(std::string_view key_hex, std::string_view plain) {
  auto key = HexDecode(key_hex);
  if (!key) return Fail(key.error());
  auto sealed = AESCFBEncrypt(*key, AsBytes(plain));
  if (!sealed) return Fail(sealed.error());
  // Two digits for each byte, IV included: a 10-byte text gives 2 * (kIVSize + 10) digits.
  return HexEncode(*sealed);
}

Result<std::string> AESCFBDecryptHexTextWithHexKey(std::string_view key_hex, std::string_view value_hex) {
  auto key = HexDecode(key_hex);
  if (!key) return Fail(key.error());
  auto data = HexDecode(value_hex);
  if (!data) return Fail(data.error());
  auto plain = AESCFBDecrypt(*key, *data);
  if (!plain) return Fail(plain.error());
  // plain is a view into the local data, so the text has to be copied before returning.
  return std::string(reinterpret_cast<const char*>(plain->data()), plain->size());
}

// Reads and decrypts the whole file in memory before the output is touched, so a failure up to
// that point leaves out_path as it was.
Error AESCFBDecryptFileWithHexKey(std::string_view key_hex, const std::string& in_path,
                                  const std::string& out_path) {
  int in = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return WrapErr("failed to open encrypted file", NewError(std::strerror(errno)));
  // Closes the input on every return below.
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } in_closer{in};
  struct stat st{};
  // Asks the open descriptor rather than the path, so the size belongs to the file that is read
  // even if the path is replaced meanwhile.
  if (::fstat(in, &st) != 0) {
    return WrapErr("failed to get statistics of encrypt file", NewError(std::strerror(errno)));
  }
  // Checked before the buffer is allocated, so an oversized file costs no memory.
  if (static_cast<uint64_t>(st.st_size) > kMaxEncryptedFileSize) {
    return NewError("encrypt file size bigger than 1 GB");
  }
  Bytes data(static_cast<size_t>(st.st_size));
  size_t got = 0;
  // read may return less than asked or be interrupted by a signal. A file that has shrunk since
  // fstat ends early and is an error, as the rest of the buffer would be zeros; bytes added since
  // are not read.
  while (got < data.size()) {
    ssize_t n = ::read(in, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return WrapErr("failed to read encrypted data from file", NewError(std::strerror(errno)));
    if (n == 0) return WrapErr("failed to read encrypted data from file", NewError("unexpected EOF"));
    got += static_cast<size_t>(n);
  }
  auto key = HexDecode(key_hex);
  if (!key) return WrapErr("failed to hex decode hex key", key.error());
  auto plain = AESCFBDecrypt(*key, data);
  if (!plain) return WrapErr("failed to CFB decrypt data", plain.error());
  // The plain file holds a secret: owner-only, whatever the umask, also when it existed, and
  // never written through a link or into another user's file.
  std::string_view plain_text(reinterpret_cast<const char*>(plain->data()), plain->size());
  if (auto err = files::WriteFile(out_path, plain_text, 0600); err) {
    return WrapErr("failed to create decrypted file", err);
  }
  return {};
}

// A batch of one: both spans point at a single element, so the result equals the one
// EncryptVMSPasswords gives for the same password.
Result<std::string> EncryptVMSPassword(std::string_view password) {
  std::string hash;
  if (auto err = EncryptVMSPasswords(std::span(&password, 1), std::span(&hash, 1))) return Fail(err);
  return hash;
}

// hashes[i] belongs to passwords[i], and places beyond the passwords stay untouched. When a digest
// fails, hashes of earlier batches have already been written, so the caller should use none of
// them after an error.
Error EncryptVMSPasswords(std::span<const std::string_view> passwords, std::span<std::string> hashes) {
  if (hashes.size() < passwords.size()) return NewError("fewer places for VMS password hashes than passwords");
  std::string utf16;
  for (size_t first = 0; first < passwords.size(); first += kVMSPasswordLanes) {
    // The last batch may be smaller: with four lanes, six passwords go as four and then two.
    const size_t n = std::min(kVMSPasswordLanes, passwords.size() - first);
    // The zeros matter: SHA256 fills only the first 32 bytes of a block, and VMSPasswordRounds
    // counts on the rest being zero for its padding.
    RoundBlock blocks[kVMSPasswordLanes] = {};
    for (size_t k = 0; k < n; ++k) {
      utf16.clear();
      // Two bytes for each input byte is always enough: one to three UTF-8 bytes become one unit
      // of two bytes, and four become a pair of four bytes.
      utf16.reserve((kVMSPasswordSalt.size() + passwords[first + k].size()) * 2);
      AppendUTF16LE(utf16, kVMSPasswordSalt);
      AppendUTF16LE(utf16, passwords[first + k]);
      if (!SHA256(reinterpret_cast<const unsigned char*>(utf16.data()), utf16.size(), blocks[k])) {
        return OpenSSLError("sha256");
      }
    }
    VMSPasswordRounds(std::span(blocks, n));
    // Only the digest half of the block is encoded, not the padding: 32 bytes give 44 characters.
    for (size_t k = 0; k < n; ++k) hashes[first + k] = Base64Encode(std::span<const uint8_t>(blocks[k], SHA256_DIGEST_LENGTH));
  }
  return {};
}

// Returns the ciphertext with the tag behind it, the layout Open expects. The caller must never
// use a nonce twice with the same key, since GCM's secrecy and its tag both rest on that; the
// nonce is not part of the result.
Result<Bytes> AESGCM::Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> plain,
                           std::span<const uint8_t> aad) const {
  if (nonce.size() != kNonceSize) return Fail(NewError("crypto/cipher: incorrect nonce length given to GCM"));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), GCMCipher(key_.size()), nullptr, key_.data(), nonce.data()) != 1) {
    return Fail(OpenSSLError("gcm init"));
  }
  Bytes out(plain.size() + kTagSize);
  int outl = 0;
  // A null output tells OpenSSL that the bytes are additional data, authenticated but not
  // encrypted. They must go in before the text, and Open must be given the same ones.
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &outl, aad.data(), static_cast<int>(aad.size())) != 1) {
    return Fail(OpenSSLError("gcm aad"));
  }
  // The order is fixed: the tag exists only once Final has run. Final adds no bytes in GCM, so the
  // tag starts right at plain.size().
  if (EVP_EncryptUpdate(ctx.get(), out.data(), &outl, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + outl, &outl) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + plain.size()) != 1) {
    return Fail(OpenSSLError("gcm seal"));
  }
  return out;
}

Result<Bytes> AESGCM::Open(std::span<const uint8_t> nonce, std::span<const uint8_t> sealed,
                           std::span<const uint8_t> aad) const {
  static const Error& auth_failed = *new Error(NewError("cipher: message authentication failed"));
  if (nonce.size() != kNonceSize) return Fail(NewError("crypto/cipher: incorrect nonce length given to GCM"));
  // Too short to hold a tag, which is told with the same error as a tag that does not match.
  if (sealed.size() < kTagSize) return Fail(auth_failed);
  size_t n = sealed.size() - kTagSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), GCMCipher(key_.size()), nullptr, key_.data(), nonce.data()) != 1) {
    return Fail(OpenSSLError("gcm init"));
  }
  Bytes out(n);
  int outl = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &outl, aad.data(), static_cast<int>(aad.size())) != 1) {
    return Fail(OpenSSLError("gcm aad"));
  }
  if (EVP_DecryptUpdate(ctx.get(), out.data(), &outl, sealed.data(), static_cast<int>(n)) != 1) {
    return Fail(auth_failed);
  }
  // Copied because the control call takes a pointer to non-const data, and sealed is read-only.
  Bytes tag(sealed.begin() + static_cast<std::ptrdiff_t>(n), sealed.end());
  // The tag must be set before Final, which compares it with the one computed over the data. Until
  // then the bytes in out are unverified, so they are returned only after Final succeeds.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + outl, &outl) != 1) {
    return Fail(auth_failed);
  }
  return out;
}

Result<std::shared_ptr<const AESGCM>> NewAESGCMFromHex(std::string_view key_hex) {
  auto key = HexDecode(key_hex);
  if (!key) return Fail(Errorf("failed to decode cipher secret: {}", key.error()));
  // The size is checked here so that a bad key fails when it is loaded, not at the first Seal or
  // Open.
  if (GCMCipher(key->size()) == nullptr) {
    return Fail(Errorf("failed to create new aes cipher: {}", InvalidKeySize(key->size())));
  }
  return std::make_shared<const AESGCM>(std::move(*key));
}

Result<RSAKeyPEMs> CreateRSAKeys() {
  EVP_PKEY* raw = EVP_RSA_gen(2048);
  if (raw == nullptr) return Fail(NewError("crypto/rsa: key generation failed"));
  RSAKey key = Own(raw);
  BioPtr priv(BIO_new(BIO_s_mem()));
  BioPtr pub(BIO_new(BIO_s_mem()));
  // The traditional PKCS #1 forms: "RSA PRIVATE KEY" and "RSA PUBLIC KEY".
  const RSA* rsa = EVP_PKEY_get0_RSA(key.get());
  // rsa is borrowed from key and must not be freed. The null cipher and passphrase arguments write
  // the private key unencrypted, so the returned text is itself a secret.
  if (rsa == nullptr ||
      PEM_write_bio_RSAPrivateKey(priv.get(), const_cast<RSA*>(rsa), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_RSAPublicKey(pub.get(), rsa) != 1) {
    return Fail(NewError("crypto/rsa: failed to encode key pair"));
  }
  return RSAKeyPEMs{BioText(priv.get()), BioText(pub.get())};
}

Result<RSAKey> ParsePrivateKey(std::string_view pem) {
  auto der = FirstPEMBlock(pem);
  if (!der) return Fail(der.error());
  // d2i_RSAPrivateKey moves the pointer it is given past what it read, so it gets a copy and der
  // keeps its own.
  const unsigned char* p = der->data();
  RSA* rsa = d2i_RSAPrivateKey(nullptr, &p, static_cast<long>(der->size()));
  if (rsa == nullptr) return Fail(NewError("x509: failed to parse PKCS#1 private key"));
  EVP_PKEY* pkey = EVP_PKEY_new();
  // Hands rsa over to pkey, which frees it along with itself; freeing rsa as well would free it
  // twice.
  EVP_PKEY_assign_RSA(pkey, rsa);
  return Own(pkey);
}

// Works as ParsePrivateKey does, but the key it returns has only the public half and cannot sign
// or decrypt.
Result<RSAKey> ParsePublicKey(std::string_view pem) {
  auto der = FirstPEMBlock(pem);
  if (!der) return Fail(der.error());
  const unsigned char* p = der->data();
  RSA* rsa = d2i_RSAPublicKey(nullptr, &p, static_cast<long>(der->size()));
  if (rsa == nullptr) return Fail(NewError("x509: failed to parse PKCS#1 public key"));
  EVP_PKEY* pkey = EVP_PKEY_new();
  EVP_PKEY_assign_RSA(pkey, rsa);
  return Own(pkey);
}

Result<std::string> PublicKeyPEM(const RSAKey& key) {
  // An empty key gives a null rsa and so ends in the encoding error below instead of reaching
  // OpenSSL.
  const RSA* rsa = key.get() ? EVP_PKEY_get0_RSA(key.get()) : nullptr;
  BioPtr pub(BIO_new(BIO_s_mem()));
  if (rsa == nullptr || PEM_write_bio_RSAPublicKey(pub.get(), rsa) != 1) {
    return Fail(NewError("crypto/rsa: failed to encode public key"));
  }
  return BioText(pub.get());
}

Result<Bytes> CalcMD5(std::span<const uint8_t> data) {
  Bytes out(16);
  // Can fail where OpenSSL is set up without MD5, as in FIPS mode, which is why the caller gets a
  // Result.
  if (EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_md5(), nullptr) != 1) {
    return Fail(OpenSSLError("md5"));
  }
  return out;
}

Result<std::string> CalcMD5InBase64(std::span<const uint8_t> data) {
  auto md5 = CalcMD5(data);
  if (!md5) return Fail(md5.error());
  return Base64Encode(*md5);
}

Bytes CalcSHA1(std::span<const uint8_t> data) {
  Bytes out(20);
  EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sha1(), nullptr);
  return out;
}

Bytes CalcSHA256(std::span<const uint8_t> data) {
  Bytes out(32);
  EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sha256(), nullptr);
  return out;
}

std::string Base64Encode(std::span<const uint8_t> data) {
  // Four characters for each three bytes begun: 5 bytes give 8. EVP_EncodeBlock also writes a
  // closing zero, which falls on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Takes the standard alphabet with full padding only; spaces and line breaks are refused like any
// other foreign character.
Result<Bytes> Base64Decode(std::string_view text) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Checked here so that errors name the position, as Go's decoder does.
  size_t pad = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '=') {
      // '=' may stand only in the last two places, and in the first of them only if the last is
      // '=' too: "QQ==" passes, "QQ=A" fails at byte 2. In a text of one character the subtraction
      // wraps round to a huge number, so a lone "=" is refused at byte 0.
      if (i < text.size() - 2 || (i == text.size() - 2 && text.back() != '=')) {
        return Fail(NewError(fmt::format("illegal base64 data at input byte {}", i)));
      }
      ++pad;
    } else if (kAlphabet.find(c) == std::string_view::npos || pad > 0) {
      return Fail(NewError(fmt::format("illegal base64 data at input byte {}", i)));
    }
  }
  if (text.size() % 4 != 0) {
    // Points at the start of the incomplete group: 6 characters give byte 4.
    return Fail(NewError(fmt::format("illegal base64 data at input byte {}", text.size() / 4 * 4)));
  }
  Bytes out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return Fail(NewError("illegal base64 data at input byte 0"));
  // EVP_DecodeBlock counts padding as zero bytes: "QQ==" decodes to 3 bytes, and taking off the
  // two pads leaves the single byte 0x41.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

Result<std::string> MakePrivateTempDir(std::string_view prefix) {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return Fail(NewError(fmt::format("failed to find the temporary directory: {}", ec.message())));
  // mkdtemp needs the name to end in six X's and replaces them in place, so templ holds the real
  // path afterwards. Removing the directory is left to the caller.
  std::string templ = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) {  // mkdtemp creates the directory with mode 0700
    return Fail(NewError(fmt::format("failed to create private directory: {}", std::strerror(errno))));
  }
  return templ;
}

// Gives 44 characters for the 32-byte code. The '=' padding is kept, and because of '-' and '_'
// Base64Decode does not read every such text.
std::string HMACSHA256URLBase64(std::string_view key, std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac;
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac.data(), &len);
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((len + 2) / 3 * 4);
  // Each pass packs up to three bytes into 24 bits and cuts them into four 6-bit indexes. 32 bytes
  // make ten full groups and one of two bytes, whose fourth character is '='.
  for (unsigned int i = 0; i < len; i += 3) {
    uint32_t v = static_cast<uint32_t>(mac[i]) << 16;
    if (i + 1 < len) v |= static_cast<uint32_t>(mac[i + 1]) << 8;
    if (i + 2 < len) v |= mac[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < len ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < len ? kAlphabet[v & 63] : '=';
  }
  return out;
}

}  // namespace zc::encryption
