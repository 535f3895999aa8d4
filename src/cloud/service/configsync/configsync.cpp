/*
 * Turns the configuration sync client's answers into the domain layer's types and its failures
 * into errors that name what was asked for; the calls themselves are left to the one client that
 * every method shares.
 */
#include "cloud/service/configsync/configsync.h"

#include "cloud/configsync/client/client.h"
#include "cloud/services/configsync/service.h"

namespace zc::service::configsync {

Result<domain::ObjectsAmounts> Service::GetVMSObjectsAmount(model::DBContext& ctx, const std::vector<int64_t>& domainIDs,
                                                            const std::vector<std::string>& include) {
  auto got = client_->GetObjectsAmount(ctx.GetContext(), ctx.GetXRequestID(), domainIDs, include);
  if (!got) return Fail(Errorf("failed get objects amount from configsync: {}", got.error()));
  domain::ObjectsAmounts out;
  // A domain whose node map is empty gets no entry at all, because out[id] is made only inside the
  // inner loop; a missing entry therefore means "nothing reported", not a count of zero.
  for (const auto& [id, nodes] : *got) {
    for (const auto& [node, a] : nodes) {
      domain::VMSObjectsAmount v;
      v.Cameras = a.Cameras;
      v.Archives = a.Archives;
      // Without detector data the field stays unset, which a reader can tell from a reported total
      // of 0.
      if (a.Detectors) {
        domain::VMSDetectorsAmount d;
        d.Total = a.Detectors->Total;
        for (const auto& t : a.Detectors->Types) d.Types.push_back({t.DetectorType, t.Amount});
        v.Detectors = std::move(d);
      }
      out[id][node] = std::move(v);
    }
  }
  return out;
}

Result<std::vector<std::string>> Service::GetGroupNamesByCameraAccessPoint(model::DBContext& ctx, int64_t domainID,
                                                                           const std::string& cameraID) {
  auto got = client_->GetGroupNamesByCameraAccessPoint(WithoutCancel(ctx.GetContext()), domainID, cameraID);
  if (!got) return Fail(Errorf("failed get group names from configsync: {}", got.error()));
  return std::move(*got);
}

Result<std::string> Service::GetCameraUIDByDeviceID(model::DBContext& ctx, int64_t domainID, const std::string& deviceID) {
  // The look-up and its not-found rule live in the other layer's service; a temporary one over
  // this same client is enough for a single call.
  return services::configsync::Service(client_, nullptr).CameraUID(ctx, domainID, deviceID);
}

Result<std::shared_ptr<Service>> NewConfigSyncService(const std::string& address, const std::string& internal_token) {
  auto c = zc::configsync::client::NewConfigSyncService(address, internal_token);
  if (!c) return Fail(c.error());
  return std::make_shared<Service>(*c);
}

}  // namespace zc::service::configsync
