// A stand-in of the media server's control API on loopback (the media server runs outside the
// system), speaking the calls the back end makes: GET /v3/paths/get/<name> answers a path it
// publishes (404 {"error":"path not found"} otherwise) and the kicks throw a publisher off (404
// for a connection unknown to the kick): POST /v3/rtmpconns/kick/<id> an RTMP or RTMPS one, and
// /v3/rtspsessions, /v3/rtspssessions, /v3/srtconns and /v3/webrtcsessions/kick/<id> one of
// their own kind. It records every request as it arrived; scripted
// answers go first, one per request (each may hold itself back), and a delay holds every answer
// back.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/http/http.h"
#include "common/http/router.h"
#include "support/http_server.h"

namespace zc::testing {

class MediaServerStandIn {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string type = "application/json";
    std::chrono::milliseconds delay{0};  // before this answer alone
  };
  struct Publisher {
    std::string source_type = "rtmpConn";
    std::string source_id;
    int64_t bytes_received = 0;
  };

  MediaServerStandIn()
      : server_(http::Threaded([this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); })) {}

  std::string Addr() const { return fmt::format("127.0.0.1:{}", server_.port()); }
  // A publisher on the path (its name as the media server knows it: prefix, "/", key).
  void Publish(const std::string& path, Publisher p) {
    std::lock_guard lk(mu_);
    paths_[path] = std::move(p);
  }
  bool Publishes(const std::string& path) {
    std::lock_guard lk(mu_);
    return paths_.contains(path);
  }
  void Script(Answer a) {
    std::lock_guard lk(mu_);
    scripted_.push_back(std::move(a));
  }
  void Delay(std::chrono::milliseconds d) {
    std::lock_guard lk(mu_);
    delay_ = d;
  }
  // "METHOD target" of every request, in order.
  std::vector<std::string> Asked() {
    std::lock_guard lk(mu_);
    return asked_;
  }

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    Answer a;
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard lk(mu_);
      asked_.push_back(r.method + " " + r.target);
      delay = delay_;
      if (!scripted_.empty()) {
        a = scripted_.front();
        scripted_.pop_front();
        delay += a.delay;
      } else {
        a = Answered(r);
      }
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (!a.type.empty()) w.Header().Set("Content-Type", a.type);
    w.WriteHeader(a.status);
    (void)w.Write(a.body);
  }
  // Under the lock.
  Answer Answered(const http::Request& r) {
    constexpr std::string_view kGet = "/v3/paths/get/", kKick = "/v3/rtmpconns/kick/";
    const std::string_view target = r.target;
    if (r.method == "GET" && target.starts_with(kGet)) {
      auto name = http::Unescape(target.substr(kGet.size()), false);
      auto found = name ? paths_.find(*name) : paths_.end();
      if (found == paths_.end()) return {404, R"({"error":"path not found"})"};
      const auto& p = found->second;
      return {200, fmt::format(R"({{"name":"{}","confName":"all_others","source":{{"type":"{}","id":"{}"}},)"
                               R"("ready":true,"readyTime":"2026-12-19T10:00:00.5Z","tracks":["H264","MPEG-4 Audio"],)"
                               R"("bytesReceived":{},"bytesSent":17,"readers":[]}})",
                               *name, p.source_type, p.source_id, p.bytes_received)};
    }
    // Each kick with the kinds of publisher it throws off.
    static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> kKicks = {
        {kKick, {"rtmpConn", "rtmpsConn"}},
        {"/v3/rtspsessions/kick/", {"rtspSession"}},
        {"/v3/rtspssessions/kick/", {"rtspsSession"}},
        {"/v3/srtconns/kick/", {"srtConn"}},
        {"/v3/webrtcsessions/kick/", {"webRTCSession"}},
    };
    for (const auto& [route, kinds] : kKicks) {
      if (r.method != "POST" || !target.starts_with(route)) continue;
      auto id = http::Unescape(target.substr(route.size()), false);
      for (auto it = paths_.begin(); id && it != paths_.end(); ++it) {
        if (it->second.source_id == *id &&
            std::find(kinds.begin(), kinds.end(), it->second.source_type) != kinds.end()) {
          paths_.erase(it);
          return {200, "", ""};
        }
      }
      return {404, R"({"error":"connection not found"})"};
    }
    return {404, R"({"error":"not found"})"};
  }

  std::mutex mu_;
  std::map<std::string, Publisher> paths_;
  std::deque<Answer> scripted_;
  std::vector<std::string> asked_;
  std::chrono::milliseconds delay_{0};
  LoopbackServer server_;
};

}  // namespace zc::testing
