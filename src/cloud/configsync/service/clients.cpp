#include "cloud/configsync/service/clients.h"

#include <fmt/format.h>

#include "cloud/handler/rest/client/backend_client.h"
#include "cloud/errors/apperror.h"
#include "cloud/errors/entity.h"
#include "cloud/model/queue_events.h"
#include "cloud/model/domain.h"
#include "cloud/zarnexrp/registry/conn_client.h"
#include "cloud/zarnexrp/zrpagent/handlers/httpclient/agent_client.h"
#include "common/http/admission.h"
#include "common/httpclient/client.h"
#include "common/json/codec.h"
#include "common/queue/queue.h"


namespace zc::configsync::service {

namespace {

std::string NodeOf(const model::ConnectionInfo& c) {
  return c.DomainInfoMsg ? model::VMSInfo::GetNodeName(c.DomainInfoMsg->VMSInfo.get()) : std::string();
}

Error TooMany(std::string_view what) {
  return Errorf("the domain reports more than {} {}", kMaxRemoteObjects, what);
}

class ZRPServiceClient final : public ZRPService {
 public:
  ZRPServiceClient(std::shared_ptr<zc::zrp::registry::ConnServiceHTTPClient> conns, size_t max_list_bytes,
                   std::string service_token)
      : agents_(std::make_shared<zrpagent::httpclient::Client>(false, max_list_bytes, nullptr, std::move(service_token))),
        conns_(std::move(conns)) {}

  Result<DomainCameras> GetCamerasByDomain(const Context& ctx, int64_t domain_id) override {
    auto all = conns_->GetAllZrpDomainConnections(ctx, domain_id);
    if (!all) return Fail(Errorf("failed get all domain {} connections: {}", domain_id, all.error()));
    if (all->empty()) return Fail(NewError("no find connections"));
    bool every_node_lists = true;
    for (const auto& c : *all) {
      if (!c || !c->HasCapability(kCapNodeListCameras)) every_node_lists = false;
    }
    DomainCameras out;
    if (every_node_lists) {
      out.AnsweredNodes.emplace();
      // One connection per node: a node's second live connection would report its cameras again.
      std::set<std::string> asked;
      for (const auto& c : *all) {
        const std::string node = NodeOf(*c);
        if (!asked.insert(node).second) continue;
        auto cams = agents_->GetLocalNodeCameras(ctx, *c);
        if (!cams) {
          return Fail(Errorf("failed get cameras for node {}, with conn key {}: {}", node, c->ConnKey, cams.error()));
        }
        if (out.Cameras.size() + cams->size() > kMaxRemoteObjects) return Fail(TooMany("cameras"));
        out.Cameras.insert(out.Cameras.end(), std::make_move_iterator(cams->begin()),
                           std::make_move_iterator(cams->end()));
        out.AnsweredNodes->insert(node);
      }
      return out;
    }
    auto any = conns_->GetAnyZrpDomainConnection(ctx, domain_id, {std::string(kCapListCameras)});
    if (!any) {
      return Fail(Errorf("failed get any domain {} connection with domian list cameras capability: {}", domain_id,
                         any.error()));
    }
    auto cams = agents_->GetDomainCameras(ctx, **any);
    if (!cams) {
      return Fail(Errorf("failed get domain cameras for node {}, with conn key {}: {}", NodeOf(**any), (*any)->ConnKey,
                         cams.error()));
    }
    if (cams->size() > kMaxRemoteObjects) return Fail(TooMany("cameras"));
    out.Cameras = std::move(*cams);
    return out;
  }

  Result<std::vector<model::VMSDomainNode>> GetDomainNodes(const Context& ctx, int64_t domain_id) override {
    auto any = conns_->GetAnyZrpDomainConnection(ctx, domain_id, {std::string(kCapListNodes)});
    if (!any) return Fail(Errorf("failed get any domain {} connection: {}", domain_id, any.error()));
    auto nodes = agents_->GetDomainNodes(ctx, **any);
    if (!nodes) return Fail(Errorf("failed get domain nodes, with conn key {}: {}", (*any)->ConnKey, nodes.error()));
    return std::move(*nodes);
  }

  Result<std::set<std::string>> GetDomainOnlineServersNames(const Context& ctx, int64_t domain_id) override {
    auto conns = conns_->ListZrpDomainConnections(ctx, {domain_id});
    if (!conns) return Fail(Errorf("failed get domain domainConns withe error: {}", conns.error()));
    auto it = conns->find(domain_id);
    if (it == conns->end() || it->second.empty()) return Fail(NewError("not found connections for domain"));
    std::set<std::string> out;
    for (const auto& c : it->second) {
      if (c) out.insert(NodeOf(*c));
    }
    return out;
  }

  Result<model::RemoteGroups> GetGroupsByDomain(const Context& ctx, int64_t domain_id) override {
    auto any = conns_->GetAnyZrpDomainConnection(ctx, domain_id, {std::string(kCapListGroups)});
    if (!any) return Fail(Errorf("failed get any domain {} connection: {}", domain_id, any.error()));
    auto groups = agents_->GetDomainGroups(ctx, **any);
    if (!groups) {
      return Fail(Errorf("failed get domain groups for node {}, with conn key {}: {}", NodeOf(**any), (*any)->ConnKey,
                         groups.error()));
    }
    if (groups->size() > kMaxRemoteObjects) return Fail(TooMany("groups"));
    return std::move(*groups);
  }

 private:
  std::shared_ptr<zrpagent::httpclient::Client> agents_;
  std::shared_ptr<zc::zrp::registry::ConnServiceHTTPClient> conns_;
};

}  // namespace

std::shared_ptr<ZRPService> NewZRPServiceClient(std::shared_ptr<zc::zrp::registry::ConnServiceHTTPClient> conns) {
  return NewZRPServiceClient(std::move(conns), zrpagent::httpclient::Client::kMaxListBytes);
}

std::shared_ptr<ZRPService> NewZRPServiceClient(std::shared_ptr<zc::zrp::registry::ConnServiceHTTPClient> conns,
                                                size_t max_list_bytes, std::string service_token) {
  return std::make_shared<ZRPServiceClient>(std::move(conns), max_list_bytes, std::move(service_token));
}

std::shared_ptr<ZRPService> NewZRPServiceClient(const config::Config& cfg,
                                                std::shared_ptr<discovery::ServiceDiscovery> discovery) {
  return NewZRPServiceClient(
      zc::zrp::registry::ConnServiceHTTPClient::New(cfg.AppType, cfg.ZRPServerAddr, std::move(discovery), cfg.InternalAPIToken),
      zrpagent::httpclient::Client::kMaxListBytes, cfg.InternalAPIToken);
}

// ---- queue ----

Result<std::shared_ptr<QueueImpl>> NewQueue(const log::Logger& log, const std::string& client_id,
                                            const config::Config& cfg) {
  queue::NewQueueParams p;
  p.Logger = log;
  p.ServiceName = "configSync";
  p.Hostname = client_id;
  p.StanClusterID = cfg.StanClusterID;
  p.StanURL = cfg.QueueURL;
  p.JetStreamURLs = cfg.JetStreamUrls;
  p.TLSEnable = cfg.QueueTLSEnabled;
  p.TLSSkipVerify = cfg.QueueTLSSkipVerify;
  p.SpoolDir = cfg.QueueSpoolDir;
  auto q = queue::NewQueueV2(std::move(p));
  if (!q) return Fail(q.error());
  return std::make_shared<QueueImpl>(log, std::shared_ptr<queue::Queue>(std::move(*q)));
}

namespace {

// The record's own reader where it has one, else its described form.
template <class T>
Error Decode(std::string_view body, T& record) {
  if constexpr (requires { model::FromJSON(body, record); }) {
    return model::FromJSON(body, record);
  } else {
    return json::UnmarshalInto(body, record);
  }
}

// A payload that does not decode is logged and settled at once: delivering it again would not
// make it decode. The handler's own failure goes back to the queue, which delivers again.
template <class T>
Error Listen(queue::Queue& q, const log::Logger& log, std::string_view subject, std::string_view what,
             std::function<Error(const Context&, const T&)> take) {
  queue::model::ListenEventParams p;
  p.HandleInNumberThreads = 1;
  return q.ListenEventInQueueGroup(Context::Background(), subject, &p,
                                   [log, what = std::string(what), subject = std::string(subject),
                                    take = std::move(take)](const Context& ctx, std::string_view body) -> Error {
                                     T record{};
                                     if (Error err = Decode(body, record)) {
                                       log.WithField("subject", subject)
                                           .WithError(Errorf("cannot parse {} event with error: {}", what, err))
                                           .Error("failed handle queue message");
                                       return Error();
                                     }
                                     return take(ctx, record);
                                   });
}

}  // namespace

Error QueueImpl::OnDomainDeleted(DomainHandler h) {
  return Listen<model::DeleteDomainEvent>(*q_, log_, kSubjectDeleteDomain, "DeleteDomainEvent",
                                          [h](const Context& c, const model::DeleteDomainEvent& e) { return h(c, e.DomainID); });
}

Error QueueImpl::OnDomainNodeWentOnline(NodeHandler h) {
  return Listen<model::DomainNodeWentOnline>(
      *q_, log_, kSubjectDomainNodeWentOnline, "DomainNodeWentOnline",
      [h](const Context& c, const model::DomainNodeWentOnline& e) { return h(c, e.DomainID, e.NodeName); });
}

Error QueueImpl::OnDomainWentOnline(DomainHandler h) {
  return Listen<model::DomainWentOnline>(*q_, log_, kSubjectDomainWentOnline, "DomainWentOnline",
                                         [h](const Context& c, const model::DomainWentOnline& e) { return h(c, e.DomainID); });
}

Error QueueImpl::PublishDomainCameraConfigChanged(const Context& ctx, int64_t domain_id) {
  log_.WithField("domainId", domain_id).Debug("cameras config changed event published");
  return q_->PublishEventKept(ctx, kSubjectCamerasConfigChanged, model::ToJSON(model::CamerasConfigChangedEvent{domain_id}));
}

Error QueueImpl::PublishDomainGroupConfigChanged(const Context& ctx, int64_t domain_id) {
  log_.WithField("domainId", domain_id).Debug("groups config changed event published");
  return q_->PublishEventKept(ctx, kSubjectGroupsConfigChanged, json::Marshal(GroupsConfigChangedEvent{domain_id}));
}

Error QueueImpl::PublishUnitStatistics(const Context& ctx, const UnitStatistics& s) {
  log_.WithField("content", FormatUnitStatistics(s)).Debug("Trying to publish unit statistics event");
  return q_->PublishEventKept(ctx, kSubjectUnitStatistics, json::Marshal(s));
}

// ---- the back end ----

std::shared_ptr<BackendClient> NewBackendClient(std::string backend_addr, std::string internal_token) {
  // The back end's one client of its own API.
  return rest::client::NewBackendClientV1AndS2s(std::move(backend_addr), std::move(internal_token));
}

}  // namespace zc::configsync::service
