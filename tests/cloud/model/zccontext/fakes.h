// Fake services and a log sink for the request frame's tests.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/model/zccontext/services.h"
#include "common/log.h"
#include "common/logmap.h"

namespace zc::model::testing {

// Keeps written log lines in memory. The mutex guards the vector, so a logger may write from one
// thread while a test reads from another.
class MemorySink : public log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  // Returns a copy made under the lock, so a caller's list does not change when more lines are
  // written.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// One object plays all the services, so a test sets up and inspects a single place.
class FakeServices : public Services, public AuthService, public DomainService, public TransactionService {
 public:
  FakeServices() : sink(std::make_shared<MemorySink>()) {
    logs = log::LogMap({{std::string(log::kBackendLogsKey), log::Logger(sink, log::Level::Debug)}});
  }

  const log::LogMap& LogMap() const override { return logs; }
  // The return type is qualified because inside the class the method's name hides the type of the
  // same name.
  model::AuthService& AuthService() override { return *this; }
  model::DomainService& DomainService() override { return *this; }
  model::TransactionService& TransactionService() override { return *this; }

  Result<ZarnexRerozClaims> ParseDomainToken(const std::string& token) override {
    auto it = tokens.find(token);
    if (it == tokens.end()) return Fail(NewError("fail to parse JWT token to domain claims: token is malformed"));
    return ZarnexRerozClaims{.DomainID = it->second, .Type = "domainToken"};
  }
  // Counts the lookup before it can fail. storeErr wins over the map, so a test can make even a
  // known domain fail.
  Result<std::shared_ptr<Domain>> FindByID(DBContext&, int64_t id) override {
    ++finds;
    if (storeErr) return Fail(storeErr);
    auto it = domains.find(id);
    if (it == domains.end()) return Fail(store::ErrEntryNotFound());
    return it->second;
  }
  // Runs fn at once on the caller's own context and passes its error back; nothing is rolled back
  // on failure.
  Error DoInTransactionMode(DBContext& ctx, const std::function<Error(DBContext&)>& fn) override {
    ++transactions;
    return fn(ctx);
  }

  std::shared_ptr<MemorySink> sink;
  log::LogMap logs;
  std::map<std::string, int64_t> tokens;
  std::map<int64_t, std::shared_ptr<Domain>> domains;
  Error storeErr;
  int finds = 0;
  int transactions = 0;
};

}  // namespace zc::model::testing
