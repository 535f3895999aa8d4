// The back end's client of the platform calculator, the outside service that decides how many
// hosting nodes the video devices of a managed domain need and what each node takes: its
// detectors, resolutions and GPU models, and the allocation of devices to existing and new nodes.
//
// Requests go to "<PlatformCalculatorScheme>://<PlatformCalculatorAddr>/calc/api/v1/..." with the
// caller's context, 120 s per request over one connection pool. An allocation answered 429 is
// asked again up to five times in all, after 1, 2, 3, 4 and 5 s (the pauses do not watch the
// caller's context); a transport failure is never retried. Failures are plain errors wrapped with
// their causes; the callers decide what reaches a user. A list answered with another status than
// 200 is a failure of the calculator ("unexpected status for get detectors http response: 500"),
// carrying ErrUnavailable as an unreachable one does (the API answers 503).
//
// An allocation may be asked with no transaction open for a transaction that takes it: see
// AllocationAnswers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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
struct Response;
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

// The allocations an operation asked of the calculator with no transaction open, for its
// transaction to take, so that no pooled connection and no lock of the store waits on the
// calculator (up to 120 s an attempt, five attempts on 429).
//
// The operation puts a book into its context (Attach) and runs its transaction: an allocation
// asked there (NodesAllocation with the transaction open) is answered from the book when the book
// holds the answer to that very request, or else ends the run with ErrAllocationWanted(), which
// the run returns so that its transaction rolls back. The operation then asks the calculator for
// the request wanted (CalculatorService::AskWanted, with the transaction closed) and runs the
// transaction again, from the start. The request is made of the rows the run read, so an answer is
// taken only by a run that read the rows it was asked for; a run that reads rows changed since is
// answered nothing and asks again (Changed()). A device is known to the calculator by its name and
// parameters: the ids of devices stored by the run itself, new at every run, do not count.
class AllocationAnswers {
 public:
  AllocationAnswers();
  ~AllocationAnswers();
  AllocationAnswers(const AllocationAnswers&) = delete;
  AllocationAnswers& operator=(const AllocationAnswers&) = delete;

  // A new book in ctx's carried context (the caller restores the context it had once done).
  static std::shared_ptr<AllocationAnswers> Attach(model::DBContext& ctx);
  // The book ctx carries, or null.
  static std::shared_ptr<AllocationAnswers> Of(const model::DBContext& ctx);

  // Before each run of the transaction.
  void StartRun();
  // The last run ended for want of an answer.
  bool Wanting() const;
  // ... at a request where the run before it took an answer: a row it was made of changed.
  bool Changed() const;

 private:
  friend class Service;
  struct Entry;
  std::map<std::string, std::shared_ptr<Entry>> answers_;  // by request, ids of devices left out
  std::string wantedKey_, wantedBody_;
  bool wanting_ = false;
  size_t taken_ = 0, wantedAt_ = 0;  // answers the run took, and where it wanted one
  std::optional<size_t> previousWantedAt_;
};

// A run of a transaction asked for an allocation its book holds no answer for (see above).
const Error& ErrAllocationWanted();

class CalculatorService {
 public:
  virtual ~CalculatorService() = default;
  // In the calculator's order; a 200 without a decoded list (not JSON) gives an empty list.
  virtual Result<std::vector<model::Detector>> GetDetectors(model::DBContext& ctx) = 0;
  // By multiplication, ascending (equal ones in no fixed order).
  virtual Result<std::vector<model::Resolution>> GetResolutions(model::DBContext& ctx) = 0;
  virtual Result<std::vector<std::string>> GetGPUModels(model::DBContext& ctx) = 0;
  // Places devices beside the domain's containers (each with its devices, channels and streams).
  virtual Result<Allocation> NodesAllocation(model::DBContext& ctx, const std::vector<model::Container>& containers,
                                             const std::vector<model::ContainerVideoDevice>& devices,
                                             int64_t domainID) = 0;
  // Asks the calculator for the allocation the book's last run wanted and keeps what came back
  // (the answer, or the failure that the next run then meets). Call it with no transaction open.
  virtual void AskWanted(model::DBContext& ctx, AllocationAnswers& book) = 0;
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
  void AskWanted(model::DBContext& ctx, AllocationAnswers& book) override;

 private:
  Service() = default;
  // One allocation request sent, 429s asked again: the answer, or why none came.
  Result<httpclient::Response> sendAllocation(model::DBContext& ctx, const std::string& body) const;
  // The nodes of an answer (its debug line with log).
  Result<Allocation> takeAllocation(model::DBContext& ctx, const httpclient::Response& resp, bool log) const;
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
