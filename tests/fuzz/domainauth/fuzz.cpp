// The proof a VMS domain sends with a request: a domain token, or the signature headers over the
// body and the request target; with them the bearer token and client address readers and the
// form signature payload. The input is cut into the request's parts; one flag signs the request
// correctly, so that the accepting path is reached too.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "cloud/model/domainauth/domainauth.h"
#include "cloud/model/zccontext/fakes.h"
#include "common/http/clientip.h"
#include "common/http/target.h"
#include "common/httpclient/incoming.h"

namespace {

const std::string kSecret = "domain-secret";

class NullSink : public zc::log::Sink {
 public:
  void Write(std::string_view) override {}
};

zc::model::testing::FakeServices& Services() {
  static zc::model::testing::FakeServices* s = [] {
    auto* f = new zc::model::testing::FakeServices();
    auto d = std::make_shared<zc::model::Domain>();
    d->ID = 17;
    d->Secret.assign(kSecret.begin(), kSecret.end());
    f->domains[17] = d;
    f->tokens["good-token"] = 17;
    f->tokens["orphan-token"] = 99;
    f->logs = zc::log::LogMap({{std::string(zc::log::kBackendLogsKey), zc::log::Logger(std::make_shared<NullSink>(), zc::log::Level::Debug)}});
    return f;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  auto& services = Services();
  zc::http::Request r;
  r.method = in.PickValueInArray({"GET", "POST", "PUT"});
  r.target = in.ConsumeRandomLengthString(256);
  if (!zc::http::ReadTarget(r)) return 0;  // the server refuses it before any handler
  r.remote_addr = in.ConsumeRandomLengthString(48);
  const bool sign = in.ConsumeBool();
  for (int i = in.ConsumeIntegralInRange(0, 6); i > 0; --i) {
    static constexpr const char* kNames[] = {"X-ZarnexReroz-DomainId", "X-ZarnexReroz-Sign", "Authorization",
                                             "X-Real-IP", "X-Forwarded-For", "Content-Type"};
    r.header.Add(in.PickValueInArray(kNames), in.ConsumeRandomLengthString(128));
  }
  r.body = in.ConsumeRemainingBytesAsString();
  if (sign) r.header.Set("X-ZarnexReroz-Sign", zc::model::CalculateSignV2(kSecret, r.body + r.target));

  zc::model::DomainAuthHandler auth(services);
  zc::http::ResponseRecorder w;
  auto handler = zc::model::Handle(services, {auth.Func(), [](zc::model::ZCContext& c) {
                                                (void)c.GetDomainFromContext();
                                                c.ResponseJSONSuccessStatusRaw(200, "\"ok\"");
                                              }});
  handler(w, r);

  (void)zc::model::ExtractParamsForSign(zc::http::ParseQuery(r.body).first);
  (void)zc::httpclient::GetJWTFromRequest(r);
  (void)zc::httpclient::GetClientIPFromRequest(r);
  (void)zc::http::ClientIP(r);
  return 0;
}
