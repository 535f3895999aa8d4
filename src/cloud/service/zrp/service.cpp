#include "cloud/service/zrp/service.h"

#include <algorithm>
#include <mutex>
#include <random>
#include <tuple>

#include <fmt/format.h>

#include "cloud/service/event/event.h"
#include "cloud/zarnexrp/registry/conn_client.h"
#include "common/fiber/fiber.h"

namespace zc::service::tunnel {

namespace {

// The most actions the parallel runner has running at once.
constexpr size_t kParallelActions = 5;

std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

bool HasAll(const model::ConnectionInfo& c, const std::vector<std::string>& caps) {
  for (const auto& cap : caps) {
    if (!c.HasCapability(cap)) return false;
  }
  return true;
}

}  // namespace

struct Service::Runs {
  Runs() { std::tie(stop, cancel) = WithCancel(Context::Background()); }
  std::mutex mu;
  fiber::CondVar cv;
  int running = 0;
  bool stopping = false;
  // The handlers' calls run under stop, which Stop cancels.
  Context stop;
  CancelFunc cancel;
};

// Counts one run of a bus handler while it lasts; empty once the service stops.
class Service::Run {
 public:
  explicit Run(Runs& r) : r_(&r) {
    std::lock_guard lk(r.mu);
    if (r.stopping) {
      r_ = nullptr;
      return;
    }
    ++r.running;
  }
  ~Run() {
    if (!r_) return;
    std::lock_guard lk(r_->mu);
    --r_->running;
    r_->cv.notify_all();
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  explicit operator bool() const { return r_ != nullptr; }

 private:
  Runs* r_;
};

Service::Service(Params p) : p_(std::move(p)), runs_(std::make_shared<Runs>()) {}

Service::~Service() { Stop(); }

void Service::Stop() {
  std::unique_lock lk(runs_->mu);
  runs_->stopping = true;
  runs_->cancel();
  runs_->cv.wait(lk, [&] { return runs_->running == 0; });
}

Error Service::StartSubServices() {
  if (!p_.Events) return Errorf("failed subscribe to domain deleted event with error: {}", NewError("no event bus"));
  // The bus may outlive the service: a handler holds the run count and reaches the service only
  // while a run is granted, which Stop waits for.
  if (auto err = p_.Events->SubscribeDomainDeleted([this, runs = runs_](int64_t id) {
        if (Run run{*runs}) handleDeletedDomain(id);
      })) {
    return Errorf("failed subscribe to domain deleted event with error: {}", err);
  }
  auto err = p_.Events->SubscribeDomainNeedCreateNewConn(
      [this, runs = runs_](int64_t id, const std::shared_ptr<const model::ConnsSet>& conns) {
        if (Run run{*runs}) handleNewConn(id, conns ? *conns : model::ConnsSet{});
      });
  if (err) return Errorf("failed subscribe to domain need create new conn event with error: {}", err);
  return {};
}

// ---- connections ----

Result<model::DomainConns> Service::ListZrpDomainConnections(model::DBContext& ctx, const std::vector<int64_t>& ids) {
  return p_.Registry->ListZrpDomainConnections(ctx.GetContext(), ids);
}

Result<model::NodeConns> Service::ListZrpDomainConnectionsGroupByNodes(model::DBContext& ctx, int64_t domainID) {
  return p_.Registry->ListZrpDomainConnectionsGroupByNodes(ctx.GetContext(), domainID);
}

Result<bool> Service::IsDomainOnline(model::DBContext& ctx, int64_t domainID) {
  auto conns = p_.Registry->ListZrpDomainConnections(ctx.GetContext(), {domainID});
  if (!conns) return Fail(Errorf("filed list domain conns: {}", conns.error()));
  auto it = conns->find(domainID);
  return it != conns->end() && !it->second.empty();
}

Result<std::vector<int64_t>> Service::FindOnlineDomainsFrom(model::DBContext& ctx, const std::vector<int64_t>& ids) {
  return p_.Registry->FindOnlineDomainsFrom(ctx.GetContext(), ids);
}

std::shared_ptr<model::ConnectionInfo> DrawConnection(const model::ConnsSet& candidates,
                                                      const std::vector<std::string>& caps) {
  std::vector<std::shared_ptr<model::ConnectionInfo>> left;
  left.reserve(candidates.size());
  for (const auto& c : candidates) {
    if (c) left.push_back(c);
  }
  while (!left.empty()) {
    std::uniform_int_distribution<size_t> pick(0, left.size() - 1);
    const size_t i = pick(Rng());
    if (caps.empty() || HasAll(*left[i], caps)) return left[i];
    left.erase(left.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return nullptr;
}

Result<ChosenConns> Service::SelectConnectionForDomains(model::DBContext& ctx, const std::vector<int64_t>& ids,
                                                        const std::vector<std::string>& caps) {
  auto listed = p_.Registry->ListZrpDomainConnections(ctx.GetContext(), ids);
  if (!listed) return Fail(Errorf("failed list domains connections: {}", listed.error()));
  ChosenConns out;
  for (const auto& [domainID, all] : *listed) {
    model::ConnsSet low;
    for (const auto& c : all) {
      if (c && c->HighLoadedRequestsCount < p_.Limits.MaxHighLoadedRequestsCount) low.push_back(c);
    }
    if (low.empty()) requestNewConn(ctx, domainID, all);
    auto drawn = DrawConnection(low.empty() ? all : low, caps);
    if (!drawn && !low.empty()) drawn = DrawConnection(all, caps);
    if (drawn) out[domainID] = std::move(drawn);
  }
  return out;
}

void Service::requestNewConn(model::DBContext& ctx, int64_t domainID, model::ConnsSet conns) {
  if (!p_.Events) return;
  p_.Events->PublishDomainNeedCreateNewConn(ctx, domainID, std::make_shared<const model::ConnsSet>(std::move(conns)));
}

void Service::handleNewConn(int64_t domainID, const model::ConnsSet& conns) {
  auto ctx = p_.CreateContext(runs_->stop);
  auto log = ctx->Log().WithField("domainId", domainID).WithField("service", std::string("zrpService"));
  log.Debug("start handle create domain new conn event");
  CreateNewConnForDomain(*ctx, domainID, conns);
  log::LogWithError(log, Error(), "finish handle create domain new conn event");
}

void Service::CreateNewConnForDomain(model::DBContext& ctx, int64_t /*domainID*/, const model::ConnsSet& conns) {
  if (conns.empty()) return;
  model::NodeConns nodes;
  for (const auto& c : conns) {
    if (c) nodes.AddConn(c->GetVMSNodeName(), c);
  }
  for (const auto& [node, set] : nodes) {
    if (static_cast<int64_t>(set.size()) >= p_.Limits.AgentPoolSize) continue;
    for (const auto& c : set) {
      if (auto err = p_.Agents->CreateNewConn(ctx.GetContext(), *c)) {
        ctx.Log().WithError(err).Error(
            fmt::format("failed create new conn for node {} via conn {}: {}", node, c->ConnKey, err.Message()));
        continue;
      }
      ctx.Log().Debug(fmt::format("create new conn for node {} via conn {}", node, c->ConnKey));
      return;
    }
  }
  ctx.Log().Debug("max conns count reached for all online nodes");
}

Error Service::DisconnectDomain(model::DBContext& ctx, int64_t domainID) {
  auto listed = p_.Registry->ListZrpDomainConnections(ctx.GetContext(), {domainID});
  if (!listed) return Errorf("failed list domain connections: {}", listed.error());
  auto it = listed->find(domainID);
  if (it == listed->end()) return {};
  std::vector<Error> failures;
  for (const auto& c : it->second) {
    if (!c) continue;
    failures.push_back(DeleteConnections(ctx, c->ConnKey, c->ZRPInstanceS2SAddress));
  }
  return Join(std::move(failures));
}

Error Service::DeleteConnections(model::DBContext& ctx, const std::string& key, const std::string& addr) {
  if (auto err = p_.Registry->DeleteConnections(ctx.GetContext(), key, addr)) {
    return Errorf("failed delete connection {}: {}", key, err);
  }
  return {};
}

Error Service::RequestClientToDisconnect(model::DBContext& ctx, const std::string& key, const std::string& addr) {
  if (auto err = p_.Registry->RequestClientToDisconnect(ctx.GetContext(), key, addr)) {
    return Errorf("failed request client to disconnect {}: {}", key, err);
  }
  return {};
}

// ---- runners ----

Error Service::DoWithAnyRerozClientConnection(model::DBContext& ctx, int64_t domainID, const Action& action,
                                              const std::vector<std::string>& caps) {
  auto conn = p_.Registry->GetAnyZrpDomainConnection(ctx.GetContext(), domainID, caps);
  if (!conn) return Errorf("failed get any domain connection: {}", conn.error());
  return action(ctx.GetContext(), **conn);
}

Error Service::DoWithAllNodesSequential(model::DBContext& ctx, int64_t domainID, const Action& action) {
  auto nodes = p_.Registry->ListZrpDomainConnectionsGroupByNodes(ctx.GetContext(), domainID);
  if (!nodes) return Errorf("failed list domain {} connections: {}", domainID, nodes.error());
  for (const auto& [node, set] : *nodes) {
    auto conn = DrawConnection(set, {});
    if (!conn) continue;
    if (auto err = action(ctx.GetContext(), *conn)) {
      return Errorf("failed execute action via node {} and conn {}: {}", node, conn->ConnKey, err);
    }
  }
  return {};
}

Error Service::DoWithAllNodesParallel(model::DBContext& ctx, int64_t domainID, const Action& action) {
  auto nodes = p_.Registry->ListZrpDomainConnectionsGroupByNodes(ctx.GetContext(), domainID);
  if (!nodes) return Errorf("failed list domain {} connections: {}", domainID, nodes.error());
  struct Shared {
    std::mutex mu;
    fiber::CondVar cv;
    size_t running = 0;
    std::vector<Error> failures;
  };
  auto st = std::make_shared<Shared>();
  const Context base = ctx.GetContext();
  for (const auto& [node, set] : *nodes) {
    auto conn = DrawConnection(set, {});
    if (!conn) continue;
    {
      std::unique_lock lk(st->mu);
      st->cv.wait(lk, [&] { return st->running < kParallelActions; });
      ++st->running;
    }
    auto run = [st, base, node = node, conn, &action] {
      Error err = action(base, *conn);
      std::lock_guard lk(st->mu);
      if (err) {
        st->failures.push_back(Errorf("failed exec cloud client operation via node {} for conn {} with error: {}", node,
                                      conn->ConnKey, err));
      }
      --st->running;
      st->cv.notify_all();
    };
    if (!fiber::RunDetached(run)) run();
  }
  std::unique_lock lk(st->mu);
  st->cv.wait(lk, [&] { return st->running == 0; });
  if (st->failures.empty()) return {};
  std::string text = fmt::format("{} errors occurred:", st->failures.size());
  for (const auto& f : st->failures) text += "\n\t* " + f.Message();
  return WrapWithText(std::move(text), st->failures);
}

void Service::handleDeletedDomain(int64_t domainID) {
  auto ctx = p_.CreateContext(runs_->stop);
  auto log = ctx->Log().WithField("domainId", domainID).WithField("service", std::string("zrpService"));
  log.Debug("start handle deleted domain event");
  Error err = UnbindVMS(*ctx, domainID);
  log::LogWithError(log, err, "finish handle deleted domain event");
}

}  // namespace zc::service::tunnel
