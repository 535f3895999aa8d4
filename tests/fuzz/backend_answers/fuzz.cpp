// The answers of zarnexdata's analytics back end as its client reads them: the first byte picks the
// operation, the answer's status and its media type, the rest is the body. Reading never crashes
// and gives a result or an error; a record read writes a JSON text that reads back to the same
// text (untyped members keep their numbers as written), and its checks run.
#include <cstddef>
#include <cstdint>
#include <string>

#include "data/backend/rest/api_groups.h"
#include "fuzz/check.h"

namespace {

namespace g = zc::data::backend::rest::groups;
using zc::fuzz::Check;

template <class R>
void Texts(const zc::Result<R>& r) {
  if (r) {
    (void)r->String();
  } else {
    (void)r.error().Message();
  }
}

template <class T>
void RoundTrip(const T& record) {
  const std::string written = record.MarshalBinary();
  T back;
  Check(!back.UnmarshalBinary(written), "a written record does not read back");
  Check(back.MarshalBinary() == written, "a record read back writes another text");
  (void)record.Validate();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  zc::httpclient::Response resp;
  static constexpr int kStatuses[] = {200, 201, 204, 400, 401, 403, 404, 422, 500, 502};
  resp.status_code = kStatuses[(data[0] >> 3) % 10];
  resp.header.Set("Content-Type", (data[0] & 0x80) != 0 ? "text/plain" : "application/json");
  resp.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto formats = zc::openapi::DefaultFormats();
  switch (data[0] & 7) {
    case 0: {
      auto r = g::private_::GetAuthClaimsReader{formats}.ReadResponse(resp);
      Texts(r);
      if (r) RoundTrip(*r->Payload);
      break;
    }
    case 1: {
      auto r = g::widgets::GetUserWidgetsReader{formats}.ReadResponse(resp);
      Texts(r);
      if (r && r->Payload) {
        (void)r->Payload->Validate();
        for (const auto& w : *r->Payload) {
          if (w) RoundTrip(*w);
        }
      }
      break;
    }
    case 2: {
      auto r = g::dashboards::GetPredefinedDashboardsReader{formats}.ReadResponse(resp);
      Texts(r);
      if (r) RoundTrip(*r->Payload);
      break;
    }
    case 3: {
      auto r = g::reports::GetReportContentReader{formats}.ReadResponse(resp);
      Texts(r);
      if (r) RoundTrip(*r->Payload);
      break;
    }
    case 4: {
      auto r = g::dashboards::GetDashboardReader{formats}.ReadResponse(resp);
      Texts(r);
      if (r) RoundTrip(*r->Payload);
      break;
    }
    case 5: Texts(g::common::GetMetricsReader{formats}.ReadResponse(resp)); break;
    case 6: Texts(g::dashboards::CreateParkingTemplateReader{formats}.ReadResponse(resp)); break;
    case 7: {
      auto r = g::reports::SecuredGetUserReportsReader{formats}.ReadResponse(resp);
      Texts(r);
      if (r && r->Payload) (void)r->Payload->Validate();
      break;
    }
  }
  return 0;
}
