// Users whose creation the analytics side has still to hear of (table user_create_announcement):
// noted in the transaction that creates the user, dropped once the queue server has taken the
// announcement, so that a process that ends in between leaves the note for its next start.
#pragma once

#include <cstdint>
#include <vector>

#include "cloud/store/postgres/store.h"

namespace zc::store {

class UserAnnouncementPQStore : public Store {
 public:
  explicit UserAnnouncementPQStore(const Store& s) : Store(s) {}

  // A second note of the same user changes nothing.
  Error NoteUserCreateAnnouncement(model::DBContext& ctx, int64_t userID) const;
  Error DropUserCreateAnnouncement(model::DBContext& ctx, int64_t userID) const;
  // The users noted, in the order of their ids.
  Result<std::vector<int64_t>> ListUserCreateAnnouncements(model::DBContext& ctx) const;
  // Until the transaction ends, the built-in administrators are made by this start alone.
  Error LockBuiltInAdmins(model::DBContext& ctx) const;
};

}  // namespace zc::store
