// Domains, tunnel connection keys, add tokens, custom fields and subscriptions against the
// fixture world.
#include <barrier>
#include <fmt/format.h>
#include <thread>

#include "common/pg/errors.h"
#include "tenancy_fixture.h"

namespace zc::store::tenancy {
namespace {

using namespace std::chrono_literals;

class DomainsTest : public TenancyTest {
 protected:
  model::Domain NewDomain(std::string name) const {
    model::Domain d;
    d.UserID = kOlga;
    d.Created = Now() - 1h;
    d.Name = std::move(name);
    d.MmSize = 1;
    d.Type = "vms/on-site";
    d.VMSVersion = R"({"version":"ignored"})";
    d.Coordinates = std::make_shared<model::Point>(model::Point{1, 2});
    return d;
  }
};

// ---- reads -------------------------------------------------------------------------------------

TEST_F(DomainsTest, SingleReads) {
  Sql("UPDATE domain SET vms_uid = 'uid-201', backups_max_count = 5 WHERE id = 201");
  struct Row {
    std::string name;
    std::function<Result<model::Domain>()> read;
    int64_t want;  // 0: not found
  } rows[] = {
      {"live", [&] { return S().GetActiveByID(Ctx(), kNorth); }, kNorth},
      {"live, deleted", [&] { return S().GetActiveByID(Ctx(), kEast); }, 0},
      {"any, deleted", [&] { return S().GetAnyByID(Ctx(), kEast); }, kEast},
      {"any, missing", [&] { return S().GetAnyByID(Ctx(), 9999); }, 0},
      {"chosen columns, deleted", [&] { return S().GetActiveByIDCustomResp(Ctx(), kEast, {.All = true}); }, 0},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto d = row.read();
    if (row.want == 0) {
      EXPECT_EQ(ErrOf(d), ErrEntryNotFound());
    } else {
      ASSERT_TRUE(d) << Msg(d.error());
      EXPECT_EQ(d->ID, row.want);
    }
  }

  struct Custom {
    model::GetDomainFields fields;
    std::string name;
    std::optional<std::string> uid;
    std::optional<int64_t> backups;
  } custom[] = {
      {{.All = true}, "North", "uid-201", 5},
      {{.VMSUID = true}, "", "uid-201", std::nullopt},
      {{.BackupDepth = true}, "", std::nullopt, 5},
      {{.BackupDepth = true, .VMSUID = true}, "", std::nullopt, 5},
      {{}, "", std::nullopt, std::nullopt},
  };
  for (const auto& c : custom) {
    auto d = S().GetActiveByIDCustomResp(Ctx(), kNorth, c.fields);
    ASSERT_TRUE(d) << Msg(d.error());
    EXPECT_EQ(d->ID, kNorth);
    EXPECT_EQ(d->Name, c.name);
    EXPECT_EQ(d->VmsUID, c.uid);
    EXPECT_EQ(d->BackupsMaxCount, c.backups);
  }

  auto basic = S().GetActiveBasicDataByID(Ctx(), kNorth);
  ASSERT_TRUE(basic) << Msg(basic.error());
  EXPECT_EQ(basic->Name, "North");
  EXPECT_EQ(basic->Type, "");
  EXPECT_EQ(ErrOf(S().GetActiveBasicDataByID(Ctx(), kService)), ErrEntryNotFound());

  EXPECT_EQ(*S().GetDomainDailyMmLimit(Ctx(), kSouth), 200);
  EXPECT_EQ(ErrOf(S().GetDomainDailyMmLimit(Ctx(), kEast)), ErrEntryNotFound());
  EXPECT_EQ(*S().GetActiveClusterNameByID(Ctx(), kNorth), "c1");
  EXPECT_EQ(*S().GetActiveClusterNameByID(Ctx(), kSouth), "");
  EXPECT_EQ(ErrOf(S().GetActiveClusterNameByID(Ctx(), kEast)), ErrEntryNotFound());
  EXPECT_EQ(*S().GetClusterNameByID(Ctx(), kEast), "");
}

TEST_F(DomainsTest, PrivateKeyIsKeptEncrypted) {
  Case("a domain without a key fails with the scan error, not as not found", [&] {
    auto key = S().GetDomainPrivateKey(Ctx(), kNorth);
    ASSERT_FALSE(key);
    EXPECT_NE(key.error(), ErrEntryNotFound());
    EXPECT_EQ(ErrOf(S().GetDomainPrivateKey(Ctx(), 9999)), ErrEntryNotFound());
  });
  Case("a readable key is refused; the encrypted one is kept and opens to the key", [&] {
    model::DomainUpdateParams plain;
    plain.Keys = std::make_shared<model::RSAKeys>(model::RSAKeys{"PUBLIC", "-----BEGIN PRIVATE KEY-----"});
    EXPECT_EQ(Msg(S().UpdateDomain(Ctx(), kEast, plain)), "pg: column \"private_key\" keeps secrets only in encrypted form");
    model::DomainUpdateParams sealed;
    sealed.Keys = std::make_shared<model::RSAKeys>(model::RSAKeys{"PUBLIC", Seal("-----BEGIN PRIVATE KEY-----")});
    ASSERT_FALSE(S().UpdateDomain(Ctx(), kEast, sealed));
    const std::string raw = Text("SELECT private_key FROM domain WHERE id = 203");
    EXPECT_NE(raw, "-----BEGIN PRIVATE KEY-----");
    auto key = S().GetDomainPrivateKey(Ctx(), kEast);  // deleted domains too
    ASSERT_TRUE(key) << Msg(key.error());
    EXPECT_EQ(*key, raw);
    EXPECT_EQ(*World::Get().base->Secrets().Open(*key), "-----BEGIN PRIVATE KEY-----");
  });
}

TEST_F(DomainsTest, DomainsOfFiles) {
  Sql(R"(INSERT INTO file_info (id, key, uploaded_size, domain_id, create_time, history_time, ready) VALUES
           (5001, 'a', 1, 201, now(), NULL, true), (5002, 'b', 1, 201, now(), NULL, false),
           (5003, 'c', 1, 201, now(), now(), true), (5004, 'd', 1, 203, now(), NULL, true);
         INSERT INTO mm_export_file (id, reason, file_info_id) VALUES
           (6001, 'r', 5001), (6002, 'r', 5002), (6003, 'r', 5003), (6004, 'r', 5004);)");
  struct Row {
    int64_t file, exported;
    bool found;
  } rows[] = {{5001, 6001, true}, {5002, 6002, false}, {5003, 6003, false}, {5004, 6004, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    auto byFile = S().FindDomainByFileInfoID(Ctx(), row.file);
    auto byExport = S().FindDomainByUploadedFileID(Ctx(), row.exported);
    if (row.found) {
      EXPECT_EQ(byFile->ID, kNorth);
      EXPECT_EQ(byExport->ID, kNorth);
    } else {
      EXPECT_EQ(ErrOf(byFile), ErrEntryNotFound());
      EXPECT_EQ(ErrOf(byExport), ErrEntryNotFound());
    }
  }
  EXPECT_EQ(ErrOf(S().FindDomainByUploadedFileID(Ctx(), 5001)), ErrEntryNotFound());  // a file id is no export id
}

TEST_F(DomainsTest, ListsAndCounters) {
  EXPECT_EQ(Sorted(IDs(*S().GetDomainsByIDs(Ctx(), {kSouth, kEast, kNorth}))), (std::vector<int64_t>{kNorth, kSouth}));
  EXPECT_TRUE(S().GetDomainsByIDs(Ctx(), {})->empty());
  EXPECT_EQ(Sorted(IDs(*S().GetActiveDomainsByCreateUserIDs(Ctx(), {kVik}))), std::vector<int64_t>{kWest});
  EXPECT_EQ(Sorted(IDs(*S().GetActiveDomainsByCreateUserIDs(Ctx(), {kOlga}))),
            (std::vector<int64_t>{kNorth, kSouth, kCamDomain, kWaitingDomain, kLapsedDomain}));
  EXPECT_TRUE(S().GetActiveDomainsByCreateUserIDs(Ctx(), {})->empty());
  EXPECT_EQ(*S().GetDomainsTypesByIDs(Ctx(), {kNorth, kSouth, kEast}),
            (std::map<int64_t, std::string>{{kNorth, "vms/on-site"}, {kSouth, "vms/managed"}}));
  EXPECT_TRUE(S().GetDomainsTypesByIDs(Ctx(), {})->empty());
  EXPECT_EQ(IDs(*S().GetByName(Ctx(), "North")), std::vector<int64_t>{kNorth});
  EXPECT_TRUE(S().GetByName(Ctx(), "north")->empty());
  EXPECT_TRUE(S().GetByName(Ctx(), "East")->empty());
  EXPECT_EQ(IDs(*S().FindServiceDomains(Ctx())), std::vector<int64_t>{kService});
  EXPECT_EQ(*S().CountDomains(Ctx()), (std::pair<int64_t, int64_t>{7, 1}));

  struct Exists {
    std::string name;
    int64_t user;
    bool want;
  } exists[] = {{"North", kOlga, true}, {"South", kOlga, false}, {"South", kVik, true}, {"East", kVik, false}};
  for (const auto& e : exists) {
    EXPECT_EQ(*S().IsDomainExistsByName(Ctx(), e.name, e.user), e.want) << e.name << " " << e.user;
  }
}

TEST_F(DomainsTest, SimilarNames) {
  // Domains with nodes; Olga's own node holds a policy on those with a grant.
  int64_t next = 1001;
  auto add = [&](const std::string& name, bool granted, std::string_view to = "NULL") {
    const int64_t id = next++;
    Sql(fmt::format("INSERT INTO domain (id, create_time, name, mm_size) VALUES ({0}, now(), '{1}', 0);"
                    "INSERT INTO domain_nodes (id, path, name, domain_id) VALUES ({0}, '1.d{0}', '{1}', {0});",
                    id, name));
    if (granted) {
      Sql(fmt::format("INSERT INTO policies (tree_users_id, tree_domains_id, tree_roles_id, user_node_path, "
                      "domain_node_path, from_time, to_time) VALUES (12, {0}, 1, '1.1.u101', '1.d{0}', "
                      "now() - interval '1 day', {1})",
                      id, to));
    }
  };
  auto olga = UserRec(kOlga);
  auto similar = [&](const std::string& name) { return S().GetSimilarNamesByUser(Ctx(), name, &olga); };

  Case("the exact name gives 0; none used gives none; no user runs nothing", [&] {
    EXPECT_EQ(*similar("North"), std::optional<int64_t>(0));
    EXPECT_EQ(*similar("Nowhere"), std::nullopt);
    EXPECT_EQ(*S().GetSimilarNamesByUser(Ctx(), "North", nullptr), std::nullopt);
  });
  Case("numbers after the name; other shapes are no candidates", [&] {
    for (auto name : {"cam", "cam_7", "cam_12", "cam_x", "camera", "my_cam2"}) add(name, true);
    add("cam_99", false);                                  // no policy of Olga
    add("cam_50", true, "now() - interval '1 hour'");      // the policy has ended
    EXPECT_EQ(*similar("cam"), std::optional<int64_t>(12));
  });
  Case("a candidate without a run counts for nothing; the first run is read", [&] {
    add("camcam", true);
    EXPECT_EQ(*similar("cam"), std::nullopt);
    add("cam_7_3", true);
    EXPECT_EQ(*similar("cam_7"), std::optional<int64_t>(7));
  });
  Case("a name with no room for its suffix counts the names cut to make that room", [&] {
    // 100 bytes: 96 ASCII ones, a letter of two bytes, two more.
    const std::string n96(96, 'n'), e = "\xc3\xa9";
    const std::string full = n96 + e + "xy";
    add(full, true);
    auto highest = [&] {
      auto got = similar(full);
      EXPECT_TRUE(got) << got.error().Message();
      return got ? *got : std::nullopt;
    };
    // One digit leaves room for 98 bytes, which end with the letter; two digits for 97, which
    // end before it.
    add(n96 + e + "_1", true);
    EXPECT_EQ(highest(), std::optional<int64_t>(1));
    add(n96 + e + "_9", true);
    add(n96 + "_10", true);
    EXPECT_EQ(highest(), std::optional<int64_t>(10));
    // A cut shorter than the room, or a name that only begins like the full one, is another name.
    add(std::string(95, 'n') + "_77", true);
    add(n96 + e + "y_8", true);
    EXPECT_EQ(highest(), std::optional<int64_t>(10));
  });
  Case("a run beyond 32 bits fails in the database", [&] {
    add("cam_99999999999", true);
    auto err = Attempt([&] { return ErrOf(similar("cam")); });
    EXPECT_TRUE(err);
    EXPECT_NE(err, ErrEntryNotFound());
  });
}

// ---- writes ------------------------------------------------------------------------------------

TEST_F(DomainsTest, Create) {
  Case("the listed columns; defaults for the version; no coordinates; the secret after", [&] {
    auto d = NewDomain("Fresh");
    d.Secret = {1, 2, 3};
    d.EventLimit = 0;
    ASSERT_FALSE(S().CreateDomain(Ctx(), d));
    ASSERT_GT(d.ID, 1000);
    auto back = S().GetActiveByID(Ctx(), d.ID);
    ASSERT_TRUE(back) << Msg(back.error());
    EXPECT_EQ(back->Secret, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(back->EventLimit, 0);
    EXPECT_EQ(back->Created, Now() - 1h);
    EXPECT_EQ(back->VMSVersion, R"({"product_name":"","version":"","revision":""})");
    EXPECT_EQ(back->Coordinates, nullptr);
    EXPECT_EQ(back->UserID, std::optional<int64_t>(kOlga));
  });
  Case("an empty secret stays NULL", [&] {
    auto d = NewDomain("No secret");
    ASSERT_FALSE(S().CreateDomain(Ctx(), d));
    EXPECT_EQ(Text("SELECT secret::text FROM domain WHERE id = " + std::to_string(d.ID)), "<null>");
  });
  Case("a readable private key is refused before anything is written", [&] {
    auto d = NewDomain("Plain key");
    d.PrivateKey = "-----BEGIN PRIVATE KEY-----";
    EXPECT_TRUE(S().CreateDomain(Ctx(), d));
    EXPECT_EQ(Int("SELECT count(*) FROM domain WHERE name = 'Plain key'"), 0);
  });
}

TEST_F(DomainsTest, ACreationThatFailsHalfWayLeavesNoRow) {
  // The secret of a deleted domain is still taken; without a transaction of the caller the insert
  // and the secret run in one of the store's own, so the row goes with the failed secret.
  ASSERT_FALSE(Pool().ExecScript("UPDATE domain SET secret = '\\x0a0b' WHERE id = 203"));
  auto ctx = PlainCtx();
  auto d = NewDomain("Half-way");
  d.Secret = {0x0a, 0x0b};
  auto err = S().CreateDomain(*ctx, d);
  EXPECT_TRUE(pg::IsUniqueViolation(err)) << Msg(err);
  auto rows = Pool().Get<int64_t>(pg::Statement::Dynamic("SELECT count(*) FROM domain WHERE name = 'Half-way'"));
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, 0);
}

TEST_F(DomainsTest, Update) {
  auto coords = [&] { return Text("SELECT coordinates::text FROM domain WHERE id = 201"); };
  auto params = [] { return model::DomainUpdateParams{}; };
  Case("an incomplete key pair fails before anything changes", [&] {
    auto p = params();
    p.NewName = "Renamed";
    p.Keys = std::make_shared<model::RSAKeys>(model::RSAKeys{"", Seal("private")});
    EXPECT_EQ(Msg(S().UpdateDomain(Ctx(), kNorth, p)), "for keys params must set public and private");
    EXPECT_EQ(Text("SELECT name FROM domain WHERE id = 201"), "North");
  });
  Case("coordinates need both values; x is the latitude", [&] {
    auto p = params();
    p.Lat = std::make_shared<double>(55.75);
    ASSERT_FALSE(S().UpdateDomain(Ctx(), kNorth, p));
    EXPECT_EQ(coords(), "<null>");
    p.Lng = std::make_shared<double>(37.5);
    ASSERT_FALSE(S().UpdateDomain(Ctx(), kNorth, p));
    EXPECT_EQ(coords(), "(55.75,37.5)");
    ASSERT_FALSE(S().RemoveDomainCoordinates(Ctx(), kNorth));
    EXPECT_EQ(coords(), "<null>");
  });
  Case("every kind of field, on a deleted domain too", [&] {
    auto p = params();
    p.NewName = "East 2";
    p.Region = "eu";
    p.VmsDomainUID = "uid";
    p.MmSize = 9;
    p.CreateUserID = kOlga;
    p.BackupsMaxCount = 3;
    p.DataLoaderState = std::make_shared<bool>(true);
    p.VmsVersion = std::make_shared<model::VMSVersionInfo>(model::VMSVersionInfo{"Z", "VMS", "5.1", "42"});
    ASSERT_FALSE(S().UpdateDomain(Ctx(), kEast, p));
    auto d = *S().GetAnyByID(Ctx(), kEast);
    EXPECT_EQ(d.Name, "East 2");
    EXPECT_EQ(d.Region, std::optional<std::string>("eu"));
    EXPECT_EQ(d.VmsUID, std::optional<std::string>("uid"));
    EXPECT_EQ(d.MmSize, 9);
    EXPECT_EQ(d.UserID, std::optional<int64_t>(kOlga));
    EXPECT_EQ(d.BackupsMaxCount, std::optional<int64_t>(3));
    EXPECT_TRUE(d.RunDataLoader);
    EXPECT_EQ(d.VMSVersion, R"({"company_name":"Z","product_name":"VMS","version":"5.1","revision_number":"42"})");
    EXPECT_TRUE(d.HistoryTime);
    auto off = params();
    off.DataLoaderState = std::make_shared<bool>(false);
    ASSERT_FALSE(S().UpdateDomain(Ctx(), kEast, off));
    EXPECT_FALSE(S().GetAnyByID(Ctx(), kEast)->RunDataLoader);
  });
  Case("empty values change nothing", [&] {
    ASSERT_FALSE(S().UpdateDomain(Ctx(), kNorth, params()));
    EXPECT_EQ(S().GetActiveByID(Ctx(), kNorth)->Name, "North");
  });
}

TEST_F(DomainsTest, DropAndRestore) {
  Case("without a user only the time is set; restoring keeps the user column", [&] {
    Sql("UPDATE domain SET history_user_id = 102 WHERE id = 201");
    ASSERT_FALSE(S().DropDomain(Ctx(), nullptr, DomainRec(kNorth)));
    auto d = *S().GetAnyByID(Ctx(), kNorth);
    EXPECT_EQ(d.HistoryTime, std::optional<model::Time>(Now()));
    EXPECT_EQ(d.HistoryUserID, std::optional<int64_t>(kVik));
    EXPECT_EQ(ErrOf(S().GetActiveByID(Ctx(), kNorth)), ErrEntryNotFound());
    ASSERT_FALSE(S().UnMarkDomainAsDeleted(Ctx(), kNorth));
    d = *S().GetActiveByID(Ctx(), kNorth);
    EXPECT_EQ(d.HistoryTime, std::nullopt);
    EXPECT_EQ(d.HistoryUserID, std::optional<int64_t>(kVik));
  });
  Case("with a user; dropping again moves the time on", [&] {
    auto olga = UserRec(kOlga);
    ASSERT_FALSE(S().DropDomain(Ctx(), &olga, DomainRec(kNorth)));
    Pin(Now() + 1h);
    ASSERT_FALSE(S().DropDomain(Ctx(), &olga, DomainRec(kNorth)));
    auto d = *S().GetAnyByID(Ctx(), kNorth);
    EXPECT_EQ(d.HistoryTime, std::optional<model::Time>(World::Get().now + 1h));
    EXPECT_EQ(d.HistoryUserID, std::optional<int64_t>(kOlga));
  });
  Case("single columns; the archive password of live domains only, set once", [&] {
    ASSERT_FALSE(S().UpdateDomainVmsUID(Ctx(), kEast, "uid-east"));
    EXPECT_EQ(S().GetAnyByID(Ctx(), kEast)->VmsUID, std::optional<std::string>("uid-east"));
    ASSERT_FALSE(S().SetDomainArchivePasswordEncrypted(Ctx(), kEast, "enc"));
    ASSERT_FALSE(S().SetDomainArchivePasswordEncrypted(Ctx(), kNorth, "enc"));
    EXPECT_EQ(S().GetAnyByID(Ctx(), kEast)->ArchivePasswordEncrypted, std::nullopt);
    EXPECT_EQ(S().GetAnyByID(Ctx(), kNorth)->ArchivePasswordEncrypted, std::optional<std::string>("enc"));
    // A password once stored is kept: a second one, made by a request that found none, is not.
    ASSERT_FALSE(S().SetDomainArchivePasswordEncrypted(Ctx(), kNorth, "other"));
    EXPECT_EQ(S().GetAnyByID(Ctx(), kNorth)->ArchivePasswordEncrypted, std::optional<std::string>("enc"));
  });
}

TEST_F(DomainsTest, DeviceBinds) {
  EXPECT_EQ(S().GetDeviceBindByContainerDeviceID(Ctx(), kCamera)->ID, kBindNorth);
  EXPECT_EQ(ErrOf(S().GetDeviceBindByContainerDeviceID(Ctx(), kNvr)), ErrEntryNotFound());
  auto byDevice = S().GetDeviceBindByDeviceID(Ctx(), kCam1);
  ASSERT_TRUE(byDevice);
  EXPECT_EQ(byDevice->DeviceTunnelsID, kCam1);
  EXPECT_EQ(ErrOf(S().GetDeviceBindByDeviceID(Ctx(), kCam2)), ErrEntryNotFound());
  ASSERT_FALSE(S().DeleteDomainAllDeviceBinds(Ctx(), kNorth));
  EXPECT_EQ(S().GetDeviceBindByDeviceID(Ctx(), kCam1)->ID, kBindSouth);
}

// ---- tunnel connection keys and nonces -----------------------------------------------------------

TEST_F(DomainsTest, ConnectionKeys) {
  EXPECT_EQ(*S().InsertNewZRPConnKey(Ctx(), kWest, "A"), "207_0");
  EXPECT_EQ(*S().InsertNewZRPConnKey(Ctx(), kWest, "B"), "207_1");
  // A node that has its key gets that key again.
  EXPECT_EQ(*S().InsertNewZRPConnKey(Ctx(), kWest, "A"), "207_0");
  EXPECT_EQ(*S().GetZRPConnKey(Ctx(), kWest, "B"), "207_1");
  EXPECT_EQ(ErrOf(S().GetZRPConnKey(Ctx(), kWest, "C")), ErrEntryNotFound());
  EXPECT_EQ(ErrOf(S().GetZRPConnKey(Ctx(), kNorth, "A")), ErrEntryNotFound());
  EXPECT_EQ(*S().InsertNewZRPConnKey(Ctx(), kNorth, "A"), "201_0");

  Sql("INSERT INTO zrp_nonce (domain_id, nonce) VALUES (207, 'n')");
  ASSERT_FALSE(S().RemoveZrpNonce(Ctx(), DomainRec(kWest)));
  ASSERT_FALSE(S().RemoveZrpNonce(Ctx(), DomainRec(kWest)));
  EXPECT_EQ(Int("SELECT count(*) FROM zrp_nonce"), 0);
}

TEST_F(DomainsTest, FirstConnectionsOfTwoNodesAtOnceBothGetTheirKey) {
  // Each node connects as the domain service does: read the key, and create it when there is
  // none, in one transaction. The first holds its new row uncommitted while the second counts the
  // same number, so the second's insert waits for it and then finds the number taken.
  auto cleanup = [&] {
    auto err = Pool().ExecScript("DELETE FROM zrp_domain_nodes WHERE domain_id = 205");
    ASSERT_FALSE(err) << Msg(err);
  };
  cleanup();
  std::barrier first_inserted(2);
  std::string keyA, keyB;
  Error errA, errB;
  auto connect = [&](const std::string& node, std::string& key, Error& out, bool first) {
    auto ctx = PlainCtx();
    out = S().DoInTx(*ctx, [&](model::DBContext& tx) -> Error {
      if (!first) first_inserted.arrive_and_wait();
      auto got = S().GetZRPConnKey(tx, kCamDomain, node);
      if (got) {
        key = *got;
        return {};
      }
      if (got.error() != ErrEntryNotFound()) return got.error();
      auto made = S().InsertNewZRPConnKey(tx, kCamDomain, node);
      if (!made) return made.error();
      key = *made;
      if (first) {
        first_inserted.arrive_and_wait();
        std::this_thread::sleep_for(300ms);  // the other insert is waiting on this row now
      }
      return {};
    });
  };
  std::thread a([&] { connect("A", keyA, errA, true); });
  std::thread b([&] { connect("B", keyB, errB, false); });
  a.join();
  b.join();
  EXPECT_FALSE(errA) << Msg(errA);
  EXPECT_FALSE(errB) << Msg(errB);
  EXPECT_EQ(keyA, "205_0");
  EXPECT_EQ(keyB, "205_1");
  cleanup();
}

// ---- add tokens --------------------------------------------------------------------------------

TEST_F(DomainsTest, AddTokens) {
  auto token = [&](int64_t user, std::string code, std::optional<int64_t> domain) {
    model::DomainAddToken t;
    t.UserID = user;
    t.Created = Now() - 2h;
    t.Token = std::move(code);
    t.DomainID = domain;
    return t;
  };
  Case("a user holds a token for a new domain and one to restore a domain at once", [&] {
    ASSERT_FALSE(S().InsertDomainAddToken(Ctx(), token(kOlga, "new-1", std::nullopt)));
    ASSERT_FALSE(S().InsertDomainAddToken(Ctx(), token(kOlga, "restore-1", kNorth)));
    ASSERT_FALSE(S().InsertDomainAddToken(Ctx(), token(kOlga, "restore-2", kSouth)));
    auto fresh = S().GetNewDomainAddToken(Ctx(), UserRec(kOlga));
    ASSERT_TRUE(fresh) << Msg(fresh.error());
    EXPECT_EQ(fresh->Token, "new-1");
    EXPECT_EQ(fresh->Created, Now() - 2h);
    EXPECT_EQ(fresh->DomainID, std::nullopt);
    EXPECT_EQ(S().GetExistDomainAddToken(Ctx(), UserRec(kOlga), kNorth)->Token, "restore-1");
    EXPECT_EQ(S().GetDomainAddTokenByToken(Ctx(), "restore-2")->DomainID, std::optional<int64_t>(kSouth));
    EXPECT_EQ(ErrOf(S().GetExistDomainAddToken(Ctx(), UserRec(kVik), kNorth)), ErrEntryNotFound());
    EXPECT_EQ(ErrOf(S().GetDomainAddTokenByToken(Ctx(), "NEW-1")), ErrEntryNotFound());
  });
  struct Clash {
    std::string name;
    model::DomainAddToken second;
  } clashes[] = {
      {"a second token for a new domain", token(kOlga, "new-2", std::nullopt)},
      {"a second token for the same domain", token(kOlga, "restore-3", kNorth)},
      {"a code in use", token(kVik, "new-1", std::nullopt)},
  };
  for (auto& c : clashes) {
    Case(c.name, [&] {
      ASSERT_FALSE(S().InsertDomainAddToken(Ctx(), token(kOlga, "new-1", std::nullopt)));
      ASSERT_FALSE(S().InsertDomainAddToken(Ctx(), token(kOlga, "restore-1", kNorth)));
      auto err = Attempt([&] { return S().InsertDomainAddToken(Ctx(), c.second); });
      EXPECT_TRUE(pg::IsUniqueViolation(err)) << Msg(err);
    });
  }
  Case("the region: an empty one changes nothing", [&] {
    ASSERT_FALSE(S().InsertDomainAddToken(Ctx(), token(kOlga, "new-1", std::nullopt)));
    ASSERT_FALSE(S().UpdateAddDomainToken(Ctx(), "new-1", ""));
    EXPECT_EQ(S().GetDomainAddTokenByToken(Ctx(), "new-1")->Region, std::nullopt);
    ASSERT_FALSE(S().UpdateAddDomainToken(Ctx(), "new-1", "eu"));
    EXPECT_EQ(S().GetDomainAddTokenByToken(Ctx(), "new-1")->Region, std::optional<std::string>("eu"));
    ASSERT_FALSE(S().DeleteDomainAddToken(Ctx(), "new-1"));
    EXPECT_EQ(ErrOf(S().GetDomainAddTokenByToken(Ctx(), "new-1")), ErrEntryNotFound());
    ASSERT_FALSE(S().DeleteDomainAddToken(Ctx(), "new-1"));
  });
  Case("the other users' tokens for the domain go", [&] {
    ASSERT_FALSE(S().InsertDomainAddToken(Ctx(), token(kOlga, "o-north", kNorth)));
    ASSERT_FALSE(S().InsertDomainAddToken(Ctx(), token(kVik, "v-north", kNorth)));
    ASSERT_FALSE(S().InsertDomainAddToken(Ctx(), token(kVik, "v-south", kSouth)));
    ASSERT_FALSE(S().InsertDomainAddToken(Ctx(), token(kPaul, "p-new", std::nullopt)));
    ASSERT_FALSE(S().DeleteAddTokensExcept(Ctx(), kOlga, kNorth));
    std::vector<std::string> left;
    for (auto code : {"o-north", "v-north", "v-south", "p-new"}) {
      if (S().GetDomainAddTokenByToken(Ctx(), code)) left.emplace_back(code);
    }
    EXPECT_EQ(left, (std::vector<std::string>{"o-north", "v-south", "p-new"}));
  });
}

// ---- custom fields and subscriptions -------------------------------------------------------------

TEST_F(DomainsTest, FieldCatalogue) {
  Case("the seeded catalogue", [&] {
    std::vector<std::string> names;
    auto fields = S().GetDomainFields(Ctx());
    ASSERT_TRUE(fields) << Msg(fields.error());
    for (const auto& f : *fields) names.push_back(f.Name);
    EXPECT_EQ(Sorted(names), (std::vector<std::string>{"analytic", "contacts", "description", "expirationDate",
                                                       "maxCamerasCount", "name", "storageDepth"}));
    auto name = S().GetDomainFieldByName(Ctx(), "name");
    ASSERT_TRUE(name) << Msg(name.error());
    EXPECT_TRUE(name->Required);
    EXPECT_EQ(name->Value, std::nullopt);
    EXPECT_EQ(S().GetDomainFieldByName(Ctx(), "storageDepth")->EnumValues, (std::vector<std::string>{"7", "14", "28"}));
    EXPECT_EQ(ErrOf(S().GetDomainFieldByName(Ctx(), "Name")), ErrEntryNotFound());
    EXPECT_EQ(IDs(*S().GetDomainFieldsByIDs(Ctx(), {name->ID, 9999})), std::vector<int64_t>{name->ID});
    EXPECT_EQ(ErrOf(S().GetDomainFieldsByIDs(Ctx(), {})), pg::ErrEmptyList());
  });
  Case("new fields: enum values NULL when empty", [&] {
    model::DomainField plain{.Name = "color", .Type = "string"};
    model::DomainField choice{.Name = "tier", .Type = "enum", .Required = true, .EnumValues = {"a", "b"}};
    ASSERT_FALSE(S().SaveDomainField(Ctx(), plain));
    ASSERT_FALSE(S().SaveDomainField(Ctx(), choice));
    EXPECT_EQ(Text("SELECT enum_values::text FROM domain_fields WHERE name = 'color'"), "<null>");
    EXPECT_EQ(Text("SELECT enum_values::text FROM domain_fields WHERE id = " + std::to_string(choice.ID)), "{a,b}");
  });
  Case("a taken name, an unknown type", [&] {
    model::DomainField taken{.Name = "name", .Type = "string"};
    EXPECT_TRUE(pg::IsUniqueViolation(Attempt([&] { return S().SaveDomainField(Ctx(), taken); })));
    model::DomainField odd{.Name = "odd", .Type = "money"};
    EXPECT_EQ(pg::ConstraintName(Attempt([&] { return S().SaveDomainField(Ctx(), odd); })), "domain_fields_type_check");
  });
}

TEST_F(DomainsTest, FieldValues) {
  const int64_t name = S().GetDomainFieldByName(Ctx(), "name")->ID;
  const int64_t contacts = S().GetDomainFieldByName(Ctx(), "contacts")->ID;
  auto value = [](int64_t field, int64_t domain, std::string v) {
    return model::DomainFieldValue{.FieldID = field, .DomainID = domain, .Value = std::move(v)};
  };
  Case("a list: existing pairs take the new value and keep their row", [&] {
    auto first = value(name, kNorth, "North");
    ASSERT_FALSE(S().SaveDomainFieldValue(Ctx(), first));
    ASSERT_GT(first.ID, 0);
    ASSERT_FALSE(S().SaveDomainFieldsValues(Ctx(), {value(name, kNorth, "North 2"), value(contacts, kNorth, "Bob")}));
    auto values = S().GetDomainFieldsValuesByDomainIDs(Ctx(), {kNorth});
    ASSERT_TRUE(values) << Msg(values.error());
    std::map<int64_t, std::pair<int64_t, std::string>> got;
    for (const auto& v : *values) got[v.FieldID] = {v.ID, v.Value};
    EXPECT_EQ(got.at(name), (std::pair<int64_t, std::string>{first.ID, "North 2"}));
    EXPECT_EQ(got.at(contacts).second, "Bob");
    EXPECT_EQ(ErrOf(S().GetDomainFieldsValuesByDomainIDs(Ctx(), {})), pg::ErrEmptyList());
  });
  Case("one pair twice in a list fails as a whole", [&] {
    auto err = Attempt([&] {
      return S().SaveDomainFieldsValues(Ctx(), {value(contacts, kSouth, "x"), value(name, kSouth, "a"),
                                                value(name, kSouth, "b")});
    });
    EXPECT_TRUE(err);
    EXPECT_EQ(Int("SELECT count(*) FROM domain_fields_values WHERE domain_id = 202"), 0);
  });
  Case("a single save of a pair that has a value is refused; an upsert replaces it", [&] {
    auto v = value(name, kNorth, "N");
    ASSERT_FALSE(S().UpsertDomainField(Ctx(), v));
    auto again = value(name, kNorth, "N2");
    EXPECT_TRUE(pg::IsUniqueViolation(Attempt([&] { return S().SaveDomainFieldValue(Ctx(), again); })));
    ASSERT_FALSE(S().UpsertDomainField(Ctx(), again));
    EXPECT_EQ(Text("SELECT value FROM domain_fields_values WHERE domain_id = 201"), "N2");
    EXPECT_EQ(Int("SELECT count(*) FROM domain_fields_values WHERE domain_id = 201"), 1);
  });
  Case("the catalogue with one domain's values", [&] {
    ASSERT_FALSE(S().SaveDomainFieldsValues(Ctx(), {value(name, kNorth, "North")}));
    auto all = *S().GetDomainFieldsWithValueForDomain(Ctx(), kNorth);
    EXPECT_EQ(all.size(), 7u);
    for (const auto& f : all) EXPECT_EQ(f.Value, f.ID == name ? std::optional<std::string>("North") : std::nullopt);
    EXPECT_EQ(IDs(*S().GetDomainFieldsWithExistValueForDomain(Ctx(), kNorth)), std::vector<int64_t>{name});
    auto none = *S().GetDomainFieldsWithValueForDomain(Ctx(), kSouth);
    EXPECT_EQ(none.size(), 7u);
    for (const auto& f : none) EXPECT_EQ(f.Value, std::nullopt);
    EXPECT_TRUE(S().GetDomainFieldsWithExistValueForDomain(Ctx(), kSouth)->empty());
  });
  Case("domains by a value: exact text, live domains", [&] {
    ASSERT_FALSE(S().SaveDomainFieldsValues(Ctx(), {value(contacts, kNorth, "Ops"), value(contacts, kSouth, "ops"),
                                                    value(contacts, kEast, "Ops")}));
    EXPECT_EQ(*S().GetDomainIDsByFieldValue(Ctx(), contacts, "Ops"), std::vector<int64_t>{kNorth});
    EXPECT_TRUE(S().GetDomainIDsByFieldValue(Ctx(), contacts, "nobody")->empty());
  });
}

TEST_F(DomainsTest, Subscriptions) {
  model::DomainSubscription sub{.UserID = kVik, .DomainID = kSouth, .Type = "sms", .SubscribeOnDetectors = true};
  ASSERT_FALSE(S().UpsertDomainSubscription(Ctx(), sub));
  auto got = S().GetDomainSubscription(Ctx(), kVik, kSouth);
  ASSERT_TRUE(got) << Msg(got.error());
  EXPECT_EQ(got->Type, std::optional<std::string>("sms"));
  EXPECT_EQ(got->SubscribeOnDisconnections, std::nullopt);
  const int64_t id = got->ID;

  sub.Type = "email";
  sub.SubscribeOnDetectors = false;
  sub.SubscribeOnDisconnections = true;
  ASSERT_FALSE(S().UpsertDomainSubscription(Ctx(), sub));
  got = S().GetDomainSubscription(Ctx(), kVik, kSouth);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ID, id);
  EXPECT_EQ(got->Type, std::optional<std::string>("email"));
  EXPECT_EQ(got->SubscribeOnDetectors, std::optional<bool>(false));
  EXPECT_EQ(got->SubscribeOnDisconnections, std::optional<bool>(true));
  EXPECT_EQ(ErrOf(S().GetDomainSubscription(Ctx(), kSouth, kVik)), ErrEntryNotFound());  // arguments in order

  sub.Type = "push";
  EXPECT_EQ(pg::ConstraintName(Attempt([&] { return S().UpsertDomainSubscription(Ctx(), sub); })),
            "domain_subscriptions_type_check");
  ASSERT_FALSE(S().DeleteDomainSubscription(Ctx(), kSouth, kVik));
  EXPECT_EQ(ErrOf(S().GetDomainSubscription(Ctx(), kVik, kSouth)), ErrEntryNotFound());
  ASSERT_FALSE(S().DeleteDomainSubscription(Ctx(), kSouth, kVik));
}

}  // namespace
}  // namespace zc::store::tenancy
