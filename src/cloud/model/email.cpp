#include "cloud/model/email.h"

#include <fmt/format.h>

#include "cloud/model/textutil.h"
#include "common/json/codec.h"

namespace zc::model {

namespace {

constexpr size_t kShortLen = 10;

std::string_view Head(std::string_view s) { return s.substr(0, std::min(s.size(), kShortLen)); }

}  // namespace

std::vector<std::string> SplitRecipients(std::string_view recipients) {
  // At commas when there is one, else at semicolons (a text with neither is one piece).
  return text::Split(recipients, recipients.find(',') != std::string_view::npos ? ',' : ';');
}

std::optional<std::map<std::string, std::string>> Email::ParseVarsPayload() const {
  if (!VarsPayload) return std::nullopt;
  std::map<std::string, std::string> out;
  auto parsed = zc::json::ParseText(*VarsPayload);
  if (!parsed || !parsed->is_object()) return out;
  // Members are read in order until the first one that is not a text, as a streaming decoder
  // would have filled the map.
  for (const auto& kv : parsed->get_object()) {
    if (!kv.value().is_string()) break;
    out[std::string(kv.key())] = std::string(kv.value().get_string());
  }
  return out;
}

std::string Email::ShortDescription() const {
  return fmt::format("email to [{}] subject: [{}] short descrition: [{}...]", Recipient, Subject,
                     Head(Body.value_or("")));
}

std::string SMS::ShortDescription() const {
  std::string_view text = Body.empty() ? std::string_view(EventType) : std::string_view(Body);
  return fmt::format("sms to {} phone number(s), short description: \"{}\"...", To.size(), Head(text));
}

FederatePrometheusTargets& FederatePrometheusTargets::WithLabel(const std::string& name, const std::string& value) {
  if (!Labels) Labels.emplace();
  (*Labels)[name] = value;
  return *this;
}

}  // namespace zc::model

ZC_JSON_INSTANTIATE(zc::model::Email);
ZC_JSON_INSTANTIATE(zc::model::SMS);
ZC_JSON_INSTANTIATE(zc::model::Notification);
ZC_JSON_INSTANTIATE(zc::model::DetectorEventParams);
ZC_JSON_INSTANTIATE(zc::model::EmailsRecipient);
ZC_JSON_INSTANTIATE(zc::model::AnalizedDomain);
ZC_JSON_INSTANTIATE(zc::model::FederatePrometheusTargets);
ZC_JSON_INSTANTIATE(zc::model::ClusterPrometheusData);
