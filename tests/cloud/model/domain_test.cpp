#include <gtest/gtest.h>

#include "cloud/errors/apperror.h"
#include "cloud/model/domain.h"

namespace zc::model {
namespace {

TEST(DomainRecord, JSONFormPinnedFieldByField) {
  Domain d;
  d.ID = 9;
  d.UserID = 4;
  d.Created = *zc::Time::ParseRFC3339("2024-03-05T07:08:09.000000001Z");
  d.Name = "Site <A>";
  d.Secret = {1, 2, 3};
  d.MmSize = 100;
  d.EmailLimitPerDay = 50;
  d.EventLimit = 10000;
  d.Type = "vms/on-site";
  d.PrivateKey = "-----BEGIN RSA PRIVATE KEY-----";
  d.PublicKey = "pub";
  d.ArchivePasswordEncrypted = "enc";
  d.Region = "eu";
  d.VMSVersion = "5.1";
  d.VmsUID = "uid-1";
  const std::string want =
      R"({"id":9,"userId":4,"createTime":"2024-03-05T07:08:09.000000001Z","name":"Site \u003cA\u003e",)"
      R"("description":null,"mmSize":100,"emailLimit":50,"eventLimit":10000,"backupsMaxCount":null,)"
      R"("type":"vms/on-site","vms_version":"5.1","clusterName":null,"vmsUID":"uid-1"})";
  EXPECT_EQ(zc::json::Marshal(d), want);
  auto back = zc::json::Unmarshal<Domain>(want);
  ASSERT_TRUE(back);
  EXPECT_EQ(zc::json::Marshal(*back), want);
  EXPECT_TRUE(back->Secret.empty());

  DomainNeedSecuritySync ev{d};
  EXPECT_EQ(zc::json::Marshal(ev), R"({"domain":)" + want + "}");
}

TEST(DomainRecord, TypeTestsAndRegion) {
  Domain d;
  struct Case {
    const char* type;
    bool managed, onSite, next, tunnel;
  };
  for (auto c : {Case{"vms/managed", true, false, true, false}, Case{"vms/on-site", false, true, true, false},
                 Case{"vms/on-site-managed", false, false, false, false},
                 Case{"device/tunnel", false, false, false, true}, Case{"VMS/MANAGED", false, false, false, false}}) {
    d.Type = c.type;
    EXPECT_EQ(d.IsTypeManaged(), c.managed) << c.type;
    EXPECT_EQ(d.IsTypeVMSOnSite(), c.onSite) << c.type;
    EXPECT_EQ(d.IsTypeNextDomain(), c.next) << c.type;
    EXPECT_EQ(d.IsTypeTunnelDevice(), c.tunnel) << c.type;
  }
  EXPECT_EQ(d.GetRegion(), "common");
  d.Region = "";
  EXPECT_EQ(d.GetRegion(), "common");
  d.Region = "eu";
  EXPECT_EQ(d.GetRegion(), "eu");
  EXPECT_TRUE(IsNil(nullptr));
  EXPECT_TRUE(ZRPDeviceType{1}.IsCamera());
  EXPECT_FALSE(ZRPDeviceType{0}.IsCamera());
}

TEST(DomainCreateParams, ValidateAndClean) {
  DefaultMMSize = 77;
  DefaultEmailLimit = 100;
  DefaultEventLimit = 10000;
  auto params = [](std::string name, std::string type) {
    DomainCreateParams p;
    p.DomainName = std::move(name);
    p.DomainType = std::move(type);
    p.NodeName = "  node  ";
    p.MMSize = -5;
    p.EmailLimit = 0;
    p.EventLimit = 7;
    return p;
  };
  auto blank = params("   ", "vms/on-site");
  auto v = zc::As<apperror::ValidationError>(blank.ValidateAndClean());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->App().Key, "error.domain.name.cant.be.blank");
  EXPECT_EQ(v->App().Desc, "");

  for (auto [name, ok] : {std::pair{std::string(100, 'a'), true}, std::pair{std::string(101, 'a'), false},
                          std::pair{[] { std::string s; for (int i = 0; i < 60; ++i) s += "ж"; return s; }(), false}}) {
    auto p = params(name, "vms/managed");
    auto err = p.ValidateAndClean();
    EXPECT_EQ(!err, ok) << name.size();
    if (err) {
      auto tooLong = zc::As<apperror::ValidationError>(err);
      ASSERT_TRUE(tooLong);
      EXPECT_EQ(tooLong->App().Key, "error.domain.name.too.long");
      EXPECT_EQ(tooLong->App().Desc, "domain name exceeds the maximum allowed length");
    }
  }

  auto refused = params(" x ", "vms/on-site-managed");
  auto err = refused.ValidateAndClean();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unknown domain type");
  EXPECT_FALSE(zc::As<apperror::ValidationError>(err));
  EXPECT_EQ(refused.DomainName, "x");
  EXPECT_EQ(refused.NodeName, "  node  ");
  EXPECT_EQ(refused.MMSize, -5);
  EXPECT_EQ(refused.CreatedAt, Time{});

  auto good = params(" Site ", "device/tunnel");
  ASSERT_FALSE(good.ValidateAndClean());
  EXPECT_EQ(good.DomainName, "Site");
  EXPECT_EQ(good.NodeName, "node");
  EXPECT_EQ(good.MMSize, 0);
  EXPECT_EQ(good.EmailLimit, 100);
  EXPECT_EQ(good.EventLimit, 7);
  EXPECT_NE(good.CreatedAt, Time{});
  auto zero = params("s", "vms/corvial");
  zero.MMSize = 0;
  ASSERT_FALSE(zero.ValidateAndClean());
  EXPECT_EQ(zero.MMSize, 77);
}

TEST(DomainCreateParams, NullableGettersAndKeys) {
  DomainCreateParams p;
  EXPECT_TRUE(p.GetRunProxy());
  p.RunProxy = std::make_shared<bool>(false);
  EXPECT_FALSE(p.GetRunProxy());
  EXPECT_FALSE(p.NullableDescription());
  p.Description = std::make_shared<std::string>("");
  EXPECT_EQ(p.NullableDescription(), "");
  EXPECT_FALSE(p.NullableRegion());
  p.Region = "eu";
  EXPECT_EQ(p.NullableRegion(), "eu");
  p.WithName("n").WithMMSize(3).WithSecret({9});
  EXPECT_EQ(p.DomainName, "n");
  EXPECT_EQ(p.MMSize, 3);
  ASSERT_FALSE(p.WithKeys());
  EXPECT_NE(p.PrivateKey.find("RSA PRIVATE KEY"), std::string::npos);
  EXPECT_NE(p.PublicKey.find("RSA PUBLIC KEY"), std::string::npos);
}

TEST(DomainRecords, SmallMethods) {
  DomainUpdateParams u;
  EXPECT_TRUE(u.IsEmpty());
  u.Region = "eu";
  EXPECT_TRUE(u.IsEmpty());
  u.Lat = std::make_shared<double>(1.5);
  EXPECT_FALSE(u.IsEmpty());

  DomainAddToken t;
  EXPECT_FALSE(t.IsForAddExistDomain());
  t.DomainID = 0;
  EXPECT_FALSE(t.IsForAddExistDomain());
  t.DomainID = 3;
  EXPECT_TRUE(t.IsForAddExistDomain());

  EXPECT_FALSE(IsExcludeZrpInfo(nullptr));
  ExcludeDomainInfoParams ex;
  ex.ZrpInfo = true;
  EXPECT_TRUE(IsExcludeZrpInfo(&ex));
  EXPECT_FALSE(IsExcludeManagedFields(&ex));

  AccessDomainIDsWithPerms perms;
  perms[2] = {"rename"};
  perms[5] = {};
  auto ids = perms.GetDomainIDs();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{2, 5}));
  EXPECT_EQ(perms.GetDomainPerm(2), (std::vector<std::string>{"rename"}));
  EXPECT_TRUE(perms.GetDomainPerm(9).empty());

  DomainPage page;
  page.Count = 1;
  page.Domains = {std::make_shared<DomainWithAdditionalData>()};
  page.Domains[0]->Domain.ID = 12;
  EXPECT_EQ(GetIDs(page), (std::vector<int64_t>{12}));

  DomainEvent e;
  e.Type = "Alert";
  EXPECT_FALSE(e.MustBeSentAsNotification());
  e.Type = "alert";
  EXPECT_TRUE(e.MustBeSentAsNotification());
  e.Type = "detector";
  e.DetectorEventType = "motion";
  EXPECT_EQ(e.GetEventType(), "motion");
  EXPECT_EQ(e.GetCameraID(), "");

  EXPECT_TRUE(zc::Is(ErrMonthlyQuotaExceeded(), ErrMonthlyQuotaExceeded()));
  EXPECT_FALSE(zc::Is(ErrMonthlyQuotaExceeded(), ErrDailyQuotaExceeded()));
  EXPECT_EQ(ErrFixedQuotaExceeded()->App().Key, "fixed quota exceeded");
}

}  // namespace
}  // namespace zc::model
