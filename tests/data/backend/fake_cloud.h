// The cloud's introspection, share-token and domain-permission routes as the analytics back end
// calls them, played by a loopback peer (the process road tests reach the started cloud's own).
// Tokens: see FakeCloud.
// "dash-<id>": the dashboard rights without the marketplace editing right; "admin-<id>": every right.
#pragma once

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "common/http/router.h"
#include "support/http_server.h"

namespace zc::data::testing {

// The cloud as the back end sees it. Tokens: "user-<id>" (access token of cloud user <id> with
// the report and share rights), "viewer-<id>" (access token with the dashboard right only),
// "norights-<id>", "share-<id>" (share token without rights), "refresh-<id>" (refresh token of a
// user with rights), "inactive", "nobody" (active, no user and no organisation), "domain" (domain
// token of domain 55), "device" (device token of domain 55), "garbled" (an answer without
// a result object), "failing-<n>" (the cloud fails itself, 500, as when its database is away);
// any other token is refused with 401, as the cloud refuses a token that does not verify.
class FakeCloud {
 public:
  FakeCloud() : server_(Router()) {}
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  int Introspections(const std::string& token) {
    std::lock_guard lock(mu_);
    return calls_[token];
  }
  int ShareCalls() const { return share_calls_.load(); }
  // A report file stored through /zc/v1/uploader/uploadReport (the service token "svc-0123456789abcdef0123456789abcdef" required):
  // answered with the file key "report-<n>".
  struct Upload {
    std::string user, name, expire, size, bytes;
  };
  std::vector<Upload> Uploads() {
    std::lock_guard lock(mu_);
    return uploads_;
  }
  // Every introspection and domain-permission question answers 502, as the proxy before a
  // stopped cloud does, until set back.
  void SetStopped(bool stopped) { stopped_ = stopped; }
  // Introspections wait for gate before they answer.
  void HoldIntrospections(std::shared_future<void> gate) {
    std::lock_guard lock(mu_);
    gate_ = std::move(gate);
  }
  // The session of the token has ended: the cloud answers it as inactive from now on.
  void EndSession(const std::string& token) {
    std::lock_guard lock(mu_);
    ended_.insert(token);
  }

 private:
  http::Router Router() {
    http::Router r;
    r.POST("/api/v1/auth/introspect", [this](http::ResponseWriter& w, http::Request& req) {
      auto body = boost::json::parse(req.body).as_object();
      std::string token(body["token"].as_string());
      std::shared_future<void> gate;
      {
        std::lock_guard lock(mu_);
        ++calls_[token];
        gate = gate_;
      }
      if (gate.valid()) gate.wait();
      if (stopped_) {
        w.WriteHeader(502);
        (void)w.Write("<html><body>502 Bad Gateway</body></html>");
        return;
      }
      boost::json::object o;
      auto id_of = [&](std::string_view prefix) { return std::stoll(token.substr(prefix.size())); };
      if (token.starts_with("user-")) {
        o = {{"UserID", id_of("user-")}, {"TokenType", "accessToken"}, {"active", true},
             {"permissions", {{"canReports", true}, {"canShareDashboards", true}, {"canEditDashboardsInMarketplace", true}}}};
      } else if (token.starts_with("dash-")) {
        o = {{"UserID", id_of("dash-")}, {"TokenType", "accessToken"}, {"active", true},
             {"permissions", {{"canViewDashboards", true}, {"canCreateDashboards", true}, {"canEditDashboards", true},
                              {"canShareDashboards", true}, {"canViewDashboardsInMarketplace", true}}}};
      } else if (token.starts_with("admin-")) {
        boost::json::object all;
        for (auto f : {"canViewFullAudit", "canReports", "canViewDashboards", "canCreateDashboards", "canLoadDashboards",
                       "canEditDashboards", "canExportDashboards", "canImportDashboards", "canShareDashboards",
                       "canViewDashboardsInMarketplace", "canEditDashboardsInMarketplace", "canViewMonitoring",
                       "canEditMonitoring", "canViewRecognitionLog"}) {
          all[f] = true;
        }
        o = {{"UserID", id_of("admin-")}, {"TokenType", "accessToken"}, {"active", true}, {"permissions", all}};
      } else if (token.starts_with("viewer-")) {
        o = {{"userid", id_of("viewer-")}, {"tokentype", "accessToken"}, {"Active", true},
             {"permissions", {{"canViewDashboards", true}}}};
      } else if (token.starts_with("norights-")) {
        o = {{"UserID", id_of("norights-")}, {"TokenType", "accessToken"}, {"active", true}};
      } else if (token.starts_with("share-")) {
        o = {{"UserID", id_of("share-")}, {"TokenType", "shareToken"}, {"active", true}};
      } else if (token.starts_with("refresh-")) {
        o = {{"UserID", id_of("refresh-")}, {"OrganizationID", id_of("refresh-")}, {"TokenType", "refreshToken"},
             {"active", true}, {"permissions", {{"canReports", true}, {"canShareDashboards", true}}}};
      } else if (token == "device") {
        o = {{"DomainID", 55}, {"OrganizationID", 9}, {"TokenType", "deviceToken"}, {"active", true}};
      } else if (token == "inactive") {
        o = {{"UserID", 1}, {"TokenType", "accessToken"}, {"active", false}};
      } else if (token == "nobody") {
        o = {{"TokenType", "accessToken"}, {"active", true}, {"permissions", {{"canReports", true}}}};
      } else if (token == "domain") {
        o = {{"DomainID", 55}, {"OrganizationID", 9}, {"TokenType", "domainToken"}, {"active", true}};
      } else if (token == "garbled") {
        w.Header().Set("Content-Type", "application/json");
        (void)w.Write(R"({"result":"ok","statusCode":200})");
        return;
      } else if (token.starts_with("failing-")) {
        w.WriteHeader(500);
        return;
      } else {
        w.Header().Set("Content-Type", "application/json");
        w.WriteHeader(401);
        (void)w.Write(R"({"code":401,"description":"error.not.authenticated","key":"error.not.authenticated"})");
        return;
      }
      {
        std::lock_guard lock(mu_);
        if (ended_.contains(token)) o["active"] = false;
      }
      boost::json::object answer{{"result", "ok"}, {"statusCode", 200}, {"resultObject", o}};
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(boost::json::serialize(answer));
    });
    r.GET("/zc/v1/shared/token/:id", [this](http::ResponseWriter& w, http::Request& req) {
      ++share_calls_;
      if (req.header.Get("X-Service-Token") != "svc-0123456789abcdef0123456789abcdef") {
        w.WriteHeader(401);
        return;
      }
      if (req.PathParam("id") == "0") {
        w.WriteHeader(500);
        return;
      }
      (void)w.Write(R"({"shareToken":"st-)" + std::string(req.PathParam("id")) + R"("})");
    });
    r.POST("/zc/v1/uploader/uploadReport", [this](http::ResponseWriter& w, http::Request& req) {
      if (req.header.Get("X-Service-Token") != "svc-0123456789abcdef0123456789abcdef") {
        w.WriteHeader(401);
        return;
      }
      std::string key;
      {
        std::lock_guard lock(mu_);
        uploads_.push_back(Upload{std::string(req.Query().Get("userId")), std::string(req.Query().Get("name")),
                                  std::string(req.Query().Get("expireTime")), std::string(req.Query().Get("fileSize")),
                                  req.body});
        key = "report-" + std::to_string(uploads_.size());
      }
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(R"({"result":"Ok","statusCode":200,"fileKey":")" + key + R"(","userId":1})");
    });
    r.GET("/zc/v1/users/domains/permissions", [this](http::ResponseWriter& w, http::Request& req) {
      if (req.header.Get("X-Service-Token") != "svc-0123456789abcdef0123456789abcdef") {
        w.WriteHeader(401);
        return;
      }
      if (stopped_) {
        w.WriteHeader(502);
        return;
      }
      (void)w.Write(R"([{"domainId":3,"permissions":{}},{"domainId":3},{"domainId":7,"permissions":null}])");
    });
    return r;
  }
  std::mutex mu_;
  std::shared_future<void> gate_;
  std::map<std::string, int> calls_;
  std::set<std::string> ended_;
  std::atomic<int> share_calls_{0};
  std::atomic<bool> stopped_{false};
  std::vector<Upload> uploads_;
  zc::testing::LoopbackServer server_;
};

}  // namespace zc::data::testing
