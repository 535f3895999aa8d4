// Blocked e-mail addresses and the locale of an address's user.
#include "media_fixture.h"

namespace zc::store::fixture {
namespace {

class BlockedEmailsTest : public MediaTest {};

TEST_F(BlockedEmailsTest, SavedAddressesAreListedAndMatchedExactly) {
  auto none = S().ListAllBlocked(Ctx());
  ASSERT_TRUE(none) << Msg(none.error());
  EXPECT_TRUE(none->empty());

  // PostgreSQL timestamps keep microseconds, so a time with six fractional digits can come back
  // equal; finer digits would be lost and break the comparison below.
  const model::Time t = *model::Time::ParseRFC3339("2026-02-03T04:05:06.123456Z");
  model::BlockedEmail b{.Email = "bounced@example.com", .TimeCreated = t, .Reason = R"({"event":"bounce"})"};
  // A returned error that tests true means failure. On success the save also writes the new row's
  // id into b, which the listing is compared with.
  ASSERT_FALSE(S().SaveBlocked(Ctx(), b));
  EXPECT_GT(b.ID, 0);

  auto all = S().ListAllBlocked(Ctx());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].ID, b.ID);
  EXPECT_EQ((*all)[0].Email, "bounced@example.com");
  EXPECT_EQ((*all)[0].TimeCreated, t);
  EXPECT_EQ((*all)[0].Reason, R"({"event":"bounce"})");

  struct Row {
    const char* address;
    bool blocked;
  } rows[] = {{"bounced@example.com", true}, {"Bounced@Example.com", false}, {"bounced@example", false}, {"", false}};
  // The match is letter for letter: a different case, a cut-off domain and an empty address each
  // give false, not an error.
  for (const auto& row : rows) {
    auto got = S().IsBlockedExists(Ctx(), row.address);
    ASSERT_TRUE(got) << Msg(got.error());
    EXPECT_EQ(*got, row.blocked) << row.address;
  }

  // The copy repeats a stored address. Checking the constraint name keeps a refusal for another
  // reason from passing.
  model::BlockedEmail again = b;
  auto err = S().SaveBlocked(Ctx(), again);
  ASSERT_TRUE(err);
  EXPECT_NE(Msg(err).find("blocked_email__email_UNIQUE"), std::string::npos) << Msg(err);
}

TEST_F(BlockedEmailsTest, LocaleOfALiveUserByAddressInAnyCase) {
  struct Row {
    const char* address;
    const char* locale;  // nullptr: not found
  } rows[] = {
      {"ann@example.com", "ru"}, {"ANN@EXAMPLE.COM", "ru"}, {"bob@example.com", "en"},
      {"gone@example.com", nullptr}, {"nobody@example.com", nullptr},
  };
  for (const auto& row : rows) {
    auto got = S().GetUserLocaleByEmail(Ctx(), row.address);
    if (row.locale == nullptr) {
      EXPECT_EQ(ErrOf(got), ErrEntryNotFound()) << row.address;
    } else {
      ASSERT_TRUE(got) << row.address << ": " << Msg(got.error());
      EXPECT_EQ(*got, row.locale) << row.address;
    }
  }
}

}  // namespace
}  // namespace zc::store::fixture
