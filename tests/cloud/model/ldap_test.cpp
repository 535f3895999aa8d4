#include <gtest/gtest.h>

#include "cloud/model/ldap.h"
#include "common/crypto/encryption.h"

namespace zc::model {
namespace {

const std::string kKey = "000102030405060708090a0b0c0d0e0f";

TEST(LdapSource, URLsAndNames) {
  LdapSource s;
  s.ID = 7;
  s.SourceName = "Corp";
  s.LdapServerNetworkName = "dc1";
  s.Port = 389;
  EXPECT_EQ(s.GetURL(), "ldap://dc1:389");
  s.UseSSL = true;
  s.Port = 636;
  EXPECT_EQ(s.GetURL(), "ldaps://dc1:636");
  EXPECT_EQ(s.GetSourceUserGroupName(), "LDAP - Corp");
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
  EXPECT_EQ(s.DecryptAdminPass(kKey).Message(), "admin pass encrypted is invalid");
  EXPECT_EQ(s.AdminPass, "keep");
  EXPECT_EQ(DecryptAdminPass(nullptr, kKey).Message(), "ldap source is nil");

  s.AdminPass = "s3cret";
  ASSERT_FALSE(s.EncryptAdminPass(kKey));
  ASSERT_TRUE(s.AdminPassEncrypted);
  EXPECT_EQ(*encryption::AESCFBDecryptHexTextWithHexKey(kKey, *s.AdminPassEncrypted), "s3cret");
  EXPECT_TRUE(s.EncryptAdminPass("zz"));

  const std::string json = zc::json::Marshal(s);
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
  auto old = s.GetOldSyncScheduleFromDBRecord();
  ASSERT_TRUE(old);
  EXPECT_EQ(*old, nullptr);

  auto existing = s.GetLdapSourceSyncCronJob();
  ASSERT_TRUE(existing);
  EXPECT_EQ(existing->ID, "6f1c1f0e-1d2b-4c3a-9e8f-0a1b2c3d4e5f");
  EXPECT_EQ(existing->Type, "sync_with_ldap_server");
  EXPECT_EQ(existing->Timezone, "Europe/Berlin");
  EXPECT_EQ(existing->Meta, R"({"SourceID":4})");
  auto n1 = s.GetNewLdapSourceSyncCronJob(), n2 = s.GetNewLdapSourceSyncCronJob();
  EXPECT_EQ(n1->ID.size(), 36u);
  EXPECT_EQ(n1->ID[14], '4');
  EXPECT_NE(n1->ID, n2->ID);

  ASSERT_FALSE(s.UpdateScheduleDBRecord());
  EXPECT_EQ(*s.SyncScheduleDbRecord,
            R"({"TimeZone":"Europe/Berlin","CronCodeRaw":"5 2 * * 0","CronJobId":"6f1c1f0e-1d2b-4c3a-9e8f-0a1b2c3d4e5f"})");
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
  EXPECT_EQ(cron->CronCodeRaw, "30 8-23/4 * * 1,5");
  EXPECT_EQ(cron->TimeZone, "UTC");
  EXPECT_EQ(cron->CronJobId, "00000000-0000-0000-0000-000000000000");

  struct Case {
    const char* json;
    const char* cron;
  };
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
  EXPECT_EQ(i.GetSyncProcessDurationSec(), 1);
  i.TimeFinishedUTC.reset();
  EXPECT_GT(*i.GetSyncProcessDurationSec(), 60);
}

}  // namespace
}  // namespace zc::model
