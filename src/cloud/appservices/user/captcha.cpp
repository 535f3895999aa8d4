/*
 * Checks a reCAPTCHA token against the Enterprise API and turns the answer into a pass or a
 * refusal. The factory validates the settings in order, reads the service account file, builds a
 * token source from it and hands that to the verifier. Verify then posts the token to the
 * project's assessments address, and ReadAssessment interprets status and body without touching
 * the network. A score that is too low is a plain false, while a failed call or a reason given by
 * the API also carries an error.
 */
#include "cloud/appservices/user/captcha.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/boostlib/json_parse.h"
#include "common/googleauth/api_client.h"
#include "common/googleauth/service_account.h"
#include "common/log.h"

namespace zc::appservices::user {
namespace bj = boost::json;

namespace {

constexpr auto kTimeout = std::chrono::seconds(20);

// A null object is accepted and gives null again, so lookups can be chained: for a body that is
// not JSON, Member(o, "error") is null and Text of that is "".
const bj::object* Member(const bj::object* o, std::string_view key) {
  if (!o) return nullptr;
  auto* v = o->if_contains(key);
  return v && v->is_object() ? &v->as_object() : nullptr;
}
std::string Text(const bj::object* o, std::string_view key) {
  if (!o) return "";
  auto* v = o->if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

class GoogleReCaptchaEnterprise final : public CaptchaVerifier {
 public:
  // Trailing slashes of the address are dropped, since CreateAssessment appends a path that begins
  // with one: "host//" and "host" lead to the same request.
  GoogleReCaptchaEnterprise(std::shared_ptr<googleauth::TokenSource> tokens, std::string projectID, std::string siteKey,
                            std::string api)
      : google_(std::move(tokens), kTimeout),
        projectID_(std::move(projectID)),
        siteKey_(std::move(siteKey)),
        api_(std::move(api)) {
    while (api_.ends_with('/')) api_.pop_back();
  }

  // The two halves of the pair are independent. A valid token with score 0.2 and no reason gives
  // false with a nil error; a reason adds an error beside the outcome.
  std::pair<bool, Error> Verify(const Context& ctx, const std::string& token) override {
    auto a = CreateAssessment(ctx, token);
    if (!a) return {false, Errorf("verify failed with errors {}", a.error())};
    if (const auto* log = ctx.ValueAs<log::Logger>("loggerKey")) {
      log->Debugf("captcha response: success: {}, challenge_ts: {}, hostname: {}, action: {}, score: {}. error-codes: {}",
                  a->Valid, a->CreateTime, a->Hostname, a->ExpectedAction, a->Score,
                  a->Reason.empty() ? "INVALID_REASON_UNSPECIFIED" : a->Reason);
    }
    Error err;
    if (!a->Reason.empty()) err = Errorf("verify failed with reason: {}", a->Reason);
    return {a->Passes(), err};
  }

 private:
  // CreateAssessment of the API.
  Result<CaptchaAssessment> CreateAssessment(const Context& ctx, const std::string& token) {
    auto body = bj::serialize(bj::object{{"event", bj::object{{"token", token}, {"siteKey", siteKey_}}}});
    auto resp = google_.PostJSON(ctx, api_ + "/v1/projects/" + projectID_ + "/assessments", std::move(body),
                                 "failed get access token");
    if (!resp) return Fail(resp.error());
    return ReadAssessment(resp->status_code, resp->body);
  }

  googleauth::APIClient google_;
  std::string projectID_, siteKey_, api_;
};

}  // namespace

Result<CaptchaAssessment> ReadAssessment(int status, std::string_view body) {
  boost::system::error_code ec;
  bj::value v = boostjson::Parse(body, ec);
  // o stays null unless the body parsed and is an object. For a status other than 200 that is
  // tolerated: a 502 with a plain text body gives "reCAPTCHA Enterprise answered 502".
  const bj::object* o = !ec && v.is_object() ? &v.as_object() : nullptr;
  if (status != 200) {
    // {"error":{"code":..,"message":..,"status":..}}
    const std::string message = Text(Member(o, "error"), "message");
    return Fail(NewError(fmt::format("reCAPTCHA Enterprise answered {}{}{}", status, message.empty() ? "" : ": ", message)));
  }
  if (!o) return Fail(NewError("reCAPTCHA Enterprise answered no assessment"));
  CaptchaAssessment a;
  const bj::object* props = Member(o, "tokenProperties");
  if (props) {
    if (auto* valid = props->if_contains("valid"); valid && valid->is_bool()) a.Valid = valid->as_bool();
  }
  if (const bj::object* risk = Member(o, "riskAnalysis")) {
    // to_number converts integers too, so a score written as 1 is read as 1.0. An absent score
    // stays 0, which is below the threshold, and the token does not pass.
    if (auto* score = risk->if_contains("score"); score && score->is_number()) a.Score = score->to_number<double>();
  }
  a.Reason = Text(props, "invalidReason");
  // The API's placeholder for no reason becomes empty, because Verify turns a non-empty reason
  // into an error.
  if (a.Reason == "INVALID_REASON_UNSPECIFIED") a.Reason.clear();
  a.CreateTime = Text(props, "createTime");
  a.Hostname = Text(props, "hostname");
  a.ExpectedAction = Text(Member(o, "event"), "expectedAction");
  return a;
}

namespace {

// A project id is one path segment of the API's address.
bool PlainSegment(std::string_view s) {
  // unsigned char keeps bytes above 127 in the range std::isalnum accepts; a negative char would
  // be undefined behaviour.
  for (unsigned char c : s) {
    if (!std::isalnum(c) && c != '-' && c != '_' && c != '.') return false;
  }
  // "." and ".." are made of allowed characters, yet as a path segment they would lead to another
  // address.
  return !s.empty() && s != "." && s != "..";
}

}  // namespace

Result<std::shared_ptr<CaptchaVerifier>> NewGoogleReCaptchaEnterprise(const ReCaptchaSettings& s) {
  if (s.AccountFilePath.empty()) return Fail(NewError("not set path to service account file"));
  if (s.ProjectID.empty()) return Fail(NewError("ZARNEXCLOUD_AUTH_RECAPTCHA_PROJECT_ID is empty: set the reCAPTCHA Enterprise project"));
  if (!PlainSegment(s.ProjectID)) {
    return Fail(NewError("ZARNEXCLOUD_AUTH_RECAPTCHA_PROJECT_ID is not a project id: letters, digits, '-', '_' and '.' only"));
  }
  if (s.SiteKey.empty()) return Fail(NewError("ZARNEXCLOUD_AUTH_RECAPTCHA_SITE_KEY is empty: set the reCAPTCHA site key"));
  if (!googleauth::SafeEndpoint(s.APIURL)) {
    return Fail(NewError("ZARNEXCLOUD_AUTH_RECAPTCHA_API_URL must be an https address (plain http only to this machine)"));
  }
  std::error_code fec;
  auto path = std::filesystem::absolute(s.AccountFilePath, fec);
  if (fec) return Fail(Errorf("wrong path to service account file: {}", NewError(fec.message())));
  auto creating = [](const Error& cause) { return Fail(Errorf("failed creating new reCAPTCHA client: {}", cause)); };
  std::ifstream in(path, std::ios::binary);
  if (!in) return creating(NewError(fmt::format("cannot read {}", path.string())));
  std::ostringstream text;
  text << in.rdbuf();
  auto account = googleauth::ReadServiceAccount(text.str());
  if (!account) return creating(account.error());
  auto tokens = googleauth::TokenSource::New(*account, "https://www.googleapis.com/auth/cloud-platform", kTimeout);
  if (!tokens) return creating(tokens.error());
  return std::shared_ptr<CaptchaVerifier>(
      std::make_shared<GoogleReCaptchaEnterprise>(std::move(*tokens), s.ProjectID, s.SiteKey, s.APIURL));
}

}  // namespace zc::appservices::user
