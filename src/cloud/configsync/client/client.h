// The back end's client of the configuration sync API (api/configsync/openapi.yaml): each
// question one HTTP exchange through the generated client, its status judged
// (httpclient::CodegenReqExec), its answer turned into the mirror's records. It caches and
// retries nothing. Internal routes carry the back end's internal token as X-Service-Token; user
// and domain routes the caller's token as a bearer token.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cloud/configsync/model/model.h"
#include "cloud/model/agent.h"
#include "cloud/model/units/units.h"
#include "common/context.h"
#include "common/error.h"

namespace zc::httpclient {
class Client;
}
namespace zc::configsync::boilerplate {
class Client;
}

namespace zc::configsync::client {

struct SaveUnitsRequestParams {
  std::string DomainToken;
  std::string NodeName;  // the body's "nodeName", whatever the diff names
  std::string RequestID;
  const model::units::RemoteUnitDiff* Diff = nullptr;
};
struct StartSyncParams {
  std::string DomainToken;
  std::string RequestID;
};

class Client {
 public:
  // "<scheme>://<address>/api/v1/configsync" through the given sender; the address is not
  // checked (a wrong one fails each call with "failed exec request").
  static Result<std::shared_ptr<Client>> NewClientWithHTTPClient(const std::string& address, const std::string& scheme,
                                                                 std::shared_ptr<const httpclient::Client> http,
                                                                 std::string service_token = "");

  Result<ObjectsAmounts> GetObjectsAmount(const Context& ctx, const std::string& request_id,
                                          const std::vector<int64_t>& domain_ids, const std::vector<std::string>& include) const;
  struct DomainObjects {
    std::vector<CameraResponse> Cameras;
    std::vector<CFArchive> Archives;
    std::vector<CFDetector> Detectors;
  };
  Result<DomainObjects> GetObjects(const Context& ctx, int64_t domain_id, const std::string& request_id,
                                   const std::vector<std::string>& include) const;
  Result<std::string> GetCameraUIDByDeviceID(const Context& ctx, const std::string& request_id, int64_t domain_id,
                                             const std::string& device_id) const;
  Result<std::vector<CameraResponse>> GetCamerasByParams(const Context& ctx, int64_t domain_id, const std::string& request_id,
                                                         const std::string& display_id) const;
  Result<std::vector<model::RemoteCamera>> GetCamerasByDomainIDs(const Context& ctx, const std::vector<int64_t>& domain_ids,
                                                                 const std::string& request_id) const;
  Result<std::vector<model::RemoteCamera>> GetCamerasByAccessPoints(const Context& ctx, const std::vector<int64_t>& domain_ids,
                                                                    const std::vector<std::string>& access_points,
                                                                    const std::string& request_id) const;
  Result<std::vector<std::string>> GetGroupNamesByCameraAccessPoint(const Context& ctx, int64_t domain_id,
                                                                    const std::string& access_point) const;
  Result<std::vector<GroupShortInfo>> GetGroupsByDomainID(const Context& ctx, const std::vector<int64_t>& domain_ids,
                                                          const std::string& request_id) const;
  // Layouts as JSON object texts.
  Result<std::string> CreateLayoutForUser(const Context& ctx, const std::string& user_token, const std::string& layout) const;
  Result<std::vector<std::string>> ListLayoutsForUser(const Context& ctx, const std::string& user_token) const;
  Error UpdateLayoutsForUser(const Context& ctx, const std::string& user_token, const std::vector<std::string>& layouts) const;
  Error DeleteUserLayouts(const Context& ctx, const std::string& user_token, const std::vector<std::string>& ids) const;
  // Units of the three mirrored types only; others are left out of the body.
  Error SaveUnitSyncByDomainID(const Context& ctx, const SaveUnitsRequestParams& p) const;
  Error StartSyncByDomainID(const Context& ctx, const StartSyncParams& p) const;
  Error StartGroupSyncByDomainID(const Context& ctx, const StartSyncParams& p) const;

 private:
  std::shared_ptr<const boilerplate::Client> client_;
  std::string service_token_;
};

// The shared client of the back end: "http", the given address, the 20-second sender without
// redirects. Error: "failed init configsync client: %w".
Result<std::shared_ptr<Client>> NewConfigSyncService(const std::string& address, std::string service_token = "");

}  // namespace zc::configsync::client
