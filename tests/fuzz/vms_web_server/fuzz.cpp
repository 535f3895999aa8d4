// The replies of a domain's VMS web server as zarnexdata's client reads them: the first byte picks
// the operation (and the reply's status: 200 mostly), the rest is the body every request of it is
// answered with. Reading never crashes, the cleaning of a bridge reply gives a JSON text or an
// error, and nothing read is kept between inputs (memos of no lifetime).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/json.hpp>

#include "data/client/zarnexnext.h"
#include "data/logger/logger.h"
#include "fuzz/check.h"

namespace {

// Answers every request with the same status and body, whatever was asked, so an operation that
// sends several requests reads the same bytes each time. The entry point sets both fields before
// it calls the client.
class Answer final : public zc::httpclient::Transport {
 public:
  zc::Result<zc::httpclient::Response> RoundTrip(const zc::httpclient::Request&) override {
    zc::httpclient::Response r;
    r.status_code = status;
    r.body = body;
    // Gives the client input bytes in a header as well. A body shorter than 40 bytes is taken
    // whole, and an empty one gives an empty value.
    r.header.Set("Location", body.substr(0, 40));
    return r;
  }
  int status = 200;
  std::string body;
};

// Stands in for the cloud lookups. Only the connection info carries data, since it gives the
// client a base URL to send to; the other lookups return a default result.
class Cloud final : public zc::data::query::ZarnexNetClient {
 public:
  using Lists = std::vector<zc::data::query::DetectorItemList>;
  zc::Result<std::vector<zc::data::query::DomainInfo>> GetDomainConnInfo(const std::vector<int64_t>& d) override {
    // One entry comes back, for the first id, however many were asked for; at() throws when the
    // list is empty.
    return std::vector<zc::data::query::DomainInfo>{{d.at(0), "//vms.test/web/", "//vms.test/web/"}};
  }
  zc::Result<std::vector<zc::data::query::Domain>> GetDomains(std::string_view, int64_t) override { return {}; }
  zc::Result<std::vector<zc::data::query::Domain>> GetDomainsByUserID(int64_t) override { return {}; }
  zc::Result<Lists> GetFacesLists(std::string_view) override { return {}; }
  zc::Result<Lists> GetFacesListsByUserID(int64_t) override { return {}; }
  zc::Result<std::vector<zc::data::query::FacePreview>> GetFacesPreviews(const std::vector<std::string>&) override {
    return {};
  }
  zc::Result<Lists> GetLPRLists(std::string_view, std::optional<int64_t>, std::optional<int64_t>) override { return {}; }
  zc::Result<Lists> GetLPRListsByUserID(int64_t, std::optional<int64_t>, std::optional<int64_t>) override { return {}; }
  zc::Result<std::vector<zc::data::query::NumberInfo>> GetLprNumberInfo(const std::vector<std::string>&) override {
    return {};
  }
};

using zc::fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Kept across inputs and shared with the client below, so changing its fields changes what the
  // client reads next. It must be set up before the client, whose options take this pointer.
  static auto transport = std::make_shared<Answer>();
  static auto client = [] {
    zc::data::logger::Init("panic", {});  // the client's debug lines would only slow the runs
    zc::data::client::ZarnexNextRestClient::Options o;
    o.lifetime = o.short_lifetime = o.url_lifetime = std::chrono::nanoseconds(0);
    o.max_reply_bytes = 1 << 16;
    o.detector_tasks = 1;
    o.transport = transport;
    return std::make_shared<zc::data::client::ZarnexNextRestClient>(std::make_shared<Cloud>(), o);
  }();
  // Bytes from 240 give 500, 224 to 239 give 206, 208 to 223 give 202, and the rest 200. Each band
  // of 16 values covers all 13 remainders, so every operation can meet every status: 240 % 13 is
  // 6, the tokenless heat map with a 500.
  transport->status = data[0] >= 240 ? 500 : (data[0] >= 224 ? 206 : (data[0] >= 208 ? 202 : 200));
  // The size check above keeps size - 1 from wrapping; a one-byte input gives an empty body.
  transport->body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view body = transport->body;
  auto& c = *client;
  zc::Context ctx;
  zc::data::engine::TimePeriod forever;
  forever.Type = "forever";
  switch (data[0] % 13) {
    case 0: {
      auto r = zc::data::client::RemoveNonJSONText(body);
      // Only a body with this exact opening must come out as JSON; for others, any result is
      // accepted.
      if (r && body.starts_with("event: stream-data\r\n")) {
        boost::system::error_code ec;
        (void)boost::json::parse(*r, ec);
        Check(!ec, "a cleaned stream that is not JSON");
      }
      break;
    }
    // Here and in the cases below a dropped result means that both a value and an error are fine.
    case 1: (void)c.GetDomainCameras(ctx, "token", 1); break;
    case 2: (void)c.ListComponents(ctx, {.Token = "t", .DomainID = 1, .ViewMode = "VIEW_MODE_FULL", .ComponentType = 1}); break;
    case 3: (void)c.ListUnits(ctx, {.Token = "t", .DomainID = 1, .UnitUIDs = {"u"}}); break;
    case 4: (void)c.GetDetectors(ctx, "t", "vms", {1, 2}); break;
    case 5: (void)c.GetHeatMap(ctx, "t", 1, "S1", "hosts/S1/Cam.1", "src", forever); break;
    case 6: (void)c.GetHeatmapTokenless(ctx, 1, "S1", "Det.1", "hosts/S1/Cam.1", "src", forever); break;
    case 7: (void)c.GetConsolidatedHeatMap(ctx, "t", 1, "S1", "m", forever, {"hosts/S1/Cam.1"}); break;
    case 8: (void)c.GetMapList(ctx, "t", 1); break;
    case 9: (void)c.GetArchiveIntervals(ctx, 1, "hosts/S1/Cam.1", "t"); break;
    case 10: (void)c.FindSimilarObjects(ctx, {.Token = "t", .DomainID = 1, .JpegImage = "x", .Limit = 1}); break;
    case 11: {
      auto r = c.StartSearchAuto(ctx, {.Token = "t", .DomainID = 1, .PlateNumber = "A"});
      // An error is accepted, but a success must carry an id.
      if (r) Check(!r->empty(), "an empty search id");
      break;
    }
    // Reached by remainder 12 alone.
    default: (void)c.GetSearchAutoResults(ctx, {.Token = "t", .DomainID = 1, .GUID = "g", .Offset = 0}); break;
  }
  return 0;
}
