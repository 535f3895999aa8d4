// What the back end reads of the media server's answers: a path's state and the outcome of a
// kick. The first byte picks the status (200, 404, 400, 500, 204, 302, 502), the second whether
// the answer says it is JSON; the rest is the body. Checked: a 404 is always "not found", a 200
// of no JSON is always a bad answer, every failure is one of "not found", the media server away
// and a bad answer, and no error of a path's answer names the path.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cloud/errors/entity.h"
#include "cloud/service/streaming/mediaserver.h"
#include "common/unavailable.h"
#include "fuzz/check.h"

namespace {

using zc::fuzz::Check;
constexpr std::string_view kPath = "live/0F1E2D3C-AAAA-4BBB-8CCC-DDDDEEEEFFFF";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const int kStatuses[] = {200, 404, 400, 500, 204, 302, 502};
  zc::httpclient::Response resp;
  resp.status_code = kStatuses[data[0] % 7];
  const bool json = data[1] % 2 == 0;
  if (json) resp.header.Set("Content-Type", "application/json; charset=utf-8");
  resp.body.assign(reinterpret_cast<const char*>(data) + 2, size - 2);

  auto state = zc::service::streaming::ReadPathAnswer(resp, kPath);
  if (resp.status_code == 200 && !json) {
    Check(!state.has_value() && zc::Is(state.error(), zc::service::streaming::ErrBadMediaServerAnswer()),
          "a 200 answer that is no JSON is not a bad answer");
  }
  if (resp.status_code != 200) Check(!state.has_value(), "an answer of another status than 200 succeeded");
  if (!state) {
    const std::string text = state.error().Message();
    Check(text.find(kPath) == std::string::npos, "an error names the path");
    if (resp.status_code == 404 && !json) Check(zc::Is(state.error(), zc::model::ErrEntityNotFound()), "a 404 is not 'not found'");
  }

  zc::Error kicked = zc::service::streaming::ReadKickAnswer(resp);
  for (const zc::Error& err : {state ? zc::Error() : state.error(), kicked}) {
    if (!err) continue;
    const int kinds = zc::Is(err, zc::model::ErrEntityNotFound()) + zc::Is(err, zc::ErrUnavailable()) +
                      zc::Is(err, zc::service::streaming::ErrBadMediaServerAnswer());
    Check(kinds == 1, "a failure is not exactly one of not found, away and a bad answer");
  }
  if (resp.status_code == 200) Check(!kicked, "a 200 kick failed");
  if (resp.status_code == 404 && !json) Check(zc::Is(kicked, zc::model::ErrEntityNotFound()), "a 404 kick is not 'not found'");
  return 0;
}
