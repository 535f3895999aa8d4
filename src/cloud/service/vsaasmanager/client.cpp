#include "cloud/service/vsaasmanager/client.h"

#include <chrono>

#include <fmt/format.h>

#include "cloud/util/contextutil.h"
#include "cloud/vsaasmanager/handlers/boilerplate/api_client.h"
#include "common/httpclient/client.h"

namespace zc::service::vsaasmanager {

namespace bp = zc::vsaasmanager::boilerplate;
namespace hc = zc::httpclient;

namespace {

constexpr auto kRequestLimit = std::chrono::seconds(120);
// The most bytes of an answer the client reads (a camera's uid, a node's size, the clusters'
// Prometheus hosts): a manager that answers on and on holds no more of the back end.
constexpr size_t kMaxAnswerBytes = 16u << 20;

// The parameters of an operation that names the caller's request: the id is always sent, empty
// when the context has none.
template <class P>
P WithRequestID(const Context& ctx) {
  P p;
  p.XRequestId = util::GetXRequestIDFromCtx(ctx);
  return p;
}

// One call: sent, parsed, the status judged (200 only), a failure inside the operation's text.
template <class Resp, class Call>
Result<Resp> Exec(Result<Resp> (*parse)(const hc::Response&), std::string_view what, Call&& call) {
  auto r = hc::CodegenReqExec<Resp>({.Requester = call, .RespParser = parse, .ExpectedCode = 200});
  if (!r) return Fail(Errorf("{}: {}", what, r.error()));
  return r;
}

const Error& ErrEmptyBody() {
  static const Error& e = *new Error(NewError("empty http body for correct status code"));
  return e;
}

}  // namespace

Result<std::shared_ptr<Client>> Client::NewRODERManagerClient(const std::string& address) {
  auto http = std::make_shared<const hc::Client>(hc::ClientOptions{.timeout = kRequestLimit});
  auto c = bp::Client::New(fmt::format("http://{}/api/v1/vsaasmgr", address),
                           {zc::openapi::WithHTTPClient(http),
                            zc::openapi::WithRequestEditorFn(zc::openapi::MaxAnswerBytes(kMaxAnswerBytes))});
  if (!c) return Fail(c.error());
  return std::shared_ptr<Client>(new Client(std::move(*c)));
}

Client::Client(std::shared_ptr<const bp::Client> c) : client_(std::move(c)) {}

Error Client::ChangeCameraFields(model::DBContext& ctx, const std::string& clusterName, const std::string& nodeName,
                                 const std::string& cameraUID, const std::string& displayName, const std::string& login,
                                 const std::string& password) {
  const Context c = ctx.GetContext();
  const auto params = WithRequestID<bp::ChangeCameraFieldsParams>(c);
  bp::ChangeCameraFields body;
  body.Login = login;
  body.Password = password;
  body.DisplayName = displayName;
  body.Filter = {.ClusterName = clusterName, .NodeName = nodeName, .Uid = cameraUID};
  auto r = Exec(bp::ParseChangeCameraFieldsResponse, "failed exec change camera fields request",
                [&] { return client_->ChangeCameraFields(c, &params, body); });
  return r ? Error() : r.error();
}

Result<std::string> Client::CreateCamera(model::DBContext& ctx, const std::string& clusterName,
                                         const std::string& nodeName, const model::DeviceTunnel& device) {
  const Context c = ctx.GetContext();
  const auto params = WithRequestID<bp::CreateCameraParams>(c);
  bp::CreateCamera body;
  body.ZrpLink = device.ZRPLink;
  body.ClusterName = clusterName;
  body.DeviceId = device.DeviceID;
  body.DeviceType = device.Type.value_or("");
  body.DisplayName = device.Name;
  body.Login = device.Login.value_or("");
  body.NodeName = nodeName;
  body.Password = device.Password.value_or("");
  body.Platform = device.Platform.value_or("");
  constexpr std::string_view what = "failed exec create onvif camera request";
  auto r = Exec(bp::ParseCreateCameraResponse, what, [&] { return client_->CreateCamera(c, &params, body); });
  if (!r) return Fail(r.error());
  if (!r->JSON200) return Fail(Errorf("{}: {}", what, ErrEmptyBody()));
  return r->JSON200->CameraUID;
}

Result<std::string> Client::CreatePosEventsSource(model::DBContext& ctx, const CreatePosEventSourceParams& p) {
  const Context c = ctx.GetContext();
  const auto params = WithRequestID<bp::CreatePosEventSourceParams>(c);
  bp::CreatePosEventSource body{
      .ZrpLink = p.ZrpLink, .ClusterName = p.ClusterName, .Name = p.Name, .NodeName = p.NodeName, .TerminalId = p.TerminalID};
  constexpr std::string_view what = "failed exec create pos event source request";
  auto r = Exec(bp::ParseCreatePosEventSourceResponse, what,
                [&] { return client_->CreatePosEventSource(c, &params, body); });
  if (!r) return Fail(r.error());
  if (!r->JSON200) return Fail(Errorf("{}: {}", what, ErrEmptyBody()));
  return r->JSON200->Uid;
}

Error Client::DeleteCamera(model::DBContext& ctx, const std::string& clusterName, const std::string& nodeName,
                           const std::string& uid) {
  const Context c = ctx.GetContext();
  const auto params = WithRequestID<bp::DeleteCameraParams>(c);
  bp::DeleteCamera body{.ClusterName = clusterName, .NodeName = nodeName, .Uid = uid};
  auto r = Exec(bp::ParseDeleteCameraResponse, "failed exec deelte camera request",
                [&] { return client_->DeleteCamera(c, &params, body); });
  return r ? Error() : r.error();
}

Result<std::vector<model::ClusterPrometheusData>> Client::GetClusterPrometheusHosts(model::DBContext& ctx) {
  const Context c = ctx.GetContext();
  const auto params = WithRequestID<bp::GetClusterPrometheusHostsParams>(c);
  constexpr std::string_view what = "failed exec get prometheus hosts request";
  auto r = Exec(bp::ParseGetClusterPrometheusHostsResponse, what,
                [&] { return client_->GetClusterPrometheusHosts(c, &params); });
  if (!r) return Fail(r.error());
  if (!r->JSON200) return Fail(Errorf("{}: {}", what, ErrEmptyBody()));
  std::vector<model::ClusterPrometheusData> out;
  out.reserve(r->JSON200->size());
  for (const auto& cluster : *r->JSON200) {
    model::ClusterPrometheusData d;
    d.ClusterName = cluster.ClusterName;
    if (cluster.PrometheusHosts) {
      for (const auto& h : *cluster.PrometheusHosts) {
        d.PrometheusHosts.push_back(
            std::make_shared<model::PrometheusData>(model::PrometheusData{.Host = h.Host, .ClusterNodeName = h.ClusterNodeName}));
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

Result<int64_t> Client::GetNodeSize(model::DBContext& ctx, const std::string& nodeName) {
  const Context c = ctx.GetContext();
  constexpr std::string_view what = "failed exec node size request";
  auto r = Exec(bp::ParseNodeSizeResponse, what, [&] { return client_->NodeSize(c, nodeName, bp::NodeSize{}); });
  if (!r) return Fail(r.error());
  if (!r->JSON200) return Fail(Errorf("{}: {}", what, ErrEmptyBody()));
  if (r->JSON200->SizeGb == 0) return Fail(NewError("GetNodeSize response is not valid"));
  return r->JSON200->SizeGb;
}

}  // namespace zc::service::vsaasmanager
