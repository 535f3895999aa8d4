// The back end's client of the platform calculator, the outside service that decides how many
// hosting nodes the video devices of a managed domain need and what each node takes: its
// detectors, resolutions and GPU models, and the allocation of devices to existing and new nodes.
//
// Requests go to "<PlatformCalculatorScheme>://<PlatformCalculatorAddr>/calc/api/v1/..." with the
// caller's context, 120 s per request over one connection pool. An allocation answered 429 is
// asked again up to five times in all, after 1, 2, 3, 4 and 5 s (the pauses do not watch the
// caller's context); a transport failure is never retried. Failures are plain errors wrapped with
// their causes; the callers decide what reaches a user.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cloud/config/config.h"
#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/containers.h"
#include "cloud/model/domain.h"
#include "cloud/model/site.h"
#include "common/error.h"

namespace zc::httpclient {
class Transport;
}  // namespace zc::httpclient

namespace zc::service::calculator::boilerplate {
class Client;
}

namespace zc::service::calculator {

// The nodes of an allocation: the existing ones, then the new ones the calculator asks for.
struct Allocation {
  std::vector<model::ContainerConfigurationInfo> Existing;
  std::vector<model::ContainerConfigurationInfo> New;
};

class CalculatorService {
 public:
  virtual ~CalculatorService() = default;
  // In the calculator's order; an answer without a decoded list gives an empty list.
  virtual Result<std::vector<model::Detector>> GetDetectors(model::DBContext& ctx) = 0;
  // By multiplication, ascending (equal ones in no fixed order).
  virtual Result<std::vector<model::Resolution>> GetResolutions(model::DBContext& ctx) = 0;
  virtual Result<std::vector<std::string>> GetGPUModels(model::DBContext& ctx) = 0;
  // Places devices beside the domain's containers (each with its devices, channels and streams).
  virtual Result<Allocation> NodesAllocation(model::DBContext& ctx, const std::vector<model::Container>& containers,
                                             const std::vector<model::ContainerVideoDevice>& devices,
                                             int64_t domainID) = 0;
};

// The look-up of the live domain whose cluster picks the CPU model.
class Domains {
 public:
  virtual ~Domains() = default;
  virtual Result<model::Domain> FindByIDEnsureExist(model::DBContext& ctx, int64_t id) = 0;
};

struct Options {
  // The unit of the pauses between allocation attempts (attempt n waits n units).
  std::chrono::milliseconds retry_pause = std::chrono::seconds(1);
  std::chrono::seconds request_limit = std::chrono::seconds(120);
  // Null: the process's own; a stand-in that answers in memory for the fuzz target.
  std::shared_ptr<httpclient::Transport> transport;
};

class Service final : public CalculatorService {
 public:
  // "faled init http client: ..." when the client cannot be made.
  static Result<std::shared_ptr<Service>> NewCalculatorService(const cloud::config::Config& cfg,
                                                               std::shared_ptr<Domains> domains, Options opts = {});

  Result<std::vector<model::Detector>> GetDetectors(model::DBContext& ctx) override;
  Result<std::vector<model::Resolution>> GetResolutions(model::DBContext& ctx) override;
  Result<std::vector<std::string>> GetGPUModels(model::DBContext& ctx) override;
  Result<Allocation> NodesAllocation(model::DBContext& ctx, const std::vector<model::Container>& containers,
                                     const std::vector<model::ContainerVideoDevice>& devices,
                                     int64_t domainID) override;

 private:
  Service() = default;
  std::shared_ptr<Domains> domains_;
  std::shared_ptr<const boilerplate::Client> client_;
  Options opts_;
  int64_t maxCPULoadPerServer_ = 0;
  bool useBandwidthForBalancing_ = false;
  std::string cpuModel_;
  std::map<std::string, std::string> clusterCPUModelMap_;
  std::string gpuModel_;
  int64_t maxCamerasOnCPUPerNode_ = 0, maxGPULoadPerGPU_ = 0, prerecord_ = 0;
  // The settings name a calculator; without one every operation fails with
  // model::ErrPlatformCalculatorNotConfigured() and asks nothing.
  bool configured_ = false;
};

}  // namespace zc::service::calculator
