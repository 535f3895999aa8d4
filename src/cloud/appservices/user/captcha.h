// The captcha verifier on reCAPTCHA Enterprise: one assessment per token, created under the
// project by the service account of a credentials file.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cloud/appservices/user/ports.h"
#include "common/error.h"

namespace zc::appservices::user {

// A risk score below this (single precision) is very likely a bot.
inline constexpr float kCaptchaScoreThreshold = 0.3f;

struct ReCaptchaSettings {
  std::string ProjectID;   // ZARNEXCLOUD_AUTH_RECAPTCHA_PROJECT_ID
  std::string SiteKey;     // ZARNEXCLOUD_AUTH_RECAPTCHA_SITE_KEY
  std::string AccountFilePath;  // ZARNEXCLOUD_AUTH_RECAPTCHA_ACCOUNT_FILE_PATH
  std::string APIURL;      // ZARNEXCLOUD_AUTH_RECAPTCHA_API_URL
};

// What the back end reads of an assessment (the answer of CreateAssessment).
struct CaptchaAssessment {
  bool Valid = false;      // tokenProperties.valid
  std::string Reason;      // tokenProperties.invalidReason; empty when unspecified
  double Score = 0;        // riskAnalysis.score
  std::string CreateTime, Hostname, ExpectedAction;
  // Whether the token passes: valid, and a score of at least the threshold.
  bool Passes() const { return Valid && static_cast<float>(Score) >= kCaptchaScoreThreshold; }
};

// The assessment of the API's answer: status 200 with a JSON object ("reCAPTCHA Enterprise
// answered no assessment" otherwise); any other status is "reCAPTCHA Enterprise answered
// <status>[: <the error's message>]". Members of another type count as absent.
Result<CaptchaAssessment> ReadAssessment(int status, std::string_view body);

// "not set path to service account file", "wrong path to service account file: ...", "failed
// creating new reCAPTCHA client: ..."; a project id or site key that is empty, or a project id
// that would leave its path, is refused naming its setting.
Result<std::shared_ptr<CaptchaVerifier>> NewGoogleReCaptchaEnterprise(const ReCaptchaSettings& s);

}  // namespace zc::appservices::user
