// The answers of a site's agent and of a device bridge as the back end's clients of them read
// them: the first byte picks the call, the second the answer's status (bits 0-3), whether it says
// it is JSON (bit 7) and whether it says more follows (bit 6); the rest is the body. Nothing
// may crash; an answer of another status than the call's success fails it; a device's settings
// that read write JSON that reads back the same; a backup chunk holds no more than was asked;
// the texts of a list that reads are UTF-8, whatever bytes the answer held.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "cloud/zarnexrp/zrpagent/handlers/httpclient/agent_client.h"
#include "cloud/zarnexrp/zrpagent/handlers/httpclient/bridge_client.h"
#include "common/httpclient/client.h"
#include "common/json/codec.h"
#include "common/json/repair.h"
#include "common/utf8.h"
#include "fuzz/check.h"

namespace {

using zc::fuzz::Check;
namespace hc = zc::httpclient;
namespace ah = zc::zrpagent::httpclient;

// Answers every request with the input's answer, and reads no more of it than a real exchange
// would.
class Answer final : public hc::Transport {
 public:
  zc::Result<hc::Response> RoundTrip(const hc::Request& req) override {
    if (req.max_body_bytes > 0 && resp.body.size() > req.max_body_bytes) {
      return zc::Fail(zc::Errorf("response body over {} bytes", req.max_body_bytes));
    }
    return resp;
  }
  hc::Response resp;
};

// Small bounds, so that answers past them are within the fuzzer's reach.
constexpr size_t kListBytes = 4096;
constexpr int64_t kChunkBytes = 64;

struct World {
  std::shared_ptr<Answer> answer = std::make_shared<Answer>();
  ah::Client agent{false, kListBytes, answer};
  ah::BridgeClient bridge{answer};
  zc::model::ConnectionInfo conn;
  World() {
    conn.ConnKey = "17_0_abcdef";
    conn.ZRPInstanceS2SAddress = "zrp.test:9000";
    conn.NameZrpServer = "zrp-1";
  }
};

template <class T>
void ReadsBack(const T& v) {
  const std::string once = zc::json::Marshal(v);
  T again;
  Check(!zc::json::UnmarshalInto(once, again), "a device's settings that read do not read back");
  Check(zc::json::Marshal(again) == once, "a device's settings write another text once read back");
}

void UTF8(const std::string& text) { Check(zc::utf8::Valid(text), "a text of a list that read is no UTF-8"); }
void UTF8(const std::vector<std::string>& texts) {
  for (const auto& t : texts) UTF8(t);
}

void CamerasUTF8(const zc::model::RemoteCameras& cams) {
  for (const auto& c : cams) {
    for (const auto* t : {&c.VMSUid, &c.NodeName, &c.DisplayID, &c.AccessPoint, &c.DisplayName, &c.Comment, &c.Model,
                          &c.Vendor, &c.Version, &c.IpAddress, &c.SerialNumber}) {
      UTF8(*t);
    }
    UTF8(c.GroupsIDs);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static World w;
  static const int kStatuses[] = {0, 200, 204, 302, 399, 400, 401, 403, 404, 409, 500, 502, 503, 504, 100, 600};
  const int pick = data[0] % 22;
  const bool json = data[1] & 0x80, more = data[1] & 0x40;
  hc::Response& resp = w.answer->resp;
  resp = {};
  if (json) resp.header.Set("Content-Type", "application/json");
  if (more) resp.header.Set("X-Partial", "true");
  resp.body.assign(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (auto repaired = zc::json::RepairedUTF8(resp.body)) {
    Check(zc::utf8::Valid(*repaired), "a repaired answer is no UTF-8");
  } else {
    Check(zc::utf8::Valid(resp.body), "an answer left as it was is no UTF-8");
  }
  const int expected = pick == 6 ? 204 : 200;  // the data loader's switch answers 204
  const int status = kStatuses[data[1] & 0x0f];
  resp.status_code = status == 0 ? expected : status;
  const auto ctx = zc::Context::Background();
  const auto& conn = w.conn;

  // The agent's calls: only the call's own status succeeds.
  auto agentFailed = [&](const zc::Error& err) {
    if (resp.status_code != expected) Check(bool(err), "an agent's answer of another status succeeded");
  };
  // The bridge's: 200 to 399.
  auto bridgeFailed = [&](const zc::Error& err) {
    if (resp.status_code < 200 || resp.status_code > 399) Check(bool(err), "a bridge's failure status succeeded");
    if (err) Check(zc::Is(err, ah::ErrDeviceFailed()), "a bridge's failure does not read as the device's");
  };
  switch (pick) {
    case 0: {
      zc::model::Sync sync;
      agentFailed(w.agent.ApplyDomainSecurityConfig(ctx, conn, sync));
      break;
    }
    case 1: agentFailed(w.agent.EditDomain(ctx, conn, "Harbour")); break;
    case 2: {
      auto r = w.agent.MakeBackup(ctx, conn);
      agentFailed(r ? zc::Error{} : r.error());
      if (resp.status_code == 200 && !json) Check(!r, "a backup's answer that is no JSON succeeded");
      break;
    }
    case 3: {
      auto r = w.agent.PartialDownloadBackup(ctx, conn, 0, kChunkBytes);
      agentFailed(r ? zc::Error{} : r.error());
      if (r) {
        Check(!r->Bytes.empty() && r->Bytes.size() <= static_cast<size_t>(kChunkBytes), "a backup chunk past its length");
        Check(r->More == more, "a chunk's flag of more is not the answer's");
      }
      break;
    }
    case 4: agentFailed(w.agent.SyncFaces(ctx, conn)); break;
    case 5: agentFailed(w.agent.SyncLPR(ctx, conn)); break;
    case 6: agentFailed(w.agent.ChangeDataLoaderState(ctx, conn, true)); break;
    case 7: agentFailed(w.agent.UnbindVMS(ctx, conn)); break;
    case 8: {
      auto r = w.agent.GetDomainNodes(ctx, conn);
      agentFailed(r ? zc::Error{} : r.error());
      for (const auto& n : r ? *r : std::vector<zc::model::VMSDomainNode>{}) {
        UTF8(n.Name);
        UTF8(n.DisplayName);
      }
      break;
    }
    case 9: {
      zc::model::DeviceTunnel d;
      d.ZRPLink = "zrp://backend:8000/zc/v1/videoDevices/02AABBCCDD01/connectInfo";
      d.DeviceID = "02AABBCCDD01";
      auto r = w.agent.CreateDeviceCamera(ctx, conn, d);
      agentFailed(r ? zc::Error{} : r.error());
      if (r) Check(json, "a camera made by an answer that is no JSON");
      break;
    }
    case 10: {
      zc::model::ChangeDeviceCameraParams p;
      p.Uid = "cam-1";
      p.DisplayName = "Gate";
      agentFailed(w.agent.ChangeDeviceCameraParams(ctx, conn, p));
      break;
    }
    case 11: agentFailed(w.agent.DeleteDeviceCamera(ctx, conn, "cam-1")); break;
    case 12: {
      auto r = w.agent.GetDomainCameras(ctx, conn);
      agentFailed(r ? zc::Error{} : r.error());
      if (r) CamerasUTF8(*r);
      break;
    }
    case 13: {
      auto r = w.agent.GetLocalNodeCameras(ctx, conn);
      agentFailed(r ? zc::Error{} : r.error());
      if (r) CamerasUTF8(*r);
      break;
    }
    case 14: {
      auto r = w.agent.GetDomainGroups(ctx, conn);
      agentFailed(r ? zc::Error{} : r.error());
      for (const auto& g : r ? *r : zc::model::RemoteGroups{}) {
        for (const auto* t : {&g.GroupID, &g.Name, &g.Description, &g.Parent}) UTF8(*t);
        UTF8(g.Groups);
      }
      break;
    }
    case 15: {
      auto r = w.bridge.GetNTP(ctx, conn);
      bridgeFailed(r ? zc::Error{} : r.error());
      if (r) ReadsBack(*r);
      break;
    }
    case 16: bridgeFailed(w.bridge.SetNTP(ctx, conn, {.NTPurl = "pool.ntp.org", .SyncIPDevices = true})); break;
    case 17: {
      auto r = w.bridge.GetTimeZone(ctx, conn);
      bridgeFailed(r ? zc::Error{} : r.error());
      if (r) ReadsBack(*r);
      break;
    }
    case 18: {
      zc::zrpmodels::TimeZoneInfo tz;
      tz.Zone.TimeZoneID = "Asia/Kathmandu";
      bridgeFailed(w.bridge.SetTimeZone(ctx, conn, tz));
      break;
    }
    case 19: bridgeFailed(w.bridge.RebootDevice(ctx, conn)); break;
    case 20: bridgeFailed(w.bridge.UpdateDeviceFirmware(ctx, conn, "http://fw.example/2.bin")); break;
    default: {
      auto r = w.agent.PartialDownloadBackup(ctx, conn, 0, 1);
      if (r) Check(r->Bytes.size() == 1, "a chunk of one byte holds another length");
      break;
    }
  }
  return 0;
}
