// The back end's client of the hosting manager, the outside service that runs the hosted VMS
// containers of managed domains: cameras and POS event sources on a VMS node for video devices
// reached through tunnels, the archive size of a node and the Prometheus hosts of the clusters.
//
// Requests go over plain HTTP to "http://<RODERManagerAddr>/api/v1/vsaasmgr/..." with the
// caller's context (its cancellation and its request id, sent as X-Request-Id), 120 s per whole
// request, one connection pool for every call, nothing retried or cached. Every answer but 200 is
// a failure: "<operation's text>: error <kind> status code: <status>, body: <raw body> ", the kind
// ("bad request", "entity not found", ... httpclient::HandleErr) retrievable; a transport failure
// reads "<operation's text>: failed exec request; error: <cause>", an answer that does not decode
// "<operation's text>: failed parse request response; error: <cause>".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/email.h"
#include "cloud/model/site.h"
#include "common/error.h"

namespace zc::vsaasmanager::boilerplate {
class Client;
}

namespace zc::service::vsaasmanager {

struct CreatePosEventSourceParams {
  std::string ClusterName, Name, NodeName, TerminalID, ZrpLink;
};

class RODERManagerService {
 public:
  virtual ~RODERManagerService() = default;
  // "failed exec change camera fields request: ..."; empty texts are not sent.
  virtual Error ChangeCameraFields(model::DBContext& ctx, const std::string& clusterName, const std::string& nodeName,
                                   const std::string& cameraUID, const std::string& displayName,
                                   const std::string& login, const std::string& password) = 0;
  // The camera's VMS uid, made from the device's tunnel link, id, type, name, login, password and
  // platform as the device holds them. "failed exec create onvif camera request: ...".
  virtual Result<std::string> CreateCamera(model::DBContext& ctx, const std::string& clusterName,
                                           const std::string& nodeName, const model::DeviceTunnel& device) = 0;
  // "failed exec create pos event source request: ...".
  virtual Result<std::string> CreatePosEventsSource(model::DBContext& ctx, const CreatePosEventSourceParams& p) = 0;
  // Deletes a camera or a POS event source by its VMS uid. "failed exec deelte camera request: ...".
  virtual Error DeleteCamera(model::DBContext& ctx, const std::string& clusterName, const std::string& nodeName,
                             const std::string& uid) = 0;
  // The clusters in the order received, each with its hosts in order.
  // "failed exec get prometheus hosts request: ...".
  virtual Result<std::vector<model::ClusterPrometheusData>> GetClusterPrometheusHosts(model::DBContext& ctx) = 0;
  // The node's archive size in gigabytes, never 0 ("GetNodeSize response is not valid").
  // "failed exec node size request: ...".
  virtual Result<int64_t> GetNodeSize(model::DBContext& ctx, const std::string& nodeName) = 0;
};

class Client final : public RODERManagerService {
 public:
  // address: "host:port" of the hosting manager. An empty address is accepted: every request
  // then fails to send.
  static Result<std::shared_ptr<Client>> NewRODERManagerClient(const std::string& address);

  Error ChangeCameraFields(model::DBContext& ctx, const std::string& clusterName, const std::string& nodeName,
                           const std::string& cameraUID, const std::string& displayName, const std::string& login,
                           const std::string& password) override;
  Result<std::string> CreateCamera(model::DBContext& ctx, const std::string& clusterName, const std::string& nodeName,
                                   const model::DeviceTunnel& device) override;
  Result<std::string> CreatePosEventsSource(model::DBContext& ctx, const CreatePosEventSourceParams& p) override;
  Error DeleteCamera(model::DBContext& ctx, const std::string& clusterName, const std::string& nodeName,
                     const std::string& uid) override;
  Result<std::vector<model::ClusterPrometheusData>> GetClusterPrometheusHosts(model::DBContext& ctx) override;
  Result<int64_t> GetNodeSize(model::DBContext& ctx, const std::string& nodeName) override;

 private:
  explicit Client(std::shared_ptr<const zc::vsaasmanager::boilerplate::Client> c);
  std::shared_ptr<const zc::vsaasmanager::boilerplate::Client> client_;
};

}  // namespace zc::service::vsaasmanager
