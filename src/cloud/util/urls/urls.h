// Route paths of the older APIs, named in one place so that a router registering a route and
// code linking to it agree. A plain Urls gives route patterns relative to the API's router
// group ("/faceLists/:faceListId"); one made by UrlsFull gives absolute links: base URL, the
// API's prefix ("/api/v1", "/zc/v1", "/zn/api/v2") and the path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zc::model {

inline constexpr const char* kClientAPIPrefix = "/api/v1";
inline constexpr const char* kS2sAPIPrefix = "/zc/v1";
inline constexpr const char* kVMSAPIPrefix = "/zn/api/v2";

struct Urls {
  bool Full = false;    // absolute links instead of relative patterns
  std::string BaseURL;  // scheme, host and port in front of an absolute link
  std::string Prefix;   // replaces the API's default prefix when set

  // Client API. With exactly one id: the path with that id; otherwise the pattern.
  std::string FaceListsByID(const std::vector<int64_t>& ids = {}) const;
  std::string FacesByFaceList(const std::vector<int64_t>& ids = {}) const;
  std::string BulkFacesByFaceList(const std::vector<int64_t>& ids = {}) const;
  std::string Faces(const std::vector<int64_t>& ids = {}) const;
  std::string FaceLists() const;
  std::string AuthTokens() const;
  std::string Introspect() const;
  std::string Login() const;
  std::string SAMLLogin() const;
  std::string AzureSAMLAcs() const;
  std::string RestDomains() const;

  // Service-to-service API. Without an id: the bare pattern (never absolute); otherwise the
  // path with the first id.
  std::string S2sRODERGetDomainUserID(const std::vector<std::string>& ids = {}) const;
  std::string S2sRODERDeleteUser(const std::vector<int64_t>& ids = {}) const;
  std::string S2sRODERUnMarkUserAsDeleted(const std::vector<int64_t>& ids = {}) const;
  std::string S2sRecalculateSiteResources(const std::vector<int64_t>& ids = {}) const;
  std::string S2sDeviceTunnelConnectInfo(const std::vector<std::string>& ids = {}) const;
  std::string S2sDeviceTunnelPosConnectInfo(const std::vector<std::string>& ids = {}) const;
  std::string S2sDomainAudits(const std::vector<int64_t>& ids = {}) const;
  std::string S2sDomainDiffs(const std::vector<int64_t>& ids = {}) const;
  std::string S2sDomainSync(const std::vector<int64_t>& ids = {}) const;
  std::string S2sUser(const std::vector<int64_t>& ids = {}) const;
  std::string S2sRODER() const;
  std::string S2sRODERUnMarkDelete() const;
  std::string S2sRODERGetFacesPreviews() const;
  std::string S2sRODERGetNumberInfo() const;
  std::string S2sFaceLists() const;
  std::string S2sLPRLists() const;
  std::string S2sGetDomainFields() const;
  std::string S2sDomainsConnInfo() const;
  std::string S2sUploadReport() const;
  std::string S2sStreamingAuth() const;
  std::string S2sDomainsBasicData() const;
  std::string S2sDomainBasicDataByID() const;

  // API of the VMS installations.
  std::string SaveDomainEvent() const;
};

// A Urls for absolute links; a base URL without "http://" or "https://" gets "http://".
Urls UrlsFull(const std::string& base_url);

}  // namespace zc::model
