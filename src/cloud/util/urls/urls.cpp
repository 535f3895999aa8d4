/*
 * Produces either route patterns or absolute links from the same set of methods, depending on the
 * Full flag of the Urls object. Methods that take ids go through ClientByID or S2sByID, which
 * choose between the pattern and the filled path; the rest call AddPrefixes directly. The two id
 * helpers treat a missing id differently, which matters when Full is set. No method changes the
 * object, so one Urls can serve many calls.
 */
#include "cloud/util/urls/urls.h"

#include <fmt/format.h>

namespace zc::model {
namespace {

// BaseURL + prefix (or the default) + path when Full is set; the path otherwise.
std::string AddPrefixes(const Urls& u, const char* default_prefix, const std::string& path) {
  if (!u.Full) return path;
  return u.BaseURL + (u.Prefix.empty() ? std::string(default_prefix) : u.Prefix) + path;
}

// Client API form: exactly one id gives the path, anything else the pattern; both may be absolute.
std::string ClientByID(const Urls& u, const char* pattern, const char* with_id, const std::vector<int64_t>& ids) {
  // Two or more ids count like none: {7} gives "/faces/7", but {7, 8} gives "/faces/:faceId".
  // fmt::runtime is needed because the format string is a parameter; it is then checked only when
  // the call runs, and a malformed one throws.
  std::string path = ids.size() == 1 ? fmt::format(fmt::runtime(with_id), ids[0]) : std::string(pattern);
  return AddPrefixes(u, kClientAPIPrefix, path);
}

// Service-to-service form: no id gives the bare pattern; otherwise the path with the first id.
template <class Id>
std::string S2sByID(const Urls& u, const char* pattern, const char* with_id, const std::vector<Id>& ids) {
  // Returns before AddPrefixes, so even an object with Full set gives a relative pattern here,
  // unlike ClientByID.
  if (ids.empty()) return pattern;
  // Further ids are ignored. Id may be a number or a string, and a string goes into the path
  // unescaped, so a slash in it would add a path segment.
  return AddPrefixes(u, kS2sAPIPrefix, fmt::format(fmt::runtime(with_id), ids[0]));
}

}  // namespace

Urls UrlsFull(const std::string& base_url) {
  Urls u;
  u.Full = true;
  u.BaseURL = base_url.starts_with("http://") || base_url.starts_with("https://") ? base_url : "http://" + base_url;
  return u;
}

std::string Urls::FaceListsByID(const std::vector<int64_t>& ids) const {
  // The pattern and the format string describe the same route and must be changed together, here
  // and in the methods below; otherwise the registered route and the links to it drift apart.
  return ClientByID(*this, "/faceLists/:faceListId", "/faceLists/{}", ids);
}
std::string Urls::FacesByFaceList(const std::vector<int64_t>& ids) const {
  return ClientByID(*this, "/faceLists/:faceListId/faces", "/faceLists/{}/faces", ids);
}
std::string Urls::BulkFacesByFaceList(const std::vector<int64_t>& ids) const {
  return ClientByID(*this, "/faceLists/:faceListId/faces/bulk", "/faceLists/{}/faces/bulk", ids);
}
std::string Urls::Faces(const std::vector<int64_t>& ids) const {
  return ClientByID(*this, "/faces/:faceId", "/faces/{}", ids);
}
// Without an id to fill in, the flag alone decides the form: "/faceLists" or the absolute link.
std::string Urls::FaceLists() const { return AddPrefixes(*this, kClientAPIPrefix, "/faceLists"); }
std::string Urls::AuthTokens() const { return AddPrefixes(*this, kClientAPIPrefix, "/auth/tokens"); }
std::string Urls::Introspect() const { return AddPrefixes(*this, kClientAPIPrefix, "/auth/introspect"); }
std::string Urls::Login() const { return AddPrefixes(*this, kClientAPIPrefix, "/users/login"); }
std::string Urls::SAMLLogin() const { return AddPrefixes(*this, kClientAPIPrefix, "/users/loginBySAML"); }
std::string Urls::AzureSAMLAcs() const { return AddPrefixes(*this, kClientAPIPrefix, "/azureSaml/acs"); }
std::string Urls::RestDomains() const { return AddPrefixes(*this, kClientAPIPrefix, "/domains"); }

// The ids are strings here, which makes S2sByID a template; most of its callers pass integers.
std::string Urls::S2sRODERGetDomainUserID(const std::vector<std::string>& ids) const {
  return S2sByID(*this, "/roder/:customerId/domainUser", "/roder/{}/domainUser", ids);
}
std::string Urls::S2sRODERDeleteUser(const std::vector<int64_t>& ids) const {
  return S2sByID(*this, "/roder/user/:userId", "/roder/user/{}", ids);
}
std::string Urls::S2sRODERUnMarkUserAsDeleted(const std::vector<int64_t>& ids) const {
  return S2sByID(*this, "/roder/user/:userId/unmark", "/roder/user/{}/unmark", ids);
}
std::string Urls::S2sRecalculateSiteResources(const std::vector<int64_t>& ids) const {
  return S2sByID(*this, "/roder/site/recalculate/:siteId", "/roder/site/recalculate/{}", ids);
}
std::string Urls::S2sDeviceTunnelConnectInfo(const std::vector<std::string>& ids) const {
  return S2sByID(*this, "/videoDevices/:deviceId/connectInfo", "/videoDevices/{}/connectInfo", ids);
}
std::string Urls::S2sDeviceTunnelPosConnectInfo(const std::vector<std::string>& ids) const {
  return S2sByID(*this, "/videoDevices/:deviceId/pos/connectInfo", "/videoDevices/{}/pos/connectInfo", ids);
}
std::string Urls::S2sDomainAudits(const std::vector<int64_t>& ids) const {
  return S2sByID(*this, "/domains/:domainId/audits", "/domains/{}/audits", ids);
}
std::string Urls::S2sDomainDiffs(const std::vector<int64_t>& ids) const {
  return S2sByID(*this, "/domains/:domainId/diff", "/domains/{}/diff", ids);
}
std::string Urls::S2sDomainSync(const std::vector<int64_t>& ids) const {
  return S2sByID(*this, "/domains/:domainId/sync", "/domains/{}/sync", ids);
}
std::string Urls::S2sUser(const std::vector<int64_t>& ids) const {
  return S2sByID(*this, "/users/:userId", "/users/{}", ids);
}
std::string Urls::S2sRODER() const { return AddPrefixes(*this, kS2sAPIPrefix, "/roder"); }
std::string Urls::S2sRODERUnMarkDelete() const { return AddPrefixes(*this, kS2sAPIPrefix, "/roder/unmarkDelete"); }
// The path does not lie under "/roder", although the method's name suggests it.
std::string Urls::S2sRODERGetFacesPreviews() const { return AddPrefixes(*this, kS2sAPIPrefix, "/faces/previews"); }
std::string Urls::S2sRODERGetNumberInfo() const { return AddPrefixes(*this, kS2sAPIPrefix, "/lpr/info"); }
std::string Urls::S2sFaceLists() const { return AddPrefixes(*this, kS2sAPIPrefix, "/faceLists"); }
std::string Urls::S2sLPRLists() const { return AddPrefixes(*this, kS2sAPIPrefix, "/lprLists"); }
// Takes no id, so the ":domainId" placeholder stays in the text whether or not Full is set.
std::string Urls::S2sGetDomainFields() const { return AddPrefixes(*this, kS2sAPIPrefix, "/domains/:domainId/fields"); }
std::string Urls::S2sDomainsConnInfo() const { return AddPrefixes(*this, kS2sAPIPrefix, "/domains/conn-info"); }
std::string Urls::S2sUploadReport() const { return AddPrefixes(*this, kS2sAPIPrefix, "/uploader/uploadReport"); }
std::string Urls::S2sStreamingAuth() const { return AddPrefixes(*this, kS2sAPIPrefix, "/streaming/auth"); }
std::string Urls::S2sDomainsBasicData() const { return AddPrefixes(*this, kS2sAPIPrefix, "/domains"); }
std::string Urls::S2sDomainBasicDataByID() const { return AddPrefixes(*this, kS2sAPIPrefix, "/domains/:domainId"); }

// The only path here with the VMS prefix. A Prefix set on the object would replace this default as
// it does those of the other two APIs, so an object with its own Prefix suits just one API.
std::string Urls::SaveDomainEvent() const { return AddPrefixes(*this, kVMSAPIPrefix, "/events"); }

}  // namespace zc::model
