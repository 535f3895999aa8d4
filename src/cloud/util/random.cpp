#include "cloud/util/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include "common/log.h"

namespace zc::util {
namespace {

constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kHex = "0123456789ABCDEF";
constexpr std::string_view kLower = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kAlnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";

// For draws whose callers take no error: a failing system generator is a broken host, and
// handing out a weak token would be worse than failing the request.
std::string MustRandom(size_t n, std::string_view alphabet) {
  auto s = RandomFromAlphabet(n, alphabet);
  if (!s) throw zc::log::PanicException("random source failed: " + s.error().Message());
  return std::move(*s);
}

}  // namespace

zc::Result<std::string> RandomFromAlphabet(size_t n, std::string_view alphabet) {
  if (alphabet.empty() || alphabet.size() > 256) return zc::Fail(zc::NewError("bad alphabet for random text"));
  // Rejection sampling: bytes at or above the largest multiple of the alphabet size are dropped,
  // so that every character is equally likely.
  const unsigned size = static_cast<unsigned>(alphabet.size());
  const unsigned limit = 256 - (256 % size);
  std::string out;
  out.reserve(n);
  unsigned char buf[64];
  while (out.size() < n) {
    if (RAND_bytes(buf, sizeof buf) != 1) {
      unsigned long code = ERR_get_error();
      char text[256];
      ERR_error_string_n(code, text, sizeof text);
      return zc::Fail(zc::NewError(std::string("crypto/rand: ") + text));
    }
    for (unsigned char b : buf) {
      if (b >= limit) continue;
      out += alphabet[b % size];
      if (out.size() == n) break;
    }
  }
  return out;
}

zc::Result<uint64_t> RandomIntn(uint64_t n) {
  if (n == 0) return zc::Fail(zc::NewError("bad range for random number"));
  // Rejection sampling over 64-bit draws: values at or above the largest multiple of n are
  // drawn again, so that every result is equally likely.
  const uint64_t limit = UINT64_MAX - (UINT64_MAX % n);
  for (;;) {
    uint64_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
      unsigned long code = ERR_get_error();
      char text[256];
      ERR_error_string_n(code, text, sizeof text);
      return zc::Fail(zc::NewError(std::string("crypto/rand: ") + text));
    }
    if (v < limit) return v % n;
  }
}

std::string RandString(size_t n) { return MustRandom(n, kLetters); }
std::string RandHexString(size_t n) { return MustRandom(n, kHex); }
std::string RandLowerCaseString(size_t n) { return MustRandom(n, kLower); }
zc::Result<std::string> RandomNumbers(size_t n) { return RandomFromAlphabet(n, kDigits); }
zc::Result<std::string> GenerateRandomString(size_t n) { return MustRandom(n, kAlnum); }

namespace detail {
std::mt19937_64& PickGenerator() {
  thread_local std::mt19937_64 gen(std::random_device{}());
  return gen;
}
}  // namespace detail

}  // namespace zc::util
