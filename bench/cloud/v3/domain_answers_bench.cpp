// The answer of a user's domain list (GET /domains): a page of domains, each with its managed
// fields and the caller's permission record, converted from the service's records and written as
// JSON; beside it the anchor, the same page written from records already converted, in the same
// run. The ratio is what the conversion adds to writing the answer.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud/handler/v3/domain_records.h"
#include "common/json/codec.h"

namespace {

using namespace zc;

// A page of n domains as the service gives it: names, URLs, two managed fields and a caller
// holding seven rights in each.
std::vector<std::shared_ptr<model::DomainWithAdditionalData>> Page(int n) {
  std::vector<std::shared_ptr<model::DomainWithAdditionalData>> out;
  for (int i = 0; i < n; ++i) {
    auto d = std::make_shared<model::DomainWithAdditionalData>();
    d->Domain.ID = 1000 + i;
    d->Domain.Name = "Domain " + std::to_string(i);
    d->Domain.Type = i % 2 ? "vms/managed" : "vms/on-site";
    d->Domain.UserID = 17;
    d->Domain.MmSize = 500;
    d->Domain.Region = "eu";
    d->Status = "online";
    d->PublicURL = "https://tunnel.example/" + std::to_string(i);
    d->WebClientURL = d->PublicURL + "/web";
    d->DomainNodeId = 5000 + i;
    d->Permissions = std::make_shared<model::domainroles::DomainPerms>(model::domainroles::DomainPerms{
        "rename", "delete", "share", "viewWebClient", "viewContainers", "viewMediaFiles", "canViewLPRList"});
    d->DomainManagedFields = {model::DomainField{.ID = 2, .Name = "contacts", .Type = "string", .Value = "SN-1"},
                              model::DomainField{.ID = 5, .Name = "name", .Type = "string", .Value = d->Domain.Name}};
    out.push_back(std::move(d));
  }
  return out;
}

cloud::config::Config Settings() {
  cloud::config::Config cfg;
  cfg.App().UserPermissionDomainMediaFiles = true;
  cfg.App().UserPermissionDomainManualExport = true;
  return cfg;
}

v3::boilerplate::UserDomainsPage Convert(const std::vector<std::shared_ptr<model::DomainWithAdditionalData>>& page,
                                         const cloud::config::Config& cfg) {
  v3::boilerplate::UserDomainsPage out{.CountInPage = static_cast<int64_t>(page.size()), .TotalCount = 10000};
  out.Domains.reserve(page.size());
  for (const auto& d : page) out.Domains.push_back(v3::convertPresentDomain(d.get(), cfg));
  return out;
}

void BM_DomainListAnswer(benchmark::State& state) {
  const auto page = Page(static_cast<int>(state.range(0)));
  const auto cfg = Settings();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string body = json::Marshal(Convert(page, cfg));
    bytes += body.size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_DomainListAnswerWrittenOnly(benchmark::State& state) {
  const auto page = Page(static_cast<int>(state.range(0)));
  const auto converted = Convert(page, Settings());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string body = json::Marshal(converted);
    bytes += body.size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

BENCHMARK(BM_DomainListAnswerWrittenOnly)->Arg(20)->Arg(200);
BENCHMARK(BM_DomainListAnswer)->Arg(20)->Arg(200);

}  // namespace
