/*
 * Signs and checks HS256 tokens, converts Base64url both ways and tests time claims. Signing
 * encodes header and payload, joins them with a dot and appends the MAC of that text; verification
 * splits at the dots, checks the header's algorithm and recomputes the MAC over the text as
 * received. Both reach the MAC through a small per-thread cache of keyed digest states, so no lock
 * is needed. Time claims are a separate step that verification does not take: CheckTimes needs the
 * values read from the payload.
 */
#include "common/jwt/jwt.h"

#include <array>
#include <cstring>
#include <vector>

#include <boost/json.hpp>
// HMAC is built on SHA-256's own context API, which OpenSSL 3 marks deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace zc::jwt {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverts kAlphabet at compile time into a lookup by byte. Bytes outside the alphabet, '=', '+'
// and '/' among them, keep -1, whose sign the decoder tests.
constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = MakeDecodeTable();

Error Sentinel(const char* text) { return NewError(text); }

Error Malformed(std::string_view what, const Error& cause) {
  return WrapWithText(fmt::format("{}: {}: {}", ErrTokenMalformed().Message(), what, cause.Message()),
                      {ErrTokenMalformed(), cause});
}

using Digest = std::array<unsigned char, 32>;

// HMAC-SHA-256 (RFC 2104) from a secret's keyed digest states: the states after the padded key
// (key ^ ipad, key ^ opad) are made once per secret and thread, so a token costs two digest runs
// over its bytes. OpenSSL's one-shot HMAC looked the MAC and the digest up by name for every
// token, several times the digest work itself on the check of every request.
struct KeyedSHA256 {
  std::string secret;
  SHA256_CTX inner, outer;
};

constexpr size_t kKeyedSecretsPerThread = 8;  // the back end signs with five

// Finds or builds the states for secret. The reference points into a thread-local vector and holds
// until the next call on the same thread, which may grow the vector or overwrite the slot;
// HMACSHA256 is done with it before that.
const KeyedSHA256& Keyed(std::string_view secret) {
  thread_local std::vector<KeyedSHA256> keyed;
  thread_local size_t next = 0;
  for (const auto& k : keyed) {
    if (k.secret.size() == secret.size() && CRYPTO_memcmp(k.secret.data(), secret.data(), secret.size()) == 0) return k;
  }
  unsigned char block[SHA256_CBLOCK] = {};
  // The key must fill exactly one 64-byte block: a 100-byte secret is replaced by its 32-byte
  // digest, a 20-byte one is copied, and the zeroed rest of block pads both.
  if (secret.size() > sizeof block) {
    SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), block);
  } else {
    std::memcpy(block, secret.data(), secret.size());
  }
  KeyedSHA256 k{.secret = std::string(secret), .inner = {}, .outer = {}};
  unsigned char pad[SHA256_CBLOCK];
  for (size_t i = 0; i < sizeof pad; ++i) pad[i] = block[i] ^ 0x36;
  SHA256_Init(&k.inner);
  SHA256_Update(&k.inner, pad, sizeof pad);
  for (size_t i = 0; i < sizeof pad; ++i) pad[i] = block[i] ^ 0x5c;
  SHA256_Init(&k.outer);
  SHA256_Update(&k.outer, pad, sizeof pad);
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(pad, sizeof pad);
  if (keyed.size() < kKeyedSecretsPerThread) {
    keyed.push_back(std::move(k));
    return keyed.back();
  }
  // The cache is full, so slots are reused in turn: the ninth secret takes slot 0, the tenth slot
  // 1. The old secret is wiped before the move replaces its string.
  OPENSSL_cleanse(keyed[next].secret.data(), keyed[next].secret.size());
  keyed[next] = std::move(k);
  const KeyedSHA256& out = keyed[next];
  next = (next + 1) % kKeyedSecretsPerThread;
  return out;
}

Digest HMACSHA256(std::string_view secret, std::string_view data) {
  const KeyedSHA256& k = Keyed(secret);
  Digest out{};
  // Works on a copy, as the cached states must stay just after the pad for the next token.
  SHA256_CTX ctx = k.inner;
  SHA256_Update(&ctx, data.data(), data.size());
  SHA256_Final(out.data(), &ctx);
  ctx = k.outer;
  SHA256_Update(&ctx, out.data(), out.size());
  SHA256_Final(out.data(), &ctx);
  return out;
}

}  // namespace

// Made on first use and not destroyed, like the sentinels below, so references stay valid even
// while other statics are torn down at exit.
const Error& ErrTokenMalformed() {
  static const Error& e = *new Error(Sentinel("token is malformed"));
  return e;
}
const Error& ErrTokenSignatureInvalid() {
  static const Error& e = *new Error(Sentinel("token signature is invalid"));
  return e;
}
const Error& ErrTokenInvalidClaims() {
  static const Error& e = *new Error(Sentinel("token has invalid claims"));
  return e;
}
const Error& ErrTokenExpired() {
  static const Error& e = *new Error(Sentinel("token is expired"));
  return e;
}
const Error& ErrTokenUsedBeforeIssued() {
  static const Error& e = *new Error(Sentinel("token used before issued"));
  return e;
}
const Error& ErrTokenNotValidYet() {
  static const Error& e = *new Error(Sentinel("token is not valid yet"));
  return e;
}
const Error& ErrSignatureInvalid() {
  static const Error& e = *new Error(Sentinel("signature is invalid"));
  return e;
}

// Turns three bytes into four characters. One byte left over gives two characters and two bytes
// give three, with zero bits filling the last: "M" (0x4D) becomes "TQ".
std::string Base64URLEncode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = data.size() - i; rest == 1) {
    uint32_t v = b(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> Base64URLDecode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // One leftover character holds six bits, too few for a byte.
  if (text.size() % 4 == 1) {
    return Fail(NewError(fmt::format("illegal base64 data at input byte {}", text.size() - 1)));
  }
  // Four characters make three bytes; the output is sized once and written in place (a token is
  // decoded on every request that carries one).
  std::string out(text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1), '\0');
  // Finds the exact offset for the error text. The scan has no end check, so it may be called only
  // when a bad character is known to lie at or after from.
  auto bad_at = [&](size_t from) -> Error {
    size_t i = from;
    while (kDecode[static_cast<unsigned char>(text[i])] >= 0) ++i;
    return NewError(fmt::format("illegal base64 data at input byte {}", i));
  };
  const size_t whole = text.size() / 4 * 4;
  char* o = out.data();
  for (size_t i = 0; i < whole; i += 4) {
    const int32_t a = kDecode[static_cast<unsigned char>(text[i])], b = kDecode[static_cast<unsigned char>(text[i + 1])],
                  c = kDecode[static_cast<unsigned char>(text[i + 2])], d = kDecode[static_cast<unsigned char>(text[i + 3])];
    if ((a | b | c | d) < 0) return Fail(bad_at(i));
    const uint32_t v = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) |
                       (static_cast<uint32_t>(c) << 6) | static_cast<uint32_t>(d);
    *o++ = static_cast<char>(v >> 16);
    *o++ = static_cast<char>(v >> 8);
    *o++ = static_cast<char>(v);
  }
  // The last two or three characters go through a bit accumulator: "TQ" is 19 and 16, so acc is
  // 1232 with 12 bits; the upper eight give 77, "M", and four zero bits remain.
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = whole; i < text.size(); ++i) {
    int8_t v = kDecode[static_cast<unsigned char>(text[i])];
    if (v < 0) return Fail(bad_at(i));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Strict form: the bits left over after the last whole byte must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // Without this, "TR" would decode to "M" just like "TQ", and one signature could be written in
    // several ways.
    return Fail(NewError(fmt::format("illegal base64 data at input byte {}", text.size() - 1)));
  }
  return out;
}

std::string SignHS256(std::string_view payload_json, std::string_view secret) {
  std::string out = Base64URLEncode(kHS256Header);
  out += '.';
  out += Base64URLEncode(payload_json);
  Digest mac = HMACSHA256(secret, out);
  out += '.';
  out += Base64URLEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
  return out;
}

// The order of the steps decides which error a caller sees: segments, header, payload encoding,
// algorithm, empty secret, signature. A token with both a badly encoded payload and a wrong
// algorithm is reported as malformed.
Result<std::string> VerifyHS256(std::string_view token, std::string_view secret) {
  size_t d1 = token.find('.');
  size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  // Exactly two dots are required. When the first is missing, d2 is npos as well, so one test
  // covers both.
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return Fail(WrapWithText("token is malformed: token contains an invalid number of segments", {ErrTokenMalformed()}));
  }
  auto header = Base64URLDecode(token.substr(0, d1));
  if (!header) return Fail(Malformed("could not base64 decode header", header.error()));
  boost::system::error_code ec;
  boost::json::value hv = boost::json::parse(*header, ec);
  if (ec || !hv.is_object()) {
    return Fail(Malformed("could not JSON decode header", NewError(ec ? ec.message() : "header is not an object")));
  }
  auto payload = Base64URLDecode(token.substr(d1 + 1, d2 - d1 - 1));
  if (!payload) return Fail(Malformed("could not base64 decode claim", payload.error()));

  const auto* alg = hv.as_object().if_contains("alg");
  std::string alg_name = alg && alg->is_string() ? std::string(alg->as_string()) : std::string();
  if (alg_name != "HS256") {
    return Fail(WrapWithText(fmt::format("token signature is invalid: signing method {} is invalid", alg_name),
                             {ErrTokenSignatureInvalid()}));
  }
  // An empty key is no key: whoever knows that it is empty could sign anything.
  if (secret.empty()) {
    return Fail(WrapWithText("token signature is invalid: key is invalid", {ErrTokenSignatureInvalid()}));
  }
  auto sig = Base64URLDecode(token.substr(d2 + 1));
  Digest mac = HMACSHA256(secret, token.substr(0, d2));
  // A signature that does not decode gets the same error as a wrong one. The length test must come
  // before the comparison, which reads 32 bytes from both sides.
  if (!sig || sig->size() != mac.size() || CRYPTO_memcmp(sig->data(), mac.data(), mac.size()) != 0) {
    return Fail(WrapWithText("token signature is invalid: signature is invalid",
                             {ErrTokenSignatureInvalid(), ErrSignatureInvalid()}));
  }
  return std::move(*payload);
}

// Collects all faults instead of stopping at the first. With now at 100, an ExpiresAt of 100 is
// already expired while a NotBefore of 100 passes; there is no leeway for clock differences.
Error CheckTimes(const TimeClaims& claims, int64_t now_unix) {
  std::vector<Error> faults;
  if (claims.ExpiresAt != 0 && !(now_unix < claims.ExpiresAt)) faults.push_back(ErrTokenExpired());
  if (claims.IssuedAt != 0 && now_unix < claims.IssuedAt) faults.push_back(ErrTokenUsedBeforeIssued());
  if (claims.NotBefore != 0 && now_unix < claims.NotBefore) faults.push_back(ErrTokenNotValidYet());
  if (faults.empty()) return {};
  std::string text = ErrTokenInvalidClaims().Message() + ": ";
  for (size_t i = 0; i < faults.size(); ++i) {
    if (i) text += ", ";
    text += faults[i].Message();
  }
  // Inserted after the text is built, so the class sentinel leads the causes without appearing
  // twice in the message.
  faults.insert(faults.begin(), ErrTokenInvalidClaims());
  return WrapWithText(std::move(text), std::move(faults));
}

}  // namespace zc::jwt
