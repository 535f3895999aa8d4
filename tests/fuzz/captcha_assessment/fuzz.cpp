// What the back end reads of reCAPTCHA Enterprise's answer to an assessment. The first byte picks
// the status (200, 400, 401, 403, 500, 503); the rest is the body. Checked: only a 200 gives an
// assessment, a token passes only when it is valid with a score of at least the threshold, and an
// unspecified reason is no reason.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cloud/appservices/user/captcha.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const int kStatuses[] = {200, 400, 401, 403, 500, 503};
  const int status = kStatuses[data[0] % 6];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto a = zc::appservices::user::ReadAssessment(status, body);
  if (status != 200) {
    zc::fuzz::Check(!a.has_value(), "an answer of another status than 200 gave an assessment");
    return 0;
  }
  if (!a) return 0;
  if (a->Passes()) {
    zc::fuzz::Check(a->Valid, "an invalid token passed");
    zc::fuzz::Check(static_cast<float>(a->Score) >= zc::appservices::user::kCaptchaScoreThreshold, "a low score passed");
  }
  zc::fuzz::Check(a->Reason != "INVALID_REASON_UNSPECIFIED", "the unspecified reason was taken for one");
  return 0;
}
