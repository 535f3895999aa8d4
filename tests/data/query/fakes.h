// Stand-ins of the query services' neighbours: answers set by the test, calls counted.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "data/logger/logger.h"
#include "data/query/clients.h"

namespace zc::data::query::testing {

// The process logger's error lines while it lives, counted by message; the logger is put back to
// standard output at debug level when it ends.
class ErrorLines final : public logger::Hook {
 public:
  // The logger and the test share the object, so its counts can still be read after Uninstall.
  static std::shared_ptr<ErrorLines> Install() {
    auto lines = std::make_shared<ErrorLines>();
    logger::Init("error", {lines});
    return lines;
  }
  ~ErrorLines() override = default;
  // Counts Error and the levels whose value is below it, by message alone: the fields are ignored,
  // so lines that differ only in their fields add up under one key. The empty Error returned means
  // success.
  Error Fire(log::Level level, std::string_view msg, const std::vector<log::Field>&,
             std::chrono::system_clock::time_point) override {
    if (level <= log::Level::Error) {
      std::lock_guard lock(mu_);
      ++count_[std::string(msg)];
    }
    return {};
  }
  // The message must match exactly. Asking for one never logged adds a zero entry, which leaves
  // Total unchanged.
  int Count(const std::string& msg) {
    std::lock_guard lock(mu_);
    return count_[msg];
  }
  // Sums over all messages, so a test can show that nothing beyond the lines it expects was
  // logged: one prefetch line and two row lines make 3.
  int Total() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [m, c] : count_) n += c;
    return n;
  }
  // The test calls this itself once the code under test has run, as the destructor leaves the
  // logger alone.
  static void Uninstall() { logger::Init("debug", {}); }

 private:
  // Guards count_, as lines may be logged from one thread while another reads the counts.
  std::mutex mu_;
  std::map<std::string, int> count_;
};

// Methods count the call first, then return the error set for their group, if there is one, and
// otherwise the prepared answer. A failed call is therefore counted too. Nothing is locked, so
// calls must not overlap.
class FakeCloud final : public ZarnexNetClient {
 public:
  std::vector<DomainInfo> conn_info;
  Error conn_info_error;
  std::vector<Domain> domains;
  Error domains_error;
  std::vector<DetectorItemList> face_lists, lpr_lists;
  // Shared by the four list methods, faces and plates, by token and by user id.
  Error lists_error;
  std::vector<FacePreview> previews;
  Error previews_error;
  std::vector<NumberInfo> numbers;
  std::map<std::string, int> calls;
  // Holds the ids of the latest call only, stored before the error check, so a test can see what
  // was asked for even when the lookup fails.
  std::vector<int64_t> last_conn_info_ids;
  std::vector<std::string> last_preview_ids;

  Result<std::vector<DomainInfo>> GetDomainConnInfo(const std::vector<int64_t>& ids) override {
    ++calls["GetDomainConnInfo"];
    last_conn_info_ids = ids;
    if (conn_info_error) return Fail(conn_info_error);
    std::vector<DomainInfo> out;
    // Answers follow the order of conn_info, not of ids, and an id without an entry is left out
    // without an error: with entries 7 and 8, asking for 8, 99 and 7 gives 7, then 8. An id asked
    // twice gives its entry twice.
    for (const auto& i : conn_info) {
      for (int64_t id : ids) {
        if (i.ID == id) out.push_back(i);
      }
    }
    return out;
  }
  Result<std::vector<Domain>> GetDomains(std::string_view, int64_t) override {
    ++calls["GetDomains"];
    if (domains_error) return Fail(domains_error);
    return domains;
  }
  Result<std::vector<Domain>> GetDomainsByUserID(int64_t) override {
    ++calls["GetDomainsByUserID"];
    if (domains_error) return Fail(domains_error);
    return domains;
  }
  Result<std::vector<DetectorItemList>> GetFacesLists(std::string_view) override {
    ++calls["GetFacesLists"];
    if (lists_error) return Fail(lists_error);
    return face_lists;
  }
  Result<std::vector<DetectorItemList>> GetFacesListsByUserID(int64_t) override {
    ++calls["GetFacesListsByUserID"];
    if (lists_error) return Fail(lists_error);
    return face_lists;
  }
  Result<std::vector<FacePreview>> GetFacesPreviews(const std::vector<std::string>& ids) override {
    ++calls["GetFacesPreviews"];
    last_preview_ids = ids;
    if (previews_error) return Fail(previews_error);
    // All the prepared previews are returned whatever ids were asked; the ids are only recorded.
    return previews;
  }
  Result<std::vector<DetectorItemList>> GetLPRLists(std::string_view, std::optional<int64_t>, std::optional<int64_t>) override {
    ++calls["GetLPRLists"];
    if (lists_error) return Fail(lists_error);
    return lpr_lists;
  }
  Result<std::vector<DetectorItemList>> GetLPRListsByUserID(int64_t, std::optional<int64_t>, std::optional<int64_t>) override {
    ++calls["GetLPRListsByUserID"];
    if (lists_error) return Fail(lists_error);
    return lpr_lists;
  }
  // Has no error to set, so it succeeds each time, and the numbers asked for are ignored.
  Result<std::vector<NumberInfo>> GetLprNumberInfo(const std::vector<std::string>&) override {
    ++calls["GetLprNumberInfo"];
    return numbers;
  }
  // The sum over all methods; zero shows that the cloud was not asked at all.
  int Calls() const {
    int n = 0;
    for (const auto& [k, v] : calls) n += v;
    return n;
  }
};

class FakeNext final : public ZarnexNextClient {
 public:
  HeatMap heat_map;
  // One error for all the methods here, so a test cannot make one fail while another succeeds
  // without resetting it between calls.
  Error error;
  std::vector<Detector> detectors;
  std::vector<VMSCamera> cameras;
  std::map<int64_t, std::map<std::string, std::string>> maps;
  std::map<std::string, int> calls;
  // The latest recorded arguments. GetDetectors and GetMapList do not write it, so after them it
  // still shows an earlier call.
  std::string last;

  Result<HeatMap> GetConsolidatedHeatMap(const Context&, std::string_view token, int64_t domain, std::string_view server,
                                         std::string_view map, const engine::TimePeriod& period,
                                         const std::vector<std::string>& cameras_in) override {
    ++calls["GetConsolidatedHeatMap"];
    // Cameras are recorded by number, not by name: token t, domain 1, server n, map m, period
    // today and one camera give "t 1 n m today 1".
    last = fmt::format("{} {} {} {} {} {}", token, domain, server, map, period.Type, cameras_in.size());
    if (error) return Fail(error);
    return heat_map;
  }
  Result<HeatMap> GetHeatMap(const Context&, std::string_view token, int64_t domain, std::string_view server,
                             std::string_view camera, std::string_view source, const engine::TimePeriod& period) override {
    ++calls["GetHeatMap"];
    last = fmt::format("{} {} {} {} {} {}", token, domain, server, camera, source, period.Type);
    if (error) return Fail(error);
    return heat_map;
  }
  Result<HeatMap> GetHeatmapTokenless(const Context&, int64_t domain, std::string_view node, std::string_view detector,
                                      std::string_view camera, std::string_view source,
                                      const engine::TimePeriod& period) override {
    ++calls["GetHeatmapTokenless"];
    last = fmt::format("{} {} {} {} {} {}", domain, node, detector, camera, source, period.Type);
    if (error) return Fail(error);
    return heat_map;
  }
  Result<std::vector<Detector>> GetDetectors(const Context&, std::string_view, std::string_view,
                                             const std::vector<int64_t>& domains) override {
    ++calls["GetDetectors"];
    // Checked before the error field, so an empty domain list gets this message even when the test
    // has set another error.
    if (domains.empty()) return Fail(NewError("domain not connected"));
    if (error) return Fail(error);
    return detectors;
  }
  Result<std::vector<VMSCamera>> GetDomainCameras(const Context&, std::string_view, int64_t domain) override {
    ++calls["GetDomainCameras"];
    last = std::to_string(domain);
    if (error) return Fail(error);
    return cameras;
  }
  Result<std::map<std::string, std::string>> GetMapList(const Context&, std::string_view, int64_t domain) override {
    ++calls["GetMapList"];
    if (error) return Fail(error);
    // A domain with no maps set gives an empty list and not an error; the lookup also adds an
    // empty entry for it.
    return maps[domain];
  }
};

class FakeManager final : public VMSManagerClient {
 public:
  std::vector<RoderSite> sites;
  std::vector<std::string> cameras;
  // Shared by both methods: the customer after the first, the site after the second. Neither can
  // fail.
  std::string last;
  Result<std::vector<RoderSite>> GetRoderSites(std::string_view customer) override {
    last = std::string(customer);
    return sites;
  }
  Result<std::vector<std::string>> GetRoderSiteCamerasIDs(std::string_view site) override {
    last = std::string(site);
    return cameras;
  }
};

class FakeConfigSync final : public ConfigSyncClient {
 public:
  std::map<std::string, SyncedCamera> cameras;
  std::map<std::string, std::string> groups;
  int64_t last_domain = 0;
  // Only the domain is recorded; the two flags are ignored and do not filter the cameras.
  Result<std::map<std::string, SyncedCamera>> GetCamerasByParams(int64_t domain, bool, bool) override {
    last_domain = domain;
    return cameras;
  }
  Result<std::map<std::string, std::string>> GetGroupNamesByDomainsList(const std::vector<int64_t>&) override {
    return groups;
  }
};

class FakeDictionary final : public DictionaryClient {
 public:
  std::set<std::string> tables;
  engine::EventsFieldsDescriptors descriptors;
  AuditTemplates templates;
  // Applies to GetEventsTables alone; descriptors and templates are still returned when it is set.
  Error error;
  Result<std::set<std::string>> GetEventsTables(const Context&) override {
    if (error) return Fail(error);
    return tables;
  }
  Result<engine::EventsFieldsDescriptors> GetFieldsDescriptors(const Context&) override { return descriptors; }
  Result<AuditTemplates> GetAuditTemplateForLang(std::string_view) override { return templates; }
};

}  // namespace zc::data::query::testing
