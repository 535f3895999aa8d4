/*
 * Adds, removes and lists user ids in a table that holds at most one row for each user, and offers
 * a lock that lasts until the transaction ends. Each method is a single statement run on the
 * caller's ctx, so the lock helps only where that ctx carries an open transaction.
 */
#include "cloud/store/postgres/user_announcements.h"

#include <string>

#include "cloud/store/postgres/shared_statements.h"

namespace zc::store {

namespace {

const pg::Statement kNoteUserCreateAnnouncement(
    "INSERT INTO user_create_announcement (user_id, create_time) VALUES ($1, now()) ON CONFLICT (user_id) DO NOTHING");
// An id without a row matches nothing, so dropping twice is harmless.
const pg::Statement kDropUserCreateAnnouncement("DELETE FROM user_create_announcement WHERE user_id = $1");
const pg::Statement kListUserCreateAnnouncements("SELECT user_id FROM user_create_announcement ORDER BY user_id");

}  // namespace

Error UserAnnouncementPQStore::NoteUserCreateAnnouncement(model::DBContext& ctx, int64_t userID) const {
  return exec(ctx, kNoteUserCreateAnnouncement, userID);
}

Error UserAnnouncementPQStore::DropUserCreateAnnouncement(model::DBContext& ctx, int64_t userID) const {
  return exec(ctx, kDropUserCreateAnnouncement, userID);
}

Result<std::vector<int64_t>> UserAnnouncementPQStore::ListUserCreateAnnouncements(model::DBContext& ctx) const {
  return selectAll<int64_t>(ctx, kListUserCreateAnnouncements);
}

Error UserAnnouncementPQStore::LockBuiltInAdmins(model::DBContext& ctx) const {
  return exec(ctx, sql::kAdvisoryXactLock, std::string("built_in_admins"));
}

}  // namespace zc::store
