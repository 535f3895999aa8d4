/*
 * Exercises an LDAP source through its derived names, its administrator password, its stored
 * synchronisation schedule and the cron jobs built from it, then the normalisation of
 * distinguished names into comparison keys. The password exists as plain text and as encrypted hex
 * text, and the encrypt and decrypt methods carry it from one field to the other. The schedule
 * likewise exists as an object and as a JSON database record, with separate methods to read and to
 * write the record. Neither pair is kept in step by assignment alone, so the tests call the
 * converting method after changing a side.
 */
#include <gtest/gtest.h>

#include "cloud/model/ldap.h"
#include "cloud/model/ldap_dn.h"
#include "common/crypto/encryption.h"

namespace zc::model {
namespace {

// 32 hex digits make the 16 bytes of an AES-128 key.
const std::string kKey = "000102030405060708090a0b0c0d0e0f";

TEST(LdapSource, URLsAndNames) {
  LdapSource s;
  s.ID = 7;
  s.SourceName = "Corp";
  s.LdapServerNetworkName = "dc1";
  s.Port = 389;
  // The scheme follows UseSSL and not the port, which is printed even when it is the usual one for
  // the scheme.
  EXPECT_EQ(s.GetURL(), "ldap://dc1:389");
  s.UseSSL = true;
  s.Port = 636;
  EXPECT_EQ(s.GetURL(), "ldaps://dc1:636");
  EXPECT_EQ(s.GetSourceUserGroupName(), "LDAP - Corp");
  // The source id in the prefix keeps equally named groups of two sources apart. LdapGroup builds
  // the same text from SourceId, and the two must agree for a group to be found by name.
  EXPECT_EQ(s.GetLdapGroupUserGroupName("Sales"), "LDAP.7 - Sales");
  LdapGroup g;
  g.SourceId = 7;
  g.Name = "Sales";
  EXPECT_EQ(g.GetUserGroupExpectedName(), "LDAP.7 - Sales");
}

TEST(LdapSource, AdminPasswordIsEncryptedAndNeverWritten) {
  LdapSource s;
  EXPECT_EQ(s.EncryptAdminPass(kKey).Message(), "admin password is not valid");
  s.AdminPass = "keep";
  // With nothing encrypted to read, the call fails before touching AdminPass. A failure on
  // malformed hex text, tested further down, leaves AdminPass empty instead.
  EXPECT_EQ(s.DecryptAdminPass(kKey).Message(), "admin pass encrypted is invalid");
  EXPECT_EQ(s.AdminPass, "keep");
  EXPECT_EQ(DecryptAdminPass(nullptr, kKey).Message(), "ldap source is nil");

  s.AdminPass = "s3cret";
  ASSERT_FALSE(s.EncryptAdminPass(kKey));
  ASSERT_TRUE(s.AdminPassEncrypted);
  // Decrypting the stored text, instead of comparing it with a fixed one, keeps the test
  // independent of the exact ciphertext.
  EXPECT_EQ(*encryption::AESCFBDecryptHexTextWithHexKey(kKey, *s.AdminPassEncrypted), "s3cret");
  EXPECT_TRUE(s.EncryptAdminPass("zz"));

  const std::string json = zc::json::Marshal(s);
  // Three searches are needed: for the plain value, for the key name, and for the ciphertext,
  // which must not leave through JSON either.
  EXPECT_EQ(json.find("s3cret"), std::string::npos);
  EXPECT_EQ(json.find("adminPass"), std::string::npos);
  EXPECT_EQ(json.find(*s.AdminPassEncrypted), std::string::npos);
  LdapSourceWithDeprecated old;
  old.AdminPassDeprecatedInDB = "plain-old";
  EXPECT_EQ(zc::json::Marshal(old).find("plain-old"), std::string::npos);

  // The password is still taken from API input.
  auto in = zc::json::Unmarshal<LdapSource>(R"({"adminName":"cn=admin","adminPass":"fromClient"})");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->AdminPass, "fromClient");

  LdapSource copy;
  // A source holding only the ciphertext recovers the password, so the key and this field are all
  // that decryption needs.
  copy.AdminPassEncrypted = s.AdminPassEncrypted;
  ASSERT_FALSE(copy.DecryptAdminPass(kKey));
  EXPECT_EQ(copy.AdminPass, "s3cret");
  copy.AdminPassEncrypted = "zz";
  auto err = copy.DecryptAdminPass(kKey);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("decrypting ldap admin password failed: ")) << err.Message();
  EXPECT_EQ(copy.AdminPass, "");
}

TEST(LdapSource, ScheduleRecordsAndCronJobs) {
  LdapSource s;
  s.ID = 4;
  EXPECT_EQ(s.GetNewLdapSourceSyncCronJob(), nullptr);

  s.SyncScheduleDbRecord = "not json";
  // An earlier schedule is put in place to show that a failed read does not replace it.
  s.SyncCronSchedule = std::make_shared<LdapSyncCronSchedule>();
  s.SyncCronSchedule->CronCodeRaw = "prev";
  auto err = s.ReadSyncCronScheduleFromDBRecord();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed unmarshal ldap sync schedule record: not json, with error: "));
  EXPECT_EQ(s.SyncCronSchedule->CronCodeRaw, "prev");

  s.SyncScheduleDbRecord =
      R"({"TimeZone":"Europe/Berlin","CronCodeRaw":"5 2 * * 0","CronJobId":"6f1c1f0e-1d2b-4c3a-9e8f-0a1b2c3d4e5f"})";
  ASSERT_FALSE(s.ReadSyncCronScheduleFromDBRecord());
  EXPECT_EQ(s.SyncCronSchedule->CronCodeRaw, "5 2 * * 0");
  // A record in the cron form is no error for the older reader: it returns success holding a null
  // pointer. Callers must therefore check the result first and the pointer second.
  auto old = s.GetOldSyncScheduleFromDBRecord();
  ASSERT_TRUE(old);
  EXPECT_EQ(*old, nullptr);

  // The existing job takes its ID from CronJobId in the schedule, while the new-job method
  // generates a fresh one at each call and otherwise needs the same schedule.
  auto existing = s.GetLdapSourceSyncCronJob();
  ASSERT_TRUE(existing);
  EXPECT_EQ(existing->ID, "6f1c1f0e-1d2b-4c3a-9e8f-0a1b2c3d4e5f");
  EXPECT_EQ(existing->Type, "sync_with_ldap_server");
  EXPECT_EQ(existing->Timezone, "Europe/Berlin");
  EXPECT_EQ(existing->Meta, R"({"SourceID":4})");
  auto n1 = s.GetNewLdapSourceSyncCronJob(), n2 = s.GetNewLdapSourceSyncCronJob();
  EXPECT_EQ(n1->ID.size(), 36u);
  // In the 36-character form, index 14 follows 8 digits, a dash, 4 digits and a dash, and holds
  // the UUID version, here 4 for random.
  EXPECT_EQ(n1->ID[14], '4');
  EXPECT_NE(n1->ID, n2->ID);

  // The record still carries the first CronJobId, so making new jobs did not alter the schedule.
  ASSERT_FALSE(s.UpdateScheduleDBRecord());
  EXPECT_EQ(*s.SyncScheduleDbRecord,
            R"({"TimeZone":"Europe/Berlin","CronCodeRaw":"5 2 * * 0","CronJobId":"6f1c1f0e-1d2b-4c3a-9e8f-0a1b2c3d4e5f"})");
  // Dropping the schedule clears the record on update, and reading an absent record succeeds with
  // no schedule.
  s.SyncCronSchedule.reset();
  ASSERT_FALSE(s.UpdateScheduleDBRecord());
  EXPECT_FALSE(s.SyncScheduleDbRecord);
  ASSERT_FALSE(s.ReadSyncCronScheduleFromDBRecord());
  EXPECT_FALSE(s.SyncCronSchedule);
}

TEST(LdapSource, OlderScheduleConvertsToCron) {
  LdapSource s;
  s.SyncScheduleDbRecord = R"({"TimeZone":"UTC","StartTime":{"Hours":8,"Minutes":30},"Repeat":{"Hours":4,"WeekDays":["Monday","Friday"]}})";
  auto old = s.GetOldSyncScheduleFromDBRecord();
  ASSERT_TRUE(old);
  ASSERT_TRUE(*old);
  auto cron = ConvertOldShedFormatToCronFormat(old->get());
  // The start at 8:30 with a repeat of 4 hours runs at 8:30, 12:30, 16:30 and 20:30; Monday and
  // Friday become 1 and 5.
  EXPECT_EQ(cron->CronCodeRaw, "30 8-23/4 * * 1,5");
  EXPECT_EQ(cron->TimeZone, "UTC");
  // The older form has no job id, so the nil UUID fills the field.
  EXPECT_EQ(cron->CronJobId, "00000000-0000-0000-0000-000000000000");

  struct Case {
    const char* json;
    const char* cron;
  };
  // Without repeat hours the hour is a single number, and a missing day list or a missing Repeat
  // gives a star for the days.
  for (auto c : {Case{R"({"StartTime":{"Hours":2,"Minutes":5},"Repeat":{}})", "5 2 * * *"},
                 Case{R"({"StartTime":{"Hours":2,"Minutes":5},"Repeat":{"WeekDays":["Sunday"]}})", "5 2 * * 0"},
                 Case{R"({"StartTime":{"Hours":2,"Minutes":5},"Repeat":{"WeekDays":["Someday"]}})", "5 2 * * 0"},
                 Case{R"({"StartTime":{"Hours":2,"Minutes":5},"Repeat":{"WeekDays":[]}})", "5 2 * * "},
                 Case{R"({"StartTime":{"Hours":2,"Minutes":5}})", "5 2 * * *"}}) {
    auto sched = zc::json::Unmarshal<LdapSyncSchedule>(c.json);
    ASSERT_TRUE(sched) << c.json;
    EXPECT_EQ(ConvertOldShedFormatToCronFormat(&*sched)->CronCodeRaw, c.cron) << c.json;
  }
  EXPECT_EQ(ConvertOldShedFormatToCronFormat(nullptr), nullptr);

  s.SyncScheduleDbRecord = "[1";
  auto bad = s.GetOldSyncScheduleFromDBRecord();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("failed unmarshal ldap sync schedule record to old formate: [1, with error: "));
}

TEST(LdapSyncInfo, DurationInWholeSeconds) {
  LdapSyncInfo i;
  EXPECT_FALSE(i.GetSyncProcessDurationSec());
  i.TimeStartedUTC = *zc::Time::ParseRFC3339("2024-01-01T00:00:00Z");
  i.TimeFinishedUTC = *zc::Time::ParseRFC3339("2024-01-01T00:00:01.9Z");
  // 1.9 seconds are truncated, not rounded.
  EXPECT_EQ(i.GetSyncProcessDurationSec(), 1);
  i.TimeFinishedUTC.reset();
  // With a start but no finish the time runs on to the present, so the result is far above 60.
  EXPECT_GT(*i.GetSyncProcessDurationSec(), 60);
}

// One entry written in the ways directories and their administrators write it gives one key; other
// entries, and values that differ where the directory does not fold them, give others.
TEST(LdapDN, OneEntryInEveryWritingGivesOneKey) {
  const std::string ann = "cn=ann,ou=people,dc=example,dc=org";
  // Pairs an input with its canonical text, or with no value when the input is no DN. Attribute
  // aliases and numeric OIDs become short names, and the parts of a multi-valued RDN are sorted,
  // so uid+cn becomes cn+uid. Letter case is folded for cn but kept for employeeNumber and for the
  // unknown x-Custom. A # value needs an even count of hex digits: #41 passes and #4 does not. The
  // last row passes its length 6, because the NUL would otherwise end the literal early.
  struct Row {
    std::string dn;
    std::optional<std::string> want;
  } rows[] = {
      {"cn=ann,ou=people,dc=example,dc=org", ann},
      {"CN=Ann,OU=People,DC=example,DC=org", ann},
      {"cn = Ann , ou=People,  dc=Example ,dc=ORG", ann},
      {"commonName=Ann,organizationalUnitName=People,domainComponent=example,DC=org", ann},
      {"2.5.4.3=Ann,2.5.4.11=people,0.9.2342.19200300.100.1.25=example,dc=org", ann},
      {"cn=ann;ou=people;dc=example;dc=org", ann},
      {"cn=\\41nn,ou=people,dc=example,dc=org", ann},
      {"cn=Ann  Lee,dc=org", "cn=ann lee,dc=org"},
      {"uid=Ann+cn=Ann Lee,dc=org", "cn=ann lee+uid=ann,dc=org"},
      {"cn=Ann Lee+uid=ANN,dc=org", "cn=ann lee+uid=ann,dc=org"},
      {"cn=Lee\\, Ann,dc=org", "cn=lee\\, ann,dc=org"},
      {"cn=Lee\\2c Ann,dc=org", "cn=lee\\, ann,dc=org"},
      {"cn=\\#1\\ ,dc=org", "cn=\\#1,dc=org"},
      {"employeeNumber=AB12,dc=org", "employeenumber=AB12,dc=org"},
      {"x-Custom=Mixed Case,dc=org", "x-custom=Mixed Case,dc=org"},
      {"cn=#414E4E,dc=org", "cn=#414e4e,dc=org"},
      {"cn=caf\xc3\xa9,dc=org", "cn=caf\xc3\xa9,dc=org"},
      {"cn=a\\00b,dc=org", "cn=a\\00b,dc=org"},
      {"", ""},
      {"   ", ""},
      {"cn=,dc=org", "cn=,dc=org"},
      // No DN.
      {"cn=ann,", std::nullopt},
      {",cn=ann", std::nullopt},
      {"cn", std::nullopt},
      {"=ann", std::nullopt},
      {"c n=ann", std::nullopt},
      {"cn=a\\", std::nullopt},
      {"cn=a\\4", std::nullopt},
      {"cn=a\\zz", std::nullopt},
      {"cn=\"quoted\"", std::nullopt},
      {"cn=#41", "cn=#41"},
      {"cn=#4", std::nullopt},
      {"1..2=x", std::nullopt},
      {"1.=x", std::nullopt},
      {std::string("cn=a\0b", 6), std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.dn);
    const auto got = NormalLdapDN(r.dn);
    EXPECT_EQ(got, r.want);
    // Stored keys can be normalised again without change, which requires that escapes such as the
    // one before a comma are written back.
    if (got) EXPECT_EQ(NormalLdapDN(*got), got) << "the canonical text is its own";
    // Text that cannot be parsed serves as its own key, unchanged.
    EXPECT_EQ(LdapDNKey(r.dn), got ? *got : r.dn);
  }
  // Values the directory tells apart stay apart.
  EXPECT_NE(LdapDNKey("cn=ann,dc=org"), LdapDNKey("cn=anne,dc=org"));
  EXPECT_NE(LdapDNKey("employeeNumber=ab,dc=org"), LdapDNKey("employeeNumber=AB,dc=org"));
  // A plus joins two attributes in one RDN, while a comma starts another level.
  EXPECT_NE(LdapDNKey("cn=ann,ou=people,dc=org"), LdapDNKey("cn=ann+ou=people,dc=org"));
  // The escaped comma belongs to the value, so this is one RDN fewer.
  EXPECT_NE(LdapDNKey("cn=a\\,b,dc=org"), LdapDNKey("cn=a,cn=b,dc=org"));
  // Text that is no DN matches only itself, never a DN's key.
  EXPECT_NE(LdapDNKey("cn=ann,"), LdapDNKey("cn=ann"));
}

}  // namespace
}  // namespace zc::model
