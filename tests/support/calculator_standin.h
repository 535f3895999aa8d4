// A stand-in of the platform calculator's REST API on loopback (the calculator runs outside the
// system). It records every request and answers from its lists; a node allocation keeps the
// existing nodes' devices where they are, fills each node up to `per_node` devices with the new
// ones and opens new nodes ("new-0", "new-1", ...) for the rest, each node taking 10 % CPU, 1 GB
// of memory and 10.5 GB of archive per device. Scripted answers go first, one per request (those
// scripted for the allocation first of all there).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/http/router.h"
#include "support/http_server.h"

namespace zc::testing {

class CalculatorStandIn {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string type = "application/json";
  };
  struct Asked {
    std::string method, path, body;
  };

  // Threaded, so that a held allocation keeps no other request waiting.
  CalculatorStandIn()
      : server_(http::Threaded([this](http::ResponseWriter& w, http::Request& r) {
          Answer a;
          if (r.target == "/calc/api/v1/nodesAllocation") {
            std::function<void()> hook;
            {
              std::lock_guard lk(mu_);
              hook = on_allocation_;
            }
            if (hook) hook();
          }
          {
            std::unique_lock lk(mu_);
            asked_.push_back({r.method, r.target, r.body});
            if (hold_ && r.target == "/calc/api/v1/nodesAllocation") {
              hold_ = false;
              held_ = true;
              cv_.notify_all();
              cv_.wait(lk, [&] { return !held_; });
            }
            if (r.target == "/calc/api/v1/nodesAllocation" && !allocations_.empty()) {
              a = allocations_.front();
              allocations_.pop_front();
            } else if (!scripted_.empty()) {
              a = scripted_.front();
              scripted_.pop_front();
            } else {
              a = Answered(r.target, r.body);
            }
          }
          if (!a.type.empty()) w.Header().Set("Content-Type", a.type);
          w.WriteHeader(a.status);
          (void)w.Write(a.body);
        })) {}

  std::string Addr() const { return fmt::format("127.0.0.1:{}", server_.port()); }
  void Script(Answer a) {
    std::lock_guard lk(mu_);
    scripted_.push_back(std::move(a));
  }
  // An answer to the next node allocation alone, before any scripted for every request.
  void ScriptAllocation(Answer a) {
    std::lock_guard lk(mu_);
    allocations_.push_back(std::move(a));
  }
  std::vector<Asked> AskedFor(std::string_view path) {
    std::lock_guard lk(mu_);
    std::vector<Asked> out;
    for (const auto& a : asked_) {
      if (a.path == path) out.push_back(a);
    }
    return out;
  }
  void SetResolutions(std::string json) {
    std::lock_guard lk(mu_);
    resolutions_ = std::move(json);
  }
  void SetDetectors(std::string json) {
    std::lock_guard lk(mu_);
    detectors_ = std::move(json);
  }
  // Runs at each allocation that comes, before it is answered (none: nothing).
  void OnAllocation(std::function<void()> hook) {
    std::lock_guard lk(mu_);
    on_allocation_ = std::move(hook);
  }
  void SetPerNode(size_t n) {
    std::lock_guard lk(mu_);
    per_node_ = n;
  }
  // The next node allocation is kept unanswered until Release(); WaitHeld waits until it has
  // come (10 s at most) and tells whether it has.
  void HoldNextAllocation() {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  bool WaitHeld() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return held_; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    held_ = false;
    cv_.notify_all();
  }
  ~CalculatorStandIn() { Release(); }

 private:
  Answer Answered(const std::string& target, const std::string& body) {
    if (target == "/calc/api/v1/resolutions") return {200, resolutions_};
    if (target == "/calc/api/v1/detectors") return {200, detectors_};
    if (target == "/calc/api/v1/rerozGpus") return {200, R"x(["Nvidia RTX A2000 (12GB)"])x"};
    if (target != "/calc/api/v1/nodesAllocation") return {404, R"({"message":"no such route"})"};
    boost::json::error_code ec;
    auto req = boost::json::parse(body, ec);
    if (ec || !req.is_object()) return {400, R"({"message":"bad request"})"};
    const auto* cam = req.as_object().if_contains("platformRequest");
    const auto* cr = cam && cam->is_object() ? cam->as_object().if_contains("cameraRequests") : nullptr;
    boost::json::array existing, fresh;
    std::vector<boost::json::object> newDevices;
    if (cr && cr->is_object()) {
      if (const auto* nd = cr->as_object().if_contains("newDevices"); nd && nd->is_array()) {
        for (const auto& d : nd->as_array()) newDevices.push_back(d.as_object());
      }
    }
    size_t next = 0;
    auto node = [&](std::string name, boost::json::array devices) {
      const double n = static_cast<double>(devices.size());
      boost::json::object o;
      o["nodeName"] = name;
      o["devices"] = std::move(devices);
      o["cpuLoad"] = 10 * n;
      o["serverMemory"] = static_cast<int64_t>(1024 * n);
      o["archiveGigabytes"] = 10.5 * n;
      return o;
    };
    auto brief = [](const boost::json::object& d) {
      boost::json::object b;
      b["videoDeviceId"] = d.contains("videoDeviceId") ? d.at("videoDeviceId") : boost::json::value(0);
      b["videoDeviceName"] = d.contains("videoDeviceName") ? d.at("videoDeviceName") : boost::json::value("");
      return b;
    };
    if (cr && cr->is_object()) {
      if (const auto* ex = cr->as_object().if_contains("existingConfiguration"); ex && ex->is_array()) {
        for (const auto& n : ex->as_array()) {
          boost::json::array devices;
          if (const auto* ds = n.as_object().if_contains("devices"); ds && ds->is_array()) {
            for (const auto& d : ds->as_array()) devices.push_back(brief(d.as_object()));
          }
          while (devices.size() < per_node_ && next < newDevices.size()) devices.push_back(brief(newDevices[next++]));
          existing.push_back(node(boost::json::value_to<std::string>(n.at("nodeName")), std::move(devices)));
        }
      }
    }
    for (int i = 0; next < newDevices.size(); ++i) {
      boost::json::array devices;
      while (devices.size() < per_node_ && next < newDevices.size()) devices.push_back(brief(newDevices[next++]));
      fresh.push_back(node("new-" + std::to_string(i), std::move(devices)));
    }
    boost::json::object out;
    out["existingNodesResponse"] = std::move(existing);
    out["newNodes"] = std::move(fresh);
    return {200, boost::json::serialize(out)};
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false, held_ = false;
  std::vector<Asked> asked_;
  std::deque<Answer> scripted_, allocations_;
  std::function<void()> on_allocation_;
  std::string resolutions_ =
      R"([{"id":2,"resolution":"1920X1080","multiplication":2},{"id":1,"resolution":"1280X720","multiplication":1}])";
  std::string detectors_ = R"([{"id":1,"definition":"Embedded"},{"id":2,"definition":"Motion"}])";
  size_t per_node_ = 4;
  LoopbackServer server_;
};

}  // namespace zc::testing
