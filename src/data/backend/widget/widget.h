// Widgets: small saved building blocks of the analytics screens, with a type, a name, a
// description and a JSON object of properties that only the clients read. Presets have no owner
// (seeded by migration, at most one per type); user widgets belong to one local user, who alone
// lists, changes and deletes them. A user widget needs an update while its version is below the
// version of the preset of its type. Table "widgets", migrations table "widgets_migrations".
#pragma once

#include <cstdint>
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

namespace zc::data::backend::widget {

using common::ListSize;

struct Widget {
  std::string ID;
  std::optional<std::string> UserID;
  std::string Name;
  std::string Description;
  std::string Type;
  std::optional<std::string> Properties;  // JSON text
  int64_t Version = 0;
  bool NeedUpdate = false;
  friend bool operator==(const Widget&, const Widget&) = default;
};

// "widget not found"
const Error& ErrWidgetNotFound();
// "widget operation not allowed"
const Error& ErrWidgetOperationNotAllowed();

inline constexpr std::string_view kVisitorsNowPreset = "e33b611c-6215-46bf-a05f-add788c4ebef";

class PostgresRepository {
 public:
  explicit PostgresRepository(std::shared_ptr<db::Postgres> db) : db_(std::move(db)) {}
  // "migrate widgets schema: %w"
  Error Migrate();
  // Fills the widget's id.
  Error CreateWidget(const Context& ctx, Widget& w);
  // Writes the values given (empty texts, absent properties and version 0 keep the stored ones).
  Error UpdateWidget(const Context& ctx, const Widget& w);
  Error DeleteWidget(const Context& ctx, std::string_view id);
  Result<std::vector<Widget>> GetPredefinedWidgets(const Context& ctx);
  Result<std::optional<Widget>> GetWidgetByID(const Context& ctx, std::string_view id);
  // The user's widgets with their update marks.
  Result<std::vector<Widget>> GetUserWidgets(const Context& ctx, std::string_view user_id);
  // What GetUserWidgets would read now: its rows and the bytes of their texts.
  Result<ListSize> SizeOfUserWidgets(const Context& ctx, std::string_view user_id);
  Error UpdateWidgetsFromPresets(const Context& ctx, std::string_view user_id);

 private:
  std::shared_ptr<db::Postgres> db_;
};

class Service {
 public:
  explicit Service(std::shared_ptr<PostgresRepository> repo) : repo_(std::move(repo)) {}
  Result<Widget> CreateWidget(const Context& ctx, Widget w);
  // The owner's own user widget only; answers the stored widget after the change
  // (ErrWidgetNotFound when it was deleted meanwhile).
  Result<Widget> UpdateWidget(const Context& ctx, const Widget& w);
  Error DeleteWidget(const Context& ctx, std::string_view id, std::string_view user_id);
  Result<std::vector<Widget>> GetPredefinedWidgets(const Context& ctx);
  Result<std::vector<Widget>> GetUserWidgets(const Context& ctx, std::string_view user_id);
  // The size of that list as stored now, before it is read.
  Result<ListSize> SizeOfUserWidgets(const Context& ctx, std::string_view user_id);
  Error UpdateWidgetsFromPresets(const Context& ctx, std::string_view user_id);

 private:
  Error CheckOwner(const Context& ctx, std::string_view id, std::string_view user_id, bool update);
  std::shared_ptr<PostgresRepository> repo_;
};

}  // namespace zc::data::backend::widget
