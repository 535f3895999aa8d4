// The request validator of API version 3: rule meanings and the exact English messages.
#include "cloud/util/validator/validator.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

namespace {

// Held inside Signup to show that a nested record is checked by its own Rules. The optional around
// Phones keeps an absent list distinct from a given empty one.
struct Owner {
  std::string Email;
  std::optional<std::vector<std::string>> Phones;
};

// Each member exercises a different kind of rule: presence, format, number range, list size with
// item checks, a nested record, and a rule that has no English message.
struct Signup {
  std::string Name;
  std::string Email;
  int64_t Age = 0;
  std::vector<std::string> Tags;
  std::optional<Owner> Owner_;
  std::string Zone;
};

}  // namespace

// The validator finds a record's rules through this specialization. It can't be declared inside
// the unnamed namespace, which is therefore closed before it and reopened after, and it must come
// before the first Struct call that needs it.
template <>
struct zc::validator::Rules<Owner> {
  using T = Owner;
  static constexpr std::string_view name = "Owner";
  // Messages use the quoted names, not the member names. Rules run from left to right and a field
  // reports its first failure, so an empty address is "required" and not also a malformed email.
  // What follows dive applies to each item, which is then named by its index, as in phones[1].
  static constexpr auto fields = zc::Fields(zc::validator::Field("email", &T::Email, "required,email"),
                                                 zc::validator::Field("phones", &T::Phones, "omitempty,dive,e164"));
};

template <>
struct zc::validator::Rules<Signup> {
  using T = Signup;
  // Appears only in raw messages, as the first part of the key 'Signup.zone'.
  static constexpr std::string_view name = "Signup";
  // Rules before dive judge the list and those after it the items: for tags, max=2 counts entries
  // while min=2 counts the characters of each. With omitempty a zero age is skipped, so gte=18
  // isn't applied to an age that was never set.
  static constexpr auto fields = zc::Fields(zc::validator::Field("name", &T::Name, "required"),
                                                 zc::validator::Field("email", &T::Email, "email"),
                                                 zc::validator::Field("age", &T::Age, "omitempty,gte=18,lte=1000"),
                                                 zc::validator::Field("tags", &T::Tags, "max=2,dive,min=2"),
                                                 zc::validator::Field("owner", &T::Owner_, ""),
                                                 zc::validator::Field("zone", &T::Zone, "omitempty,timezone"));
};

namespace {

const zc::util::validator::Validation& V() {
  // Built once, on first use, and shared by all tests, including the concurrent one. The first
  // dereference below opens the result, the second the pointer it holds.
  static auto v = zc::util::validator::NewV3();
  return **v;
}

// Turns "no error" into an empty string, so comparing with "" means that the record passed.
std::string Check(const Signup& s) {
  auto err = V().Struct(s);
  return err ? err.Message() : "";
}

TEST(Validator, RecordsAreDescribedFieldByFieldInOrder) {
  // Name is empty and Age stays 0. The missing name is reported, but the age isn't, because
  // omitempty skips it.
  Signup s{.Email = "not an address"};
  EXPECT_EQ(Check(s), "validation error: name is a required field; email must be a valid email address");
  auto err = V().Struct(s);
  // The joined error can still be recognised by kind, so callers needn't compare texts.
  EXPECT_TRUE(zc::Is(err, zc::validator::ErrValidation()));

  // Three tags already fail max=2, so dive is never reached and the one-letter tags add no
  // messages of their own.
  s = {.Name = "n", .Email = "a@b.co", .Age = 17, .Tags = {"a", "b", "c"}};
  EXPECT_EQ(Check(s), "validation error: age must be 18 or greater; tags must contain at maximum 2 items");
  // Limits are printed with a thousands separator, and items count from zero: "c" is tags[1].
  s = {.Name = "n", .Email = "a@b.co", .Age = 1001, .Tags = {"ab", "c"}};
  EXPECT_EQ(Check(s), "validation error: age must be 1,000 or less; tags[1] must be at least 2 characters in length");

  // A held record is checked by its own rules; an absent one is not.
  s = {.Name = "n", .Email = "a@b.co", .Owner_ = Owner{.Email = "", .Phones = std::vector<std::string>{"+12345678", "x"}}};
  // The nested fields appear under their own names, without "owner" in front.
  EXPECT_EQ(Check(s), "validation error: email is a required field; phones[1] must be a valid E.164 formatted phone number");
  // Clears the optional, so Owner's required email is no longer asked for.
  s.Owner_.reset();
  EXPECT_EQ(Check(s), "");

  // A rule without an English message gives the raw text, with the field's path.
  s = {.Name = "n", .Email = "a@b.co", .Zone = "Mars/Olympus"};
  EXPECT_EQ(Check(s), "validation error: Key: 'Signup.zone' Error:Field validation for 'zone' failed on the 'timezone' tag");
  s.Zone = "Europe/Amsterdam";
  EXPECT_EQ(Check(s), "");
}

TEST(Validator, RulesAndTheirMessages) {
  // One value, one rule text and the expected message. The check is stored as a function because
  // the values differ in type and Var must see the real one.
  struct Case {
    const char* name;
    std::function<zc::Error()> check;
    const char* message;  // "" when the value holds
  };
  // The value is copied into the closure and checked only when the loop below calls it, so a
  // failure is reported under its case's name.
  auto var = [](auto value, const char* rules) { return [value, rules] { return V().Var(value, rules); }; };
  // Var has no field name, so most messages begin with the space that would follow it. In floating
  // point 0.3 / 0.1 comes out just under 3, so step has to allow for rounding, yet 0.35, at 3.5
  // steps, still fails. Lengths count characters: "äöü" is six bytes in UTF-8 but satisfies min=3.
  // For an optional, required asks only for presence: a given 0 or empty list passes where the
  // plain value fails, and later rules still apply to it. A failed alternative is reported with
  // the whole "number|email" text.
  const Case cases[] = {
      {"step holds in increments", var(0.3, "step=0.1"), ""},
      {"step holds for large multiples", var(int64_t{1000}, "step=0.1"), ""},
      {"step fails between", var(0.35, "step=0.1"), " must be in increments of 0.1"},
      {"step 0 fails every value", var(int64_t{0}, "step=0"), " must be in increments of 0"},
      {"step on text fails", var(std::string("1"), "step=1"), " must be in increments of 1"},
      {"empty_or_e164 empty", var(std::string(""), "empty_or_e164"), ""},
      {"empty_or_e164 number", var(std::string("+12345678901"), "empty_or_e164"), ""},
      {"empty_or_e164 without plus", var(std::string("12345678901"), "empty_or_e164"),
       " must be empty or valid E.164 phone number"},
      {"empty_or_e164 leading zero", var(std::string("+02345678901"), "empty_or_e164"),
       " must be empty or valid E.164 phone number"},
      {"not_blank of blanks", var(std::string("   "), "not_blank"), " must not be blank"},
      {"not_blank of a letter", var(std::string(" a "), "not_blank"), ""},
      {"camera access point", var(std::string("hosts/SRV/DeviceDravo.3/SourceEndpoint.video:3:0"), "camera_access_point"), ""},
      {"camera access point of another stream", var(std::string("hosts/SRV/DeviceDravo.3/SourceEndpoint.video:3:1"), "camera_access_point"),
       " must be camera access point like \"hosts/SERVER/DeviceDravo.3/SourceEndpoint.video:3:0\""},
      {"rfc3339 or empty: empty", var(std::string(""), "rfc3339_or_empty_string"), ""},
      {"rfc3339 or empty: full time", var(std::string("2024-02-29T23:59:59.5+03:00"), "rfc3339_or_empty_string"), ""},
      {"rfc3339 or empty: date alone", var(std::string("2024-02-29"), "rfc3339_or_empty_string"),
       " does not match the rfc3339 datetime format"},
      {"rfc3339 refuses empty", var(std::string(""), "rfc3339"), " does not match the rfc3339 datetime format"},
      {"example alias number", var(std::string("123"), "example_alias"), ""},
      {"example alias word", var(std::string("example"), "example_alias"), ""},
      {"example alias other", var(std::string("x1"), "example_alias"),
       " must be a string with number or the string \"example\""},
      {"example overridden", var(std::string("x"), "example"), "custom translation:  must be the string \"example\""},
      {"startsnotwith overridden", var(std::string(" x"), "startsnotwith= "), " must not start with a space"},
      {"endsnotwith overridden", var(std::string("x "), "endsnotwith= "), " must not end with a space"},
      {"min text", var(std::string("ab"), "min=3"), " must be at least 3 characters in length"},
      {"min text of one", var(std::string(""), "min=1"), " must be at least 1 character in length"},
      {"min counts letters not bytes", var(std::string("äöü"), "min=3"), ""},
      {"max text", var(std::string("abcd"), "max=3"), " must be a maximum of 3 characters in length"},
      {"gt number", var(int64_t{5}, "gt=5"), " must be greater than 5"},
      {"lte decimals", var(2.5, "lte=2.25"), " must be 2.25 or less"},
      {"oneof text", var(std::string("c"), "oneof=a b"), " must be one of [a b]"},
      {"oneof number", var(int64_t{2}, "oneof=1 2"), ""},
      {"number", var(std::string("12a"), "number"), " must be a valid number"},
      {"email", var(std::string("a@b"), "required,email"), ""},
      {"cron", var(std::string("not cron"), "cron"), " must be a valid cron expression"},
      {"cron five fields", var(std::string("*/5 * * * *"), "cron"), ""},
      {"cron names and lists", var(std::string("0 3 1,15 jan-jun MON-FRI"), "cron"), ""},
      {"cron descriptor", var(std::string("@daily"), "cron"), ""},
      {"cron every", var(std::string("@every 1h30m"), "cron"), ""},
      // What the cron manager cannot schedule: every start would fail on it once stored.
      {"cron six fields", var(std::string("0 0 3 * * *"), "cron"), " must be a valid cron expression"},
      {"cron minute out of range", var(std::string("61 * * * *"), "cron"), " must be a valid cron expression"},
      {"cron words around a number", var(std::string("at 3 every day"), "cron"), " must be a valid cron expression"},
      {"cron unknown descriptor", var(std::string("@reboot"), "cron"), " must be a valid cron expression"},
      {"cron with a zone of its own", var(std::string("CRON_TZ=UTC 0 3 * * *"), "cron"), " must be a valid cron expression"},
      {"e164", var(std::string("+1"), "e164"), " must be a valid E.164 formatted phone number"},
      {"excludesall", var(std::string("a;b"), "excludesall=;<"), " cannot contain any of the following characters ';<'"},
      {"required number", var(int64_t{0}, "required"), " is a required field"},
      {"required empty list", var(std::vector<int64_t>{}, "required"), " is a required field"},
      {"required holds for a given empty list", var(std::optional<std::vector<int64_t>>(std::vector<int64_t>{}), "required"), ""},
      {"required holds for a given zero", var(std::optional<int64_t>(0), "required"), ""},
      {"required of an absent value", var(std::optional<std::vector<int64_t>>(), "required"), " is a required field"},
      {"a given empty list still meets its other rules", var(std::optional<std::vector<int64_t>>(std::vector<int64_t>{}), "required,gt=0"),
       " must contain more than 0 items"},
      {"omitnil skips an absent value", var(std::optional<std::string>(), "omitnil,max=3"), ""},
      {"omitnil checks a present one", var(std::optional<std::string>("abcd"), "omitnil,max=3"),
       " must be a maximum of 3 characters in length"},
      {"omitnil keeps an empty one", var(std::optional<std::string>(""), "omitnil,min=1"),
       " must be at least 1 character in length"},
      {"an absent value fails its first rule", var(std::optional<std::string>(), "max=3"),
       " must be 3 or less"},
      {"alternatives reported whole", var(std::string("x"), "number|email"),
       "Key: '' Error:Field validation for '' failed on the 'number|email' tag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = c.check();
    // An empty expected message marks a value that must pass.
    if (*c.message == '\0') {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      // The prefix ends in a space and most messages start with one, so the full text has two
      // spaces where the field name is missing.
      EXPECT_EQ(err.Message(), std::string("validation error: ") + c.message);
    }
  }
}

TEST(Validator, UnknownRulesAreReportedNotIgnored) {
  // The value meets required, so only the unknown rule name can cause the error.
  auto err = V().Var(std::string("x"), "required,nosuchrule");
  ASSERT_TRUE(err);
  // A mistake in the rule text is a different kind of error from a bad value, so callers can tell
  // a programming error from wrong input.
  EXPECT_FALSE(zc::Is(err, zc::validator::ErrValidation()));
  EXPECT_NE(err.Message().find("nosuchrule"), std::string::npos);
}

TEST(Validator, SharedByConcurrentChecks) {
  std::vector<std::thread> threads;
  // Threads only count mismatches; the total is checked once, after they have all finished.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop goes on changing it while the thread runs. The counter is
    // shared by reference and outlives the threads, since they are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        std::string rules = "min=" + std::to_string(i % 7);  // new rule texts compiled while others check
        // The text has t % 5 letters, so its length runs from 0 to 4 against minimums from 0 to 6.
        auto err = V().Var(std::string(static_cast<size_t>(t % 5), 'x'), rules);
        // For t = 7 and i = 10 the text has 2 letters and the rule is min=3, so an error is due.
        // With min=0 even the empty text passes.
        bool want_fail = (t % 5) < (i % 7);
        if (static_cast<bool>(err) != want_fail) ++wrong;
        // The number is no camera access point but is valid E.164, so the second alternative holds
        // and an error here counts as wrong.
        if (V().Var(std::string("+12345678901"), "camera_access_point|empty_or_e164")) ++wrong;
      }
    });
  }
  // Joining first makes the count final before it is read.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
