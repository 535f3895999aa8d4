// The platform calculator's answers as the back end's client of it reads them: the first byte
// picks the call (bits 0-1: detectors, resolutions, GPU models, the node allocation), the answer's
// status (bits 2-5) and whether it says it is JSON (bit 7); the rest is the body. Nothing may
// crash; an allocation and a list read only from a 200 (another status is a failure); resolutions
// come sorted by their multiplication.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "cloud/model/appcontext/appcontext.h"
#include "cloud/service/calculator/service.h"
#include "common/httpclient/client.h"
#include "common/log.h"
#include "fuzz/check.h"

namespace {

using zc::fuzz::Check;
namespace hc = zc::httpclient;
namespace calc = zc::service::calculator;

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

class Domains final : public calc::Domains {
 public:
  zc::Result<zc::model::Domain> FindByIDEnsureExist(zc::model::DBContext&, int64_t id) override {
    zc::model::Domain d;
    d.ID = id;
    d.ClusterName = "east";
    return d;
  }
};

struct World {
  std::shared_ptr<Answer> answer = std::make_shared<Answer>();
  std::shared_ptr<calc::Service> service;
  std::shared_ptr<zc::model::DBContext> ctx = zc::appcontext::NewAppContext(
      zc::Context::Background(), zc::log::Logger(zc::log::StderrSink(), zc::log::Level::Error));
  World() {
    zc::cloud::config::Config cfg;
    cfg.App().PlatformCalculatorAddr = "calc.test";
    cfg.App().PlatformCalculatorScheme = "http";
    cfg.App().PlatformCalculatorUseBandwidth = true;
    auto s = calc::Service::NewCalculatorService(cfg, std::make_shared<Domains>(),
                                                 {.retry_pause = std::chrono::milliseconds(0), .transport = answer});
    Check(bool(s), "the calculator's client could not be made");
    service = *s;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static World w;
  static const int kStatuses[] = {200, 200, 200, 200, 201, 204, 400, 404, 429, 500, 502, 503, 100, 302, 0, 600};
  const int pick = data[0] & 0x03;
  const int status = kStatuses[(data[0] >> 2) & 0x0f];
  hc::Response& resp = w.answer->resp;
  resp = {};
  resp.status_code = status;
  if (data[0] & 0x80) resp.header.Set("Content-Type", "application/json");
  resp.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto& ctx = *w.ctx;
  switch (pick) {
    case 0: {
      auto got = w.service->GetDetectors(ctx);
      Check(!got || status == 200, "detectors listed from an answer other than a 200");
      break;
    }
    case 1: {
      auto got = w.service->GetResolutions(ctx);
      Check(!got || status == 200, "resolutions listed from an answer other than a 200");
      if (got) {
        for (size_t i = 1; i < got->size(); ++i) {
          Check(!((*got)[i].Multiplication < (*got)[i - 1].Multiplication), "resolutions out of their order");
        }
      }
      break;
    }
    case 2: {
      auto got = w.service->GetGPUModels(ctx);
      Check(!got || status == 200, "GPU models listed from an answer other than a 200");
      break;
    }
    default: {
      auto got = w.service->NodesAllocation(ctx, {}, {}, 7);
      Check(!got || status == 200, "an allocation read from an answer other than a 200");
      if (got) {
        for (const auto* nodes : {&got->Existing, &got->New}) {
          for (const auto& n : *nodes) Check(bool(n.Resources.NodeResources), "a node without its resources");
        }
      }
      break;
    }
  }
  return 0;
}
