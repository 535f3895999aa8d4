// What the query services ask of their neighbours, as interfaces: the in-process dictionary, the
// cloud's REST API (local-zarnexcloud), the VMS web servers, the VMS manager and the configuration
// sync service. Start-up hands in the real clients; tests hand in their own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/time/time.h"
#include "data/engine/descriptor.h"
#include "data/engine/period.h"

namespace zc::data::query {

// Event type to the sentence template of one language.
using AuditTemplates = std::map<std::string, std::string>;

class DictionaryClient {
 public:
  virtual ~DictionaryClient() = default;
  // Both read under ctx (a request's bound on its waits for the database).
  virtual Result<std::set<std::string>> GetEventsTables(const Context& ctx) = 0;
  virtual Result<engine::EventsFieldsDescriptors> GetFieldsDescriptors(const Context& ctx) = 0;
  virtual Result<AuditTemplates> GetAuditTemplateForLang(std::string_view lang) = 0;
};

// Records of the cloud's answers.
struct DomainInfo {
  int64_t ID = 0;
  std::string WebServerURL;
  std::string InternalWebServerURL;
};

struct Domain {
  int64_t ID = 0;
  std::string Name;
  std::string Status;
};

struct DetectorItemList {
  std::string ID;  // the list's VMS id
  std::string Name;
};

// A face card, written into rows as an object with the members "name", "comment", "surname",
// "title", "additionalComment", "department", "gender", "age" and "thumbnail_url".
struct FaceMetaInfo {
  std::string Name, Comment, Surname, Title, AdditionalComment, Department, Gender;
  int64_t Age = 0;
  std::string ThumbnailURL;
};

struct FacePreview {
  std::string VmsID;
  std::string PreviewLink;  // "//host/path": the scheme removed
  std::optional<FaceMetaInfo> Meta;
};

struct NumberInfo {
  std::string VmsID;
  std::string Comment;
};

class ZarnexNetClient {
 public:
  virtual ~ZarnexNetClient() = default;
  virtual Result<std::vector<DomainInfo>> GetDomainConnInfo(const std::vector<int64_t>& domains) = 0;
  // The token's domains; a page size of 0 means 1000.
  virtual Result<std::vector<Domain>> GetDomains(std::string_view token, int64_t page_size) = 0;
  virtual Result<std::vector<Domain>> GetDomainsByUserID(int64_t user) = 0;
  virtual Result<std::vector<DetectorItemList>> GetFacesLists(std::string_view token) = 0;
  virtual Result<std::vector<DetectorItemList>> GetFacesListsByUserID(int64_t user) = 0;
  virtual Result<std::vector<FacePreview>> GetFacesPreviews(const std::vector<std::string>& faces) = 0;
  // Without paging: the first 1000 lists.
  virtual Result<std::vector<DetectorItemList>> GetLPRLists(std::string_view token, std::optional<int64_t> size = {},
                                                            std::optional<int64_t> offset = {}) = 0;
  virtual Result<std::vector<DetectorItemList>> GetLPRListsByUserID(int64_t user, std::optional<int64_t> size = {},
                                                                    std::optional<int64_t> offset = {}) = 0;
  virtual Result<std::vector<NumberInfo>> GetLprNumberInfo(const std::vector<std::string>& plates) = 0;
};

// A cloud user as the cloud lists users for the system's services.
struct UserInfo {
  std::string Email;
  int64_t ID = 0;
  bool IsOnline = false;
  std::optional<Time> LastActivityTime;  // none when the cloud wrote none or the zero time
  std::vector<std::string> UserGroupNames;
  std::vector<std::string> UserSessionIPs;
};

struct UserDomains {
  int64_t UserID = 0;
  std::vector<Domain> Domains;  // Status stays empty
};

// Filters of the cloud's user list; an absent one is not sent.
struct GetUsersInfoFilters {
  std::optional<int64_t> PageLimit, PageOffset;
  std::optional<std::string> SortBy, OrderBy, SearchByEmail;
  std::optional<bool> OnlineOnly;
};

// What the query API's handlers ask the cloud about users and their domains.
class CloudDirectoryClient {
 public:
  virtual ~CloudDirectoryClient() = default;
  // The domains on which the user holds permissions; no list: none (and no error).
  virtual Result<std::optional<std::vector<int64_t>>> GetDomainIDsFromPermissions(int64_t user) = 0;
  // The cloud's users in its order (a null entry of the cloud's list stays an absent entry).
  virtual Result<std::vector<std::optional<UserInfo>>> GetUsersInfo(const std::optional<GetUsersInfoFilters>& f) = 0;
  virtual Result<std::vector<UserDomains>> GetDomainsByUserIds(const std::vector<int64_t>& users) = 0;
};

// Records of the VMS web servers' answers.
struct HeatMap {
  std::string Snapshot;  // JSON "snapshot"
  std::string MapImage;  // "mapImage"
  std::string Heatmap;   // "heatmap"
};

struct Detector {
  std::string AccessPoint;  // without a leading "hosts/"
  std::string DisplayName;
};

struct VMSCamera {
  std::string ID;
  std::string Name;
};

class ZarnexNextClient {
 public:
  virtual ~ZarnexNextClient() = default;
  virtual Result<HeatMap> GetConsolidatedHeatMap(const Context& ctx, std::string_view token, int64_t domain,
                                                 std::string_view server, std::string_view map,
                                                 const engine::TimePeriod& period,
                                                 const std::vector<std::string>& cameras) = 0;
  virtual Result<HeatMap> GetHeatMap(const Context& ctx, std::string_view token, int64_t domain, std::string_view server,
                                     std::string_view camera, std::string_view source,
                                     const engine::TimePeriod& period) = 0;
  virtual Result<HeatMap> GetHeatmapTokenless(const Context& ctx, int64_t domain, std::string_view node,
                                              std::string_view detector, std::string_view camera,
                                              std::string_view source, const engine::TimePeriod& period) = 0;
  // Error "domain not connected" for no domains.
  virtual Result<std::vector<Detector>> GetDetectors(const Context& ctx, std::string_view token,
                                                     std::string_view token_type,
                                                     const std::vector<int64_t>& domains) = 0;
  virtual Result<std::vector<VMSCamera>> GetDomainCameras(const Context& ctx, std::string_view token, int64_t domain) = 0;
  // Map id to map name.
  virtual Result<std::map<std::string, std::string>> GetMapList(const Context& ctx, std::string_view token,
                                                                int64_t domain) = 0;
};

struct RoderSite {
  std::string ID;
  std::string Name;
};

class VMSManagerClient {
 public:
  virtual ~VMSManagerClient() = default;
  virtual Result<std::vector<RoderSite>> GetRoderSites(std::string_view customer) = 0;
  virtual Result<std::vector<std::string>> GetRoderSiteCamerasIDs(std::string_view site) = 0;
};

// A camera of the configuration sync service.
struct SyncedCamera {
  std::string AccessPoint;
  std::string DisplayID;
  std::string DisplayName;
};

class ConfigSyncClient {
 public:
  virtual ~ConfigSyncClient() = default;
  // Camera access point to camera.
  virtual Result<std::map<std::string, SyncedCamera>> GetCamerasByParams(int64_t domain, bool with_groups,
                                                                         bool trim_hosts) = 0;
  // Camera-group id to group name.
  virtual Result<std::map<std::string, std::string>> GetGroupNamesByDomainsList(const std::vector<int64_t>& domains) = 0;
};

}  // namespace zc::data::query
