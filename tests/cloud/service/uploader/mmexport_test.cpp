// Exported media files and their shared links over the upload facade, on the migrated database
// and the uploader program started on loopback.
#include "cloud/service/uploader/mmexport.h"

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "cloud/errors/apperror.h"
#include "cloud/errors/store.h"
#include "cloud/model/audit.h"
#include "cloud/util/paging.h"
#include "cloud/util/ratecontrol/ratecontrol.h"
#include "common/unavailable.h"
#include "support/redis_refusals.h"
#include "support/redis_server.h"
#include "facade_fixture.h"

namespace zc::service::uploader {
namespace {

using namespace testing;

// The permission check with the rights a test hands out: (domain, user, permission).
class Rights final : public DomainPermissions {
 public:
  Error CheckPermInDomain(model::DBContext&, int64_t domainID, const model::User& user, std::string_view perm) override {
    ++checks;
    if (granted.contains({domainID, user.ID, std::string(perm)})) return {};
    return apperror::NewForbiddenError("error.forbidden", "forbidden").Err();
  }
  std::set<std::tuple<int64_t, int64_t, std::string>> granted;
  std::atomic<int> checks = 0;
};

// The audit record the request's handler placed in its context.
class RequestAudit final : public model::AuditService {
 public:
  std::shared_ptr<model::AuditMessage> AuditMessageFromContext(const Context&) override { return msg; }
  std::shared_ptr<model::AuditArray> AuditMessagesArrayFromContext(const Context&) override { return nullptr; }
  void LogUserAction(model::DBContext&, const model::AuditMessage&) override {}
  void LogUserActions(model::DBContext&, const model::AuditArray&) override {}
  Error PublishUserAction(model::DBContext&, const model::AuditMessage&) override { return {}; }
  std::shared_ptr<model::AuditMessage> msg = std::make_shared<model::AuditMessage>();
};

class Exports : public Facade {
 protected:
  void SetUp() override {
    Facade::SetUp();
    Sql("INSERT INTO storage_quota (domain_id, daily_quota, monthly_quota, fixed_quota) VALUES (10, 100000, 3000000, 100000)");
    auto made = MMExportFileService::New({.Files = svc_,
                                          .Store = w_.store,
                                          .Perms = rights_,
                                          .Audit = audit_,
                                          .BasePath = "https://cloud.example.com/app",
                                          .Clock = [this] { return Now(); }});
    ASSERT_TRUE(made) << made.error().Message();
    mm_ = *made;
  }
  model::MmExportFile Export(bool manual, const std::string& name, int64_t size, int64_t total = 0) {
    model::MmExportFile f;
    f.Reason = "motion";
    f.IsManual = manual;
    f.RecordingStart = model::Time::Now();
    f.RecordingEnd = f.RecordingStart + 90s;
    if (manual) f.Username = "ann@example.com";
    auto& i = f.File.FileInfo;
    i.CreationTime = model::Time::Now();
    i.UploadedSize = size;
    i.TargetSize = total;
    i.PartIndex = total ? 1 : 0;
    i.DomainID = kDomain;
    if (manual) i.UserID = kUser;
    i.MimeType = "application/octet-stream";  // no thumbnail is made of these bytes
    i.OriginalName = name;
    return f;
  }
  Result<model::MmExportFile> Whole(bool manual, const std::string& name, const std::string& bytes) {
    io::StringReader body(bytes);
    return mm_->UploadMMExportFile(Ctx(), Export(manual, name, static_cast<int64_t>(bytes.size())), body);
  }
  // A manual export shared for an hour under the password "pw" as an earlier installation stored
  // it (the unsalted MD5 digest): its id and key, the key empty when it could not be made.
  std::pair<int64_t, std::string> SharedUnderPw() {
    auto manual = Whole(true, "manual.mp4", "rec");
    EXPECT_TRUE(manual);
    if (!manual) return {0, ""};
    Sql(fmt::format("UPDATE mm_export_file SET access_password = md5('pw'), link_expiry_time = now() + interval '1 hour' "
                    "WHERE id = {}",
                    manual->ID));
    return {manual->ID, manual->File.FileInfo.Key};
  }
  static std::string KeyOf(const Error& e) {
    if (auto a = As<apperror::Kind>(e)) return a->App().Key;
    return "";
  }
  model::User Ann() {
    model::User u;
    u.ID = kUser;
    return u;
  }

  std::shared_ptr<Rights> rights_ = std::make_shared<Rights>();
  std::shared_ptr<RequestAudit> audit_ = std::make_shared<RequestAudit>();
  std::shared_ptr<MMExportFileService> mm_;
};

TEST_F(Exports, WholeUploadsKeepTheirKindsPeriodAndAllowance) {
  auto automatic = Whole(false, "auto.mp4", "aaaa");
  auto manual = Whole(true, "manual.mp4", "mmmmmm");
  ASSERT_TRUE(automatic) << automatic.error().Message();
  ASSERT_TRUE(manual) << manual.error().Message();
  EXPECT_GT(automatic->ID, 0);
  EXPECT_EQ(automatic->File.FileInfo.StorageLimitType, "renewable");
  EXPECT_EQ(manual->File.FileInfo.StorageLimitType, "fixed");
  const auto days = [](const model::MmExportFile& f) {
    return std::chrono::duration<double>(*f.File.FileInfo.ExpireTime - model::Time::Now()).count() / 86400;
  };
  EXPECT_NEAR(days(*automatic), 31, 0.01);
  EXPECT_NEAR(days(*manual), 14, 0.01);
  EXPECT_EQ(Int("SELECT daily_used FROM storage_quota WHERE domain_id = 10"), 4);
  EXPECT_EQ(Int("SELECT fixed_used FROM storage_quota WHERE domain_id = 10"), 6);

  // Read back with its links, and a manual export with its size and span written out.
  auto read = mm_->FindFileByDomainAndID(Ctx(), kDomain, manual->ID);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->SizeFormatted, "6 B");
  EXPECT_EQ((*read)->DurationFormatted, "1m30s");
  EXPECT_NE((*read)->File.FileInfo.ShareLink.find("/api/v1/uploader/file/" + manual->File.FileInfo.Key), std::string::npos);
  auto none = mm_->FindFileByDomainAndID(Ctx(), 11, manual->ID);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // A sort key outside the list is a bad request.
  model::ListMmExportFilesParameters params;
  params.SetDomain(model::Domain{.ID = kDomain});
  params.FieldsToSortBy = "bogus";
  auto listed = mm_->ListFiles(Ctx(), params);
  ASSERT_FALSE(listed);
  EXPECT_EQ(KeyOf(listed.error()), "error.bad.request");
}

TEST_F(Exports, PartsAreCheckedAgainstTheAnnouncedTotalAndTheirDomain) {
  io::StringReader first("12345");
  auto started = mm_->InitMMExportPartialFileUpload(Ctx(), Export(false, "p.mp4", 5, 12), first);
  ASSERT_TRUE(started) << started.error().Message();
  const int64_t id = started->ID;
  io::StringReader big("12345678");
  auto over = mm_->MMExportFilePartUpload(Ctx(), kDomain, id, 2, 8, big);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "error.bad.request: bad request: uploaded file is larger than expected: uploaded 13, expected 12");
  EXPECT_EQ(KeyOf(over.error()), "error.bad.request");
  auto early = mm_->CommitMMExportPartialFileUpload(Ctx(), kDomain, id);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Message(), "error.bad.request: bad request: partial uploaded file size 5 not equal expected size 12");
  EXPECT_EQ(KeyOf(early.error()), "error.bad.request");
  io::StringReader other("1234567");
  auto foreign = mm_->MMExportFilePartUpload(Ctx(), 11, id, 2, 7, other);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(KeyOf(foreign.error()), "error.bad.request");

  io::StringReader rest("6789abc");
  ASSERT_TRUE(mm_->MMExportFilePartUpload(Ctx(), kDomain, id, 2, 7, rest));
  auto done = mm_->CommitMMExportPartialFileUpload(Ctx(), kDomain, id);
  ASSERT_TRUE(done) << done.error().Message();
  auto bytes = svc_->DownloadFile(started->File.FileInfo.Key);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "123456789abc");
  // Committed once: a second commit is a bad request.
  auto again = mm_->CommitMMExportPartialFileUpload(Ctx(), kDomain, id);
  ASSERT_FALSE(again);
  EXPECT_EQ(KeyOf(again.error()), "error.bad.request");

  // Without an announced total there is no size check, and each part is charged its own size.
  io::StringReader one("ab");
  auto legacy = mm_->InitMMExportPartialFileUpload(Ctx(), Export(false, "l.mp4", 2), one);
  ASSERT_TRUE(legacy);
  const int64_t before = Int("SELECT daily_used FROM storage_quota WHERE domain_id = 10");
  io::StringReader two("cde");
  ASSERT_TRUE(mm_->MMExportFilePartUpload(Ctx(), kDomain, legacy->ID, 2, 3, two));
  EXPECT_EQ(Int("SELECT daily_used FROM storage_quota WHERE domain_id = 10"), before + 3);
  ASSERT_TRUE(mm_->CommitMMExportPartialFileUpload(Ctx(), kDomain, legacy->ID));
}

TEST_F(Exports, UpdatesAreForManualExportsOfPermittedUsers) {
  auto automatic = Whole(false, "auto.mp4", "aaaa");
  auto manual = Whole(true, "manual.mp4", "mmmm");
  ASSERT_TRUE(automatic && manual);
  Error unsupported = mm_->UpdateMMExportFile(Ctx(), Ann(), automatic->ID, "x", std::nullopt, std::nullopt);
  EXPECT_EQ(KeyOf(unsupported), "error.file.is.not.support");
  EXPECT_EQ(rights_->checks, 0);
  Error refused = mm_->UpdateMMExportFile(Ctx(), Ann(), manual->ID, "x", std::nullopt, std::nullopt);
  EXPECT_EQ(KeyOf(refused), "error.no.permission.to.update");
  EXPECT_EQ(KeyOf(mm_->UpdateMMExportFile(Ctx(), Ann(), 999999, "x", std::nullopt, std::nullopt)), "error.file.is.not.found");

  rights_->granted.insert({kDomain, kUser, "useManualExport"});
  ASSERT_FALSE(mm_->UpdateMMExportFile(Ctx(), Ann(), manual->ID, "renamed.mp4", std::string("kept for court"),
                                       model::Time::Now() + 240h));
  const std::string row = fmt::format("SELECT count(*) FROM mm_export_file m JOIN file_info f ON f.id = m.file_info_id "
                                      "WHERE m.id = {} AND ",
                                      manual->ID);
  EXPECT_EQ(Int(row + "m.comment = 'kept for court' AND f.original_name = 'renamed.mp4'"), 1);
  // A blank comment clears it.
  ASSERT_FALSE(mm_->UpdateMMExportFile(Ctx(), Ann(), manual->ID, std::nullopt, std::string("  "), std::nullopt));
  EXPECT_EQ(Int(row + "m.comment IS NULL"), 1);
}

TEST_F(Exports, ABulkDeleteStopsAtTheFirstRefusalAndNamesWhatItReached) {
  auto a = Whole(false, "a.mp4", "a");
  auto b = Whole(false, "b.mp4", "b");
  auto c = Whole(true, "c.mp4", "c");
  ASSERT_TRUE(a && b && c);
  // Bob may delete automatic exports only; the third is a manual one.
  model::User bob;
  bob.ID = kOther;
  rights_->granted.insert({kDomain, kOther, "deleteMediaFiles"});
  Error err = mm_->BulkDeleteMMExportFiles(Ctx(), bob, {a->ID, b->ID, c->ID});
  EXPECT_EQ(KeyOf(err), "error.forbidden");
  auto names = audit_->msg->Parameters.GetField("deletedFiles");
  const auto* list = names.As<std::shared_ptr<loose::List>>();
  ASSERT_TRUE(list && *list);
  ASSERT_EQ((*list)->size(), 3u);
  EXPECT_EQ(*(**list)[2].As<std::string>(), "c.mp4");
  EXPECT_EQ(Int("SELECT count(*) FROM file_info WHERE history_time IS NULL"), 1);
  EXPECT_TRUE(svc_->DownloadFile(c->File.FileInfo.Key));
  // Ann may delete manual exports: the last one goes with its share of the fixed allowance.
  rights_->granted.insert({kDomain, kUser, "useManualExport"});
  ASSERT_FALSE(mm_->BulkDeleteMMExportFiles(Ctx(), Ann(), {c->ID}));
  EXPECT_EQ(Int("SELECT count(*) FROM file_info WHERE history_time IS NULL"), 0);
  EXPECT_EQ(Int("SELECT COALESCE(fixed_used, 0) FROM storage_quota WHERE domain_id = 10"), 0);
  // An id that is no export stops at once.
  EXPECT_TRUE(Is(mm_->BulkDeleteMMExportFiles(Ctx(), Ann(), {999999}), store::ErrEntryNotFound()));
}

TEST_F(Exports, ABulkDeleteInATransactionThatRollsBackKeepsEveryStoredFile) {
  auto a = Whole(false, "a.mp4", "a");
  auto b = Whole(false, "b.mp4", "b");
  auto c = Whole(true, "c.mp4", "c");
  ASSERT_TRUE(a && b && c);
  model::User bob;
  bob.ID = kOther;
  rights_->granted.insert({kDomain, kOther, "deleteMediaFiles"});
  // The third file is refused: the transaction rolls back, and the first two were not removed
  // from storage on the way.
  Error err = w_.store->DoInTransactionMode(
      Ctx(), [&](model::DBContext& tx) { return mm_->BulkDeleteMMExportFiles(tx, bob, {a->ID, b->ID, c->ID}); });
  EXPECT_EQ(KeyOf(err), "error.forbidden");
  EXPECT_EQ(Int("SELECT count(*) FROM file_info WHERE history_time IS NULL"), 3);
  EXPECT_EQ(Int("SELECT daily_used FROM storage_quota WHERE domain_id = 10"), 2);
  for (const auto* f : {&*a, &*b, &*c}) EXPECT_TRUE(svc_->DownloadFile(f->File.FileInfo.Key)) << f->File.FileInfo.OriginalName;
  // A run that commits removes the stored bytes after its records.
  ASSERT_FALSE(w_.store->DoInTransactionMode(
      Ctx(), [&](model::DBContext& tx) { return mm_->BulkDeleteMMExportFiles(tx, bob, {a->ID, b->ID}); }));
  EXPECT_EQ(Int("SELECT count(*) FROM file_info WHERE history_time IS NULL"), 1);
  EXPECT_FALSE(svc_->DownloadFile(a->File.FileInfo.Key));
  EXPECT_FALSE(svc_->DownloadFile(b->File.FileInfo.Key));
  EXPECT_TRUE(svc_->DownloadFile(c->File.FileInfo.Key));
}

TEST_F(Exports, BytesABulkDeleteCouldNotRemoveGoOnceTheUploadServiceIsBack) {
  auto a = Whole(false, "a.mp4", "a");
  auto b = Whole(true, "b.mp4", "b");
  auto kept = Whole(false, "kept.mp4", "kept");
  auto bobs = Upload(Renewable(std::nullopt, kOther, 4), "bobs");
  ASSERT_TRUE(a && b && kept && bobs);
  rights_->granted.insert({kDomain, kUser, "deleteMediaFiles"});
  rights_->granted.insert({kDomain, kUser, "useManualExport"});
  const size_t stored = w_.up.StoredFiles();

  // The upload service is away through the deletion: the records go, the bytes cannot.
  w_.up.Stop();
  ASSERT_FALSE(w_.store->DoInTransactionMode(
      Ctx(), [&](model::DBContext& tx) { return mm_->BulkDeleteMMExportFiles(tx, Ann(), {a->ID, b->ID}); }));
  EXPECT_EQ(Int("SELECT count(*) FROM file_info WHERE history_time IS NULL"), 2);
  EXPECT_EQ(Int("SELECT count(*) FROM stored_file_removal"), 2);
  // A pass while it is still away removes nothing and forgets nothing.
  EXPECT_TRUE(svc_->RemoveOwedStoredFiles(Ctx()));
  EXPECT_EQ(Int("SELECT count(*) FROM stored_file_removal"), 2);
  EXPECT_EQ(w_.up.StoredFiles(), stored);

  // A key a present record holds is never removed, even when noted.
  Sql(fmt::format("INSERT INTO stored_file_removal (key) VALUES ('{}')", kept->File.FileInfo.Key));

  // Back: the next pass removes the two files and nothing else.
  w_.up.Start();
  ASSERT_FALSE(svc_->RemoveOwedStoredFiles(Ctx()));
  EXPECT_EQ(Int("SELECT count(*) FROM stored_file_removal"), 0);
  EXPECT_FALSE(svc_->DownloadFile(a->File.FileInfo.Key));
  EXPECT_FALSE(svc_->DownloadFile(b->File.FileInfo.Key));
  EXPECT_EQ(*svc_->DownloadFile(kept->File.FileInfo.Key), "kept");
  EXPECT_EQ(*svc_->DownloadFile(bobs->Key), "bobs");
  EXPECT_EQ(w_.up.StoredFiles(), stored - 2);
  // A deletion the upload service takes at once leaves no removal owed.
  ASSERT_FALSE(w_.store->DoInTransactionMode(
      Ctx(), [&](model::DBContext& tx) { return mm_->BulkDeleteMMExportFiles(tx, Ann(), {kept->ID}); }));
  EXPECT_EQ(Int("SELECT count(*) FROM stored_file_removal"), 0);
  EXPECT_FALSE(svc_->DownloadFile(kept->File.FileInfo.Key));
}

TEST_F(Exports, ASharedLinkOpensTheFileUntilItExpiresWithItsPassword) {
  auto manual = Whole(true, "manual.mp4", "the recording");
  auto automatic = Whole(false, "auto.mp4", "aaaa");
  ASSERT_TRUE(manual && automatic);
  const std::string key = manual->File.FileInfo.Key;
  // Whole seconds, as the database keeps no nanoseconds.
  const auto t = *model::Time::ParseRFC3339((model::Time::Now() + 1h).FormatRFC3339());
  CreateSharedLinkParams params{.User = Ann(), .FileID = manual->ID, .Password = std::string("Secret"), .ExpiresAt = t};
  auto denied = mm_->CreateSharedFileLink(Ctx(), params);
  ASSERT_FALSE(denied);
  EXPECT_EQ(KeyOf(denied.error()), "error.no.permission.to.create.link");
  rights_->granted.insert({kDomain, kUser, "useManualExport"});
  auto link = mm_->CreateSharedFileLink(Ctx(), params);
  ASSERT_TRUE(link) << link.error().Message();
  EXPECT_EQ(*link, "https://cloud.example.com/shared/file?key=" + key);
  // Stored as a salted slow hash, never as the password or its bare digest.
  const std::string stored = [&] {
    auto v = w_.store->GetRunnerDB().Get<std::string>(
        pg::Statement::Dynamic(fmt::format("SELECT access_password FROM mm_export_file WHERE id = {}", manual->ID)));
    return v ? *v : "";
  }();
  EXPECT_TRUE(stored.starts_with("$")) << stored;

  // Automatic exports have no shared links, once the right is there.
  auto autoLink = mm_->CreateSharedFileLink(Ctx(), {.User = Ann(), .FileID = automatic->ID, .ExpiresAt = t});
  ASSERT_FALSE(autoLink);
  EXPECT_TRUE(autoLink.error().Message().ends_with("Shared link creation is supported for manually exported files only"))
      << autoLink.error().Message();
  Error autoCheck = mm_->CheckSharedFile(Ctx(), automatic->File.FileInfo.Key, std::nullopt);
  EXPECT_TRUE(autoCheck.Message().ends_with("Downloading from shared link is supported for manually exported files only"))
      << autoCheck.Message();

  struct Case {
    std::string name;
    std::optional<std::string> password;
    std::string key;  // empty: allowed
  } cases[] = {
      {"the password", "Secret", ""},
      {"another case", "secret", "error.wrong.password"},
      {"no password", std::nullopt, "error.wrong.password"},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyOf(mm_->CheckSharedFile(Ctx(), key, c.password)), c.key) << c.name;
  auto got = mm_->DownloadSharedFile(Ctx(), key, "Secret");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->second, "the recording");
  // Reads show the link while it lasts.
  auto read = mm_->FindFileByDomainAndID(Ctx(), kDomain, manual->ID);
  EXPECT_EQ((*read)->SharedLink, *link);

  // Made again without a password: the old one stays; with the empty one, the empty one is asked.
  ASSERT_TRUE(mm_->CreateSharedFileLink(Ctx(), {.User = Ann(), .FileID = manual->ID, .ExpiresAt = t}));
  EXPECT_FALSE(mm_->CheckSharedFile(Ctx(), key, "Secret"));
  ASSERT_TRUE(mm_->CreateSharedFileLink(Ctx(), {.User = Ann(), .FileID = manual->ID, .Password = "", .ExpiresAt = t}));
  EXPECT_FALSE(mm_->CheckSharedFile(Ctx(), key, std::string()));
  EXPECT_EQ(KeyOf(mm_->CheckSharedFile(Ctx(), key, std::nullopt)), "error.wrong.password");

  // Usable at the very instant of its expiry, not after.
  Pin(t);
  EXPECT_FALSE(mm_->CheckSharedFile(Ctx(), key, std::string()));
  Pin(t + 1s);
  EXPECT_EQ(KeyOf(mm_->CheckSharedFile(Ctx(), key, std::string())), "error.link.has.expired");
  auto later = mm_->FindFileByDomainAndID(Ctx(), kDomain, manual->ID);
  EXPECT_TRUE((*later)->SharedLink.empty());

  // Removed: the key no longer opens anything.
  ASSERT_FALSE(mm_->DeleteSharedFileLink(Ctx(), Ann(), manual->ID));
  EXPECT_EQ(KeyOf(mm_->CheckSharedFile(Ctx(), key, std::string())), "error.link.is.not.valid");
}

// A shared link's download streams the file to its reader at the reader's pace: a reader so slow
// that the download takes several times the upload service client's limit gets the whole file.
// (The file is larger than what the sockets between the two services hold.)
TEST_F(Exports, ASharedDownloadLongerThanTheClientsLimitArrivesWhole) {
  rights_->granted.insert({kDomain, kUser, "useManualExport"});
  Sql("UPDATE storage_quota SET fixed_quota = 100000000 WHERE domain_id = 10");
  std::string bytes(4 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  auto manual = Whole(true, "long.mp4", bytes);
  ASSERT_TRUE(manual) << manual.error().Message();
  const auto t = *model::Time::ParseRFC3339((model::Time::Now() + 1h).FormatRFC3339());
  ASSERT_TRUE(mm_->CreateSharedFileLink(Ctx(), {.User = Ann(), .FileID = manual->ID, .ExpiresAt = t}));
  constexpr auto kLimit = 300ms;
  auto client = UploaderHttpClient::New(w_.up.Address(), "/api/v1/uploader", kSecret, kLimit);
  ASSERT_TRUE(client) << client.error().Message();
  auto restore = svc_->ReplaceUploaderClient(*client);

  struct SlowReader final : io::Writer {
    Error Write(std::string_view d) override {
      std::this_thread::sleep_for(4ms);
      out += d;
      ++writes;
      return {};
    }
    std::string out;
    int writes = 0;
  } reader;
  const auto start = std::chrono::steady_clock::now();
  auto got = mm_->DownloadSharedFileTo(Ctx(), manual->File.FileInfo.Key, std::nullopt,
                                       [&](const model::MmExportFile&) -> io::Writer& { return reader; });
  const auto took = std::chrono::steady_clock::now() - start;
  restore();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(reader.out == bytes) << reader.out.size() << " bytes of " << bytes.size();
  EXPECT_GE(took, 2 * kLimit) << reader.writes << " writes";
}

// A link made while its export is still uploaded in parts opens nothing until the last part is
// committed: the check and the download both answer not found, then the file.
TEST_F(Exports, ASharedLinkOfAnExportStillInPartsOpensOnceItIsCommitted) {
  rights_->granted.insert({kDomain, kUser, "useManualExport"});
  io::StringReader first("12345");
  auto started = mm_->InitMMExportPartialFileUpload(Ctx(), Export(true, "p.mp4", 5, 8), first);
  ASSERT_TRUE(started) << started.error().Message();
  const std::string key = started->File.FileInfo.Key;
  const auto t = *model::Time::ParseRFC3339((model::Time::Now() + 1h).FormatRFC3339());
  auto link = mm_->CreateSharedFileLink(Ctx(), {.User = Ann(), .FileID = started->ID, .ExpiresAt = t});
  ASSERT_TRUE(link) << link.error().Message();
  EXPECT_EQ(KeyOf(mm_->CheckSharedFile(Ctx(), key, std::nullopt)), "error.file.is.not.found");
  auto early = mm_->DownloadSharedFile(Ctx(), key, std::nullopt);
  ASSERT_FALSE(early);
  EXPECT_EQ(KeyOf(early.error()), "error.file.is.not.found");
  io::StringReader rest("678");
  ASSERT_TRUE(mm_->MMExportFilePartUpload(Ctx(), kDomain, started->ID, 2, 3, rest));
  ASSERT_TRUE(mm_->CommitMMExportPartialFileUpload(Ctx(), kDomain, started->ID));
  EXPECT_FALSE(mm_->CheckSharedFile(Ctx(), key, std::nullopt));
  auto got = mm_->DownloadSharedFile(Ctx(), key, std::nullopt);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->second, "12345678");
}

TEST_F(Exports, WrongPasswordsArePutOffAfterTenAndAnOlderDigestIsReplaced) {
  const auto [id, key] = SharedUnderPw();
  ASSERT_FALSE(key.empty());
  EXPECT_FALSE(mm_->CheckSharedFile(Ctx(), key, std::string("pw")));
  EXPECT_EQ(Int(fmt::format("SELECT count(*) FROM mm_export_file WHERE id = {} AND access_password LIKE '$%'", id)), 1);
  EXPECT_FALSE(mm_->CheckSharedFile(Ctx(), key, std::string("pw")));

  for (int i = 1; i <= 10; ++i) {
    EXPECT_EQ(KeyOf(mm_->CheckSharedFile(Ctx(), key, std::string("guess"))), "error.wrong.password") << i;
  }
  Error eleventh = mm_->CheckSharedFile(Ctx(), key, std::string("guess"));
  auto load = As<apperror::LoadError>(eleventh);
  ASSERT_TRUE(load) << eleventh.Message();
  EXPECT_EQ(load->Status(), 429);
  // While put off, the right password waits too.
  EXPECT_TRUE(As<apperror::LoadError>(mm_->CheckSharedFile(Ctx(), key, std::string("pw"))));
}

// Wrong passwords of a shared link are counted after the password is checked: while Redis still
// answers reads but takes no writes (memory full, too few replicas, a failed snapshot), a guess
// could not be counted, so no password is checked at all, the right one included, and the caller
// is asked to come again. Once writes are taken again, guesses count and put the link off.
TEST_F(Exports, NoPasswordOfALinkIsCheckedWhileItsGuessesCouldNotBeCounted) {
  zc::testing::RedisServer server;
  ASSERT_TRUE(server.Start());
  auto client = redis::NewClient(redis::InitParams{.Addr = server.Addr()});
  ASSERT_TRUE(client) << client.error().Message();
  auto made = MMExportFileService::New(
      {.Files = svc_,
       .Store = w_.store,
       .Perms = rights_,
       .Audit = audit_,
       .WrongPasswords = util::InitRateBlockerOnFloatingTime(*client, log::Logger(log::StderrSink(), log::Level::Panic),
                                                             "sharedFileLinkPasswords", true, 10, 10min, 10min),
       .BasePath = "https://cloud.example.com/app",
       .Clock = [this] { return Now(); }});
  ASSERT_TRUE(made) << made.error().Message();
  auto mm = *made;
  const std::string key = SharedUnderPw().second;
  ASSERT_FALSE(key.empty());
  ASSERT_FALSE(mm->CheckSharedFile(Ctx(), key, std::string("pw")));
  for (const auto& w : zc::testing::WriteRefusals()) {
    SCOPED_TRACE(w.name);
    ASSERT_TRUE(zc::testing::RefuseWrites(*client, w));
    for (const std::string password : {"guess", "pw"}) {
      Error err = mm->CheckSharedFile(Ctx(), key, password);
      ASSERT_TRUE(err) << password << " was let through";
      EXPECT_TRUE(Is(err, ErrUnavailable())) << password << ": " << err.Message();
    }
    ASSERT_TRUE(zc::testing::AcceptWrites(*client, w));
    EXPECT_FALSE(mm->CheckSharedFile(Ctx(), key, std::string("pw")));
  }
  for (int i = 1; i <= 10; ++i) {
    EXPECT_EQ(KeyOf(mm->CheckSharedFile(Ctx(), key, std::string("guess"))), "error.wrong.password") << i;
  }
  EXPECT_TRUE(As<apperror::LoadError>(mm->CheckSharedFile(Ctx(), key, std::string("guess"))));
  EXPECT_TRUE(As<apperror::LoadError>(mm->CheckSharedFile(Ctx(), key, std::string("pw"))));
}

// Two changes of one export at once: the second read the export while the first one's
// transaction had written it but not yet committed, and waits behind it. Neither may put back
// what the other changed: a removed link or a replaced password stays so, and a deleted file
// stays deleted.
TEST_F(Exports, ChangesOfOneExportAtOnceKeepWhatTheOtherChanged) {
  rights_->granted.insert({kDomain, kUser, "useManualExport"});
  const auto t = *model::Time::ParseRFC3339((model::Time::Now() + 1h).FormatRFC3339());
  using Op = std::function<Error(model::DBContext&, int64_t id)>;
  const Op removeLink = [&](model::DBContext& c, int64_t id) { return mm_->DeleteSharedFileLink(c, Ann(), id); };
  const Op comment = [&](model::DBContext& c, int64_t id) {
    return mm_->UpdateMMExportFile(c, Ann(), id, std::nullopt, std::string("for court"), std::nullopt);
  };
  const Op rename = [&](model::DBContext& c, int64_t id) {
    return mm_->UpdateMMExportFile(c, Ann(), id, std::string("renamed.mp4"), std::nullopt, std::nullopt);
  };
  const Op newPassword = [&](model::DBContext& c, int64_t id) -> Error {
    auto link = mm_->CreateSharedFileLink(c, {.User = Ann(), .FileID = id, .Password = std::string("new"), .ExpiresAt = t});
    return link ? Error() : link.error();
  };
  const Op remove = [&](model::DBContext& c, int64_t id) { return mm_->BulkDeleteMMExportFiles(c, Ann(), {id}); };
  struct Case {
    std::string name;
    Op first, second;
    std::string second_key;  // the second change's refusal, empty: done
    std::string opened_by;   // the password that opens the link afterwards, empty: none does
    std::string refused;     // what the link answers to the old password "pw", empty: it opens
    std::string comment;     // the comment afterwards, empty: none
    int live;                // live file records of the export afterwards
  } cases[] = {
      {"the link removed, then a comment", removeLink, comment, "", "", "error.link.is.not.valid", "for court", 1},
      {"a comment, then the link removed", comment, removeLink, "", "", "error.link.is.not.valid", "for court", 1},
      {"a new password, then a comment", newPassword, comment, "", "new", "error.wrong.password", "for court", 1},
      {"the file deleted, then renamed", remove, rename, "error.file.is.not.found", "", "error.file.is.not.found", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Whole(true, "manual.mp4", "the recording");
    ASSERT_TRUE(f);
    const int64_t id = f->ID;
    const std::string key = f->File.FileInfo.Key;
    ASSERT_TRUE(mm_->CreateSharedFileLink(Ctx(), {.User = Ann(), .FileID = id, .Password = std::string("pw"), .ExpiresAt = t}));
    std::thread second;
    std::atomic<bool> done = false;
    Error second_err;
    Error first = w_.store->DoInTransactionMode(Ctx(), [&](model::DBContext& tx) -> Error {
      if (Error err = c.first(tx, id)) return err;
      second = std::thread([&] {
        auto ctx = appcontext::NewAppContext(Context());
        second_err = c.second(*ctx, id);
        done = true;
      });
      while (!done && Int("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                          "wait_event_type = 'Lock'") == 0) {
        std::this_thread::sleep_for(5ms);
      }
      return {};
    });
    second.join();
    ASSERT_FALSE(first) << first.Message();
    EXPECT_EQ(KeyOf(second_err), c.second_key) << second_err.Message();
    if (!c.opened_by.empty()) EXPECT_FALSE(mm_->CheckSharedFile(Ctx(), key, c.opened_by));
    EXPECT_EQ(KeyOf(mm_->CheckSharedFile(Ctx(), key, std::string("pw"))), c.refused);
    EXPECT_EQ(Int(fmt::format("SELECT count(*) FROM mm_export_file WHERE id = {} AND comment IS NOT DISTINCT FROM {}", id,
                              c.comment.empty() ? "NULL" : "'" + c.comment + "'")),
              1);
    EXPECT_EQ(Int(fmt::format("SELECT count(*) FROM file_info WHERE key = '{}' AND history_time IS NULL", key)), c.live);
  }
}

}  // namespace
}  // namespace zc::service::uploader
