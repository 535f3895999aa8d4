/*
 * Builds a random password that holds at least one upper-case letter, one lower-case letter, one
 * digit and one symbol. The base part is drawn from all four alphabets together, then one
 * character of each is inserted at a random place, so the required ones have no fixed position. A
 * failed random draw ends the call with an error and no password.
 */
#include "cloud/util/passwordgenerator/passwordgenerator.h"

#include "cloud/util/random.h"

namespace zc::passwordgenerator {

namespace {

constexpr std::string_view kLower = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kDigits = "0123456789";

Result<char> randomElement(std::string_view alphabet) {
  auto i = util::RandomIntn(alphabet.size());
  if (!i) return Fail(i.error());
  return alphabet[*i];
}

// Puts one character of alphabet at a uniformly drawn place among the size()+1 places of out.
Error randomInsert(std::string& out, std::string_view alphabet) {
  auto c = randomElement(alphabet);
  if (!c) return c.error();
  // The extra place is the end of the string: "ab" has places 0, 1 and 2, and an empty string just
  // 0.
  auto pos = util::RandomIntn(out.size() + 1);
  if (!pos) return pos.error();
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(*pos), *c);
  return {};
}

Error build(std::string& out, size_t n, std::string_view alphabet) {
  for (size_t i = 0; i < n; ++i) {
    if (auto err = randomInsert(out, alphabet)) return err;
  }
  return {};
}

}  // namespace

Result<std::string> NewPassword(size_t length) {
  // Also keeps length - 4 below from wrapping around, as size_t has no negative values. Length 4
  // leaves an empty base part; length 10 gives 6 characters plus the 4 required.
  if (length < 4) return Fail(NewError("too short password length"));
  static const std::string kAll = std::string(kLower) + std::string(kUpper) + std::string(kDigits) + std::string(kSymbols);
  std::string out;
  out.reserve(length);
  if (auto err = build(out, length - 4, kAll)) return Fail(Errorf("failed generate password base part: {}", err));
  if (auto err = randomInsert(out, kUpper)) return Fail(Errorf("failed generate password upper part: {}", err));
  if (auto err = randomInsert(out, kLower)) return Fail(Errorf("failed generate password lower part: {}", err));
  if (auto err = randomInsert(out, kDigits)) return Fail(Errorf("failed generate password digits part: {}", err));
  if (auto err = randomInsert(out, kSymbols)) return Fail(Errorf("failed generate password symbols part: {}", err));
  return out;
}

}  // namespace zc::passwordgenerator
