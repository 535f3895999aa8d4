// A stand-in of ClickHouse's HTTP interface on loopback (no ClickHouse server that can run the
// events schema is available here): it records every request and answers by rules.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/http/server.h"

namespace zc::data::storage::clickhouse::testing {

// Records every request and answers with the first rule whose text occurs in the body.
class FakeClickHouse {
 public:
  struct Rule {
    std::string contains;
    int status;
    std::string body;
  };

  explicit FakeClickHouse(std::string ip = "127.0.0.1", uint16_t port = 0)
      : server_([this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); },
                {.addr = ip + ":" + std::to_string(port), .event_loops = 1}) {
    EXPECT_FALSE(server_.Listen());
    thread_ = std::thread([this] { server_.Serve(); });
  }
  ~FakeClickHouse() {
    server_.Close();
    thread_.join();
  }
  uint16_t Port() const { return server_.Port(); }
  void Answer(std::string contains, int status, std::string body) {
    std::lock_guard lock(mu_);
    rules_.push_back({std::move(contains), status, std::move(body)});
  }
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  std::vector<std::string> Headers() {
    std::lock_guard lock(mu_);
    return headers_;
  }

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    std::lock_guard lock(mu_);
    if (r.path == "/ping") {
      for (const auto& rule : rules_) {
        if (rule.contains == "/ping") {
          w.WriteHeader(rule.status);
          (void)w.Write(rule.body);
          return;
        }
      }
      (void)w.Write("Ok.\n");
      return;
    }
    bodies_.push_back(r.body);
    headers_.push_back(fmt::format("{} {} user={} key={}", r.method, r.target, r.header.Get("X-ClickHouse-User"),
                                   r.header.Get("X-ClickHouse-Key")));
    for (const auto& rule : rules_) {
      if (r.body.find(rule.contains) != std::string::npos) {
        w.WriteHeader(rule.status);
        (void)w.Write(rule.body);
        return;
      }
    }
    // An empty result for queries, nothing for statements.
    (void)w.Write(r.body.find("FORMAT JSONCompact") != std::string::npos ? R"({"meta":[],"data":[]})" : "");
  }

  std::mutex mu_;
  std::vector<Rule> rules_;
  std::vector<std::string> bodies_;
  std::vector<std::string> headers_;
  http::Server server_;
  std::thread thread_;
};

}  // namespace zc::data::storage::clickhouse::testing
