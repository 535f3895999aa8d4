// Monitoring pages: a user's live-monitoring screens (title, description, and the clients' widgets
// and layout documents). Every page has one owner; a page reaches a user's list through an install
// link (the owner's is made with the page); public pages are listed for every entitled user and
// installable by others. Tables "monitoring" and "user_monitoring", migrations table
// "monitoring_migrations".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "data/backend/common/common.h"

namespace zc::data::db {
class Postgres;
}

namespace zc::data::backend::monitoring {

using common::ListSize;

struct Monitoring {
  std::string ID;
  std::string Title;
  std::string Description;
  std::string UserID;
  std::optional<std::string> Layout;   // JSON text; absent: NULL
  std::optional<std::string> Widgets;  // JSON text; absent: NULL
  bool Public = false;
};

// "monitoring not found"
const Error& ErrMonitoringNotFound();
// "operation not allowed"
const Error& ErrMonitoringOperationNotAllowed();

class PostgresRepository {
 public:
  explicit PostgresRepository(std::shared_ptr<db::Postgres> db) : db_(std::move(db)) {}
  Error Migrate();
  Result<std::vector<Monitoring>> GetListForUser(const Context& ctx, std::string_view user_id);
  Result<std::optional<Monitoring>> GetByID(const Context& ctx, std::string_view id);
  Result<std::string> Create(const Context& ctx, const Monitoring& m);
  Error Update(const Context& ctx, const Monitoring& m);
  Error DeleteByID(const Context& ctx, std::string_view id);
  Error DeleteByUserID(const Context& ctx, std::string_view user_id);
  Error Install(const Context& ctx, std::string_view id, std::string_view user_id);
  Error Uninstall(const Context& ctx, std::string_view id, std::string_view user_id);
  Result<std::vector<Monitoring>> GetPublicMonitorings(const Context& ctx);
  // What GetListForUser and GetPublicMonitorings would read now: their rows and the bytes of
  // their texts.
  Result<ListSize> SizeOfListForUser(const Context& ctx, std::string_view user_id);
  Result<ListSize> SizeOfPublicMonitorings(const Context& ctx);

 private:
  std::shared_ptr<db::Postgres> db_;
};

class Service {
 public:
  explicit Service(std::shared_ptr<PostgresRepository> repo) : repo_(std::move(repo)) {}
  Result<std::vector<Monitoring>> GetMonitoringListForUser(const Context& ctx, std::string_view user_id);
  Result<std::optional<Monitoring>> GetMonitoringByID(const Context& ctx, std::string_view id);
  // A public page, or the caller's own.
  Error InstallMonitoring(const Context& ctx, std::string_view id, std::string_view user_id);
  Error UninstallMonitoring(const Context& ctx, std::string_view id, std::string_view user_id);
  Result<std::vector<Monitoring>> GetPublicMonitoringList(const Context& ctx);
  // The sizes of those lists as stored now, before they are read.
  Result<ListSize> SizeOfMonitoringListForUser(const Context& ctx, std::string_view user_id);
  Result<ListSize> SizeOfPublicMonitoringList(const Context& ctx);
  Result<std::string> CreateMonitoring(const Context& ctx, const Monitoring& m);
  // The owner's own page only.
  Error UpdateMonitoring(const Context& ctx, const Monitoring& m);
  Error DeleteMonitoring(const Context& ctx, std::string_view id, std::string_view user_id);
  // The user's links go; the pages stay.
  Error DeleteUserMonitoring(const Context& ctx, std::string_view user_id);

 private:
  Error CheckOwner(const Context& ctx, std::string_view id, std::string_view user_id);
  std::shared_ptr<PostgresRepository> repo_;
};

}  // namespace zc::data::backend::monitoring
