// What the scheduler's tests share: the unsubscribe secret, the store on this test's database, and
// stand-ins for the delivery's neighbours where a test does not deliver.
#pragma once

#include <memory>
#include <string_view>

#include <gtest/gtest.h>

#include "data/db/postgres.h"
#include "data/scheduler/delivery.h"
#include "data/scheduler/task.h"
#include "pg_fixture.h"

namespace zc::data::scheduler::testfix {

inline constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";

// The store on this test's database, migrated.
inline std::shared_ptr<PostgresRepository> Repo() {
  auto p = db::ConnectWithPool(testing::DatabaseURL(), std::nullopt);
  EXPECT_TRUE(p);
  auto repo = std::make_shared<PostgresRepository>(*p);
  EXPECT_FALSE(repo->Migrate());
  return repo;
}

struct NullQueue : QueuePublisher {
  Error Close() override { return {}; }
  Error PublishEvent(const Context&, std::string_view) override { return {}; }
};
struct NullExporter : ExporterClient {
  Result<std::string> ExportReports(const ExportRequest&) override { return Fail(NewError("no exporter here")); }
};
struct NullUploads : ZnClient {
  Result<std::string> UploadFile(std::string_view, std::string_view, std::string_view) override {
    return Fail(NewError("no uploads here"));
  }
};

}  // namespace zc::data::scheduler::testfix
