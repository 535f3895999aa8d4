/*
 * Decides from the header and the id alone, without a store, whether a partner is admitted and
 * whether a customer id is usable.
 */
#include <openssl/crypto.h>

#include <fmt/format.h>

#include "cloud/handler/trusted/trusted.h"
#include "cloud/util/text.h"
#include "common/strings.h"

namespace zc::trusted {

namespace {
constexpr std::string_view kBearer = "Bearer ";
}  // namespace

bool Admitted(std::string_view authorization, std::string_view secret) {
  if (secret.empty() || authorization.size() <= kBearer.size()) return false;
  if (!EqualFold(authorization.substr(0, kBearer.size()), kBearer)) return false;
  const std::string_view given = authorization.substr(kBearer.size());
  // Sizes must match first, since CRYPTO_memcmp reads the same number of bytes from both.
  return given.size() == secret.size() && CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

Error CheckCustomerID(std::string_view id) {
  if (id.size() > kMaxCustomerIDBytes) return NewError(fmt::format("customer_id is longer than {} bytes", kMaxCustomerIDBytes));
  if (!util::ValidUTF8(id)) return NewError("customer_id is not valid UTF-8");
  // Read as unsigned, because UTF-8 bytes from 0x80 up could otherwise be negative and count as
  // control characters.
  for (unsigned char c : id) {
    if (c < 0x20 || c == 0x7f) return NewError("customer_id holds a control character");
    if (c == '@') return NewError("customer_id holds \"@\"");
  }
  return Error();
}

}  // namespace zc::trusted
