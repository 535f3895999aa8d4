// The trusted-token API's reading of a partner's request: the first byte picks the Authorization
// header or the customer id, the rest is the value. Neither check crashes; a header is admitted
// only when it is the bearer form of the fixed secret, and an admitted customer id holds no
// control character, no "@" and no more than the most bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "cloud/handler/trusted/trusted.h"
#include "common/strings.h"
#include "fuzz/check.h"

namespace {

constexpr std::string_view kSecret = "fuzz-partner-secret-0123456789abcdef";

using zc::fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    const bool admitted = zc::trusted::Admitted(in, kSecret);
    const bool bearer = in.size() == 7 + kSecret.size() && zc::EqualFold(in.substr(0, 7), "Bearer ") && in.substr(7) == kSecret;
    Check(admitted == bearer, "a header admitted that is not the bearer form of the secret, or the reverse");
    Check(!zc::trusted::Admitted(in, ""), "an empty secret admitted a header");
  } else if (!zc::trusted::CheckCustomerID(in)) {
    Check(in.size() <= zc::trusted::kMaxCustomerIDBytes, "an over-long customer id admitted");
    for (unsigned char c : in) Check(c >= 0x20 && c != 0x7f && c != '@', "a control character or @ admitted");
  }
  return 0;
}
