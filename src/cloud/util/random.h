// Random texts and picks. Texts guard access (tokens, salts, codes, archive passwords, secrets),
// so every character is drawn uniformly from OpenSSL's cryptographically strong generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/xid.h"

namespace zc::util {

// n characters of a-z then A-Z (52).
std::string RandString(size_t n);
// n characters of 0-9 and A-F.
std::string RandHexString(size_t n);
// n characters of a-z.
std::string RandLowerCaseString(size_t n);
// n digits; the error of the random source, with no text, when it fails.
zc::Result<std::string> RandomNumbers(size_t n);
// n characters of "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890"; never fails.
zc::Result<std::string> GenerateRandomString(size_t n);

// n characters drawn uniformly from alphabet (at most 256 characters) with the strong
// generator; the random source's error when it fails.
zc::Result<std::string> RandomFromAlphabet(size_t n, std::string_view alphabet);

// A number drawn uniformly from [0, n) with the strong generator (n > 0); the random source's
// error when it fails.
zc::Result<uint64_t> RandomIntn(uint64_t n);

// A new globally unique, time-ordered 20-character id (see common/xid.h).
using ::zc::RandomID;

namespace detail {
std::mt19937_64& PickGenerator();
}

// The empty value for an empty list, the element of a list of one, else an element chosen
// uniformly (a general-purpose generator: it only spreads load).
template <class T>
T GetRandomEntityFrom(const std::vector<T>& items) {
  if (items.empty()) return T{};
  if (items.size() == 1) return items[0];
  std::uniform_int_distribution<size_t> dist(0, items.size() - 1);
  return items[dist(detail::PickGenerator())];
}

}  // namespace zc::util
