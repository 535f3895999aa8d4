// File records and exported media against the loopback PostgreSQL.
#include <chrono>
#include <map>
#include <set>

#include <fmt/format.h>

#include "common/slowhash/slowhash.h"
#include "media_fixture.h"

namespace zc::store::fixture {
namespace {

using namespace std::chrono_literals;

// Checks how stored file records and the media exports linked to them are written, found, listed,
// expired and deleted, and how share passwords are checked and hashed. File inserts a record and
// Export inserts an export pointing at it by ID, so a test makes the file first and then the
// export. Whether an export is found depends mostly on its file record: ready or not, deleted or
// not, and in which domain. Query stands in for a list request with fields that a test sets
// directly. The last test calls the password functions alone, without the database.
class FileRecordsTest : public MediaTest {
 protected:
  // A file record of domain kNorth; adjust fills the rest.
  model::FileInfo File(std::string key, bool ready, const std::function<void(model::FileInfo&)>& adjust = {}) {
    model::FileInfo f;
    f.Key = std::move(key);
    f.CreationTime = base_;
    f.DomainID = kNorth;
    f.UploadedSize = 100;
    // A ready file has reached its target of 100 bytes; an unready one has 100 of 1000. The upload
    // tests below count up from this 100.
    f.TargetSize = ready ? 100 : 1000;
    f.MimeType = "video/mp4";
    f.OriginalName = f.Key + ".mp4";
    f.Ready = ready;
    f.StorageLimitType = "renewable";
    // Runs after the defaults, OriginalName included, so a test that changes the key here would
    // keep the name made from the old one.
    if (adjust) adjust(f);
    // The insert writes the new ID into the record, and the check below makes sure that later
    // lookups do not run with 0.
    auto err = S().InsertFileInfo(Ctx(), f);
    EXPECT_FALSE(err) << Msg(err);
    EXPECT_GT(f.ID, 0);
    return f;
  }

  model::MmExportFile Export(const model::FileInfo& f, const std::function<void(model::MmExportFile&)>& adjust = {}) {
    model::MmExportFile e;
    e.Reason = "incident";
    e.RecordingStart = base_ - 1h;
    e.RecordingEnd = base_;
    // The only tie to the file. The export is given no domain, user or expiry of its own; tests
    // set those on the file record.
    e.File.FileInfoID = f.ID;
    e.Username = "ann";
    e.CameraName = "Gate";
    if (adjust) adjust(e);
    auto err = S().CreateFile(Ctx(), e);
    EXPECT_FALSE(err) << Msg(err);
    EXPECT_GT(e.ID, 0);
    return e;
  }

  const model::Time base_ = *model::Time::ParseRFC3339("2026-03-01T10:00:00Z");
};

// What the params of a list query carry, set field by field.
struct Query : model::ListFilesParams {
  // Created at once, so GetDomain never returns an empty pointer unless a test resets it; only the
  // domain's ID is filled in.
  std::shared_ptr<model::Domain> domain = std::make_shared<model::Domain>();
  std::vector<std::string> mimes, sort;
  std::string name;
  std::optional<model::Time> start, end;
  // 20 rows is more than the first batch of listed files, so rows that set no limit see all their
  // matches on one page.
  int64_t limit = 20, offset = 0;

  explicit Query(int64_t domainID) { domain->ID = domainID; }
  // The getters that return references point into this object, so a Query must outlive the call it
  // is passed to.
  const std::shared_ptr<model::Domain>& GetDomain() const override { return domain; }
  const std::vector<std::string>& MimeTypesFilter() const override { return mimes; }
  const std::string& NameFilter() const override { return name; }
  const std::optional<model::Time>& CreateTimeStart() const override { return start; }
  const std::optional<model::Time>& CreateTimeEnd() const override { return end; }
  std::vector<std::string> SortBy() const override { return sort; }
  int64_t Limit() const override { return limit; }
  int64_t Offset() const override { return offset; }
};

// A record is in one of three states: ready, unready or deleted. The present reads find only the
// first and the unready read only the second. The deleted record is a ready one, so it is the
// deletion alone that hides it.
TEST_F(FileRecordsTest, FileRecordStatesDecideWhichReadFindsIt) {
  auto present = File("present", true);
  auto open = File("open", false, [&](auto& f) { f.ExpireTime = base_ + 2h; });
  auto deleted = File("deleted", true);
  ASSERT_FALSE(S().DeleteFileInfoByKey(Ctx(), "deleted", ""));

  // The reads are stored as functions and run in the loop, so each result is checked right after
  // its own call.
  struct Row {
    const char* what;
    std::function<Error()> read;
    bool found;
  } rows[] = {
      {"present by id", [&] { return ErrOf(S().GetPresentFileInfoByID(Ctx(), present.ID)); }, true},
      {"present by key", [&] { return ErrOf(S().GetPresentFileInfoByKey(Ctx(), "present")); }, true},
      {"unready as present", [&] { return ErrOf(S().GetPresentFileInfoByKey(Ctx(), "open")); }, false},
      {"unready by key", [&] { return ErrOf(S().GetUnreadyFileInfoByKey(Ctx(), "open")); }, true},
      {"present as unready", [&] { return ErrOf(S().GetUnreadyFileInfoByKey(Ctx(), "present")); }, false},
      {"deleted by id", [&] { return ErrOf(S().GetPresentFileInfoByID(Ctx(), deleted.ID)); }, false},
      {"deleted by key", [&] { return ErrOf(S().GetPresentFileInfoByKey(Ctx(), "deleted")); }, false},
  };
  for (const auto& row : rows) {
    auto err = row.read();
    if (row.found) {
      EXPECT_FALSE(err) << row.what << ": " << Msg(err);
    } else {
      EXPECT_EQ(err, ErrEntryNotFound()) << row.what << ": " << Msg(err);
    }
  }

  // Every column travels both ways.
  auto back = S().GetUnreadyFileInfoByKey(Ctx(), "open");
  ASSERT_TRUE(back) << Msg(back.error());
  EXPECT_EQ(back->ID, open.ID);
  EXPECT_EQ(back->CreationTime, base_);
  EXPECT_EQ(back->DomainID, kNorth);
  EXPECT_EQ(back->TargetSize, 1000);
  EXPECT_EQ(back->OriginalName, "open.mp4");
  EXPECT_EQ(back->ExpireTime, base_ + 2h);
  EXPECT_FALSE(back->Ready);
  // A live record must come back with no deletion time at all, not with a zero time.
  EXPECT_FALSE(back->HistoryTime.has_value());
  EXPECT_EQ(Text("SELECT history_reason FROM file_info WHERE key = 'deleted'"), "");
}

// Parts are added without an index here: each call raises the part count by one and the size by
// the part's bytes. From 100 bytes, parts of 10, 20 and 30 give a count of 3 and a size of 160.
TEST_F(FileRecordsTest, PartialUploadGrowsAndIsCommittedByUpdate) {
  auto f = File("parts", false);
  for (int64_t part : {10, 20, 30}) ASSERT_FALSE(S().IncrementPartIndexAndSize(Ctx(), "parts", part));
  // An unknown key changes nothing and is not reported as an error, so the caller cannot learn
  // from this call that the file is missing.
  ASSERT_FALSE(S().IncrementPartIndexAndSize(Ctx(), "no such key", 5));
  auto open = S().GetUnreadyFileInfoByKey(Ctx(), "parts");
  ASSERT_TRUE(open) << Msg(open.error());
  EXPECT_EQ(open->PartIndex, 3);
  EXPECT_EQ(open->UploadedSize, 160);

  // The upload is finished by writing the whole record back with Ready set. It must be the record
  // just read: one kept from before the parts would put the old size of 100 back.
  open->Ready = true;
  // An expiry left unset has to be stored as none, so a finished file does not keep a deadline
  // from its time as a partial one.
  open->ExpireTime.reset();
  ASSERT_FALSE(S().UpdateFileInfo(Ctx(), *open));
  auto done = S().GetPresentFileInfoByKey(Ctx(), "parts");
  ASSERT_TRUE(done) << Msg(done.error());
  EXPECT_EQ(done->UploadedSize, 160);
  EXPECT_FALSE(done->ExpireTime.has_value());
}

// Parts counted by their senders' indices: a part sent again under an index already counted (of
// the same size or another) takes the earlier one's place in the size and the count.
TEST_F(FileRecordsTest, APartSentAgainUnderItsIndexIsCountedInItsPlace) {
  File("indexed", false);
  struct Send {
    int64_t index, size;
    std::optional<int64_t> before;
    int64_t parts, uploaded;
  };
  // The size starts at 100 and a repeated index replaces its earlier part: after 2 with 10 bytes
  // and 3 with 20 bytes it is 130, and sending 2 again with 15 gives 130 - 10 + 15 = 135. `before`
  // is the size counted earlier under that index, or nothing on the first sending.
  for (const Send& s : std::vector<Send>{{2, 10, std::nullopt, 1, 110},
                                         {2, 10, 10, 1, 110},
                                         {3, 20, std::nullopt, 2, 130},
                                         {2, 15, 10, 2, 135},
                                         {3, 20, 20, 2, 135}}) {
    SCOPED_TRACE(fmt::format("part {} of {} bytes", s.index, s.size));
    auto before = S().CountFilePart(Ctx(), "indexed", s.index, s.size);
    ASSERT_TRUE(before) << Msg(before.error());
    EXPECT_EQ(*before, s.before);
    auto open = S().GetUnreadyFileInfoByKey(Ctx(), "indexed");
    ASSERT_TRUE(open) << Msg(open.error());
    // This is the number of distinct indices counted, not the highest index: after indices 2 and 3
    // it is 2.
    EXPECT_EQ(open->PartIndex, s.parts);
    EXPECT_EQ(open->UploadedSize, s.uploaded);
  }
  // The sizes kept are the latest ones, 15 for index 2 and not 10. Index 4 was never sent and
  // gives 0, not an error.
  for (const auto& [index, size] : std::vector<std::pair<int64_t, int64_t>>{{2, 15}, {3, 20}, {4, 0}}) {
    auto counted = S().CountedFilePartSize(Ctx(), "indexed", index);
    ASSERT_TRUE(counted) << Msg(counted.error());
    EXPECT_EQ(*counted, size) << index;
  }
  // For an unknown key the call succeeds with no earlier size, the same answer as for a first
  // part, so the answer does not tell the two apart. The count below checks that no part row was
  // left without a file.
  auto none = S().CountFilePart(Ctx(), "no such key", 2, 5);
  ASSERT_TRUE(none) << Msg(none.error());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(Int("SELECT count(*) FROM file_info_part WHERE key = 'no such key'"), 0);
  ASSERT_FALSE(S().ForgetFileParts(Ctx(), "indexed"));
  // Counts the whole table without a key, so it also shows that no other call in this test left a
  // part behind.
  EXPECT_EQ(Int("SELECT count(*) FROM file_info_part"), 0);
}

TEST_F(FileRecordsTest, SoftDeletesKeepTheRowWithReasonAndTime) {
  auto a = File("a", true), b = File("b", true), c = File("c", true);
  // An empty batch succeeds and touches no row; its reason would otherwise show up in place of
  // "cleanup" or on the third file.
  ASSERT_FALSE(S().DeleteFileInfos(Ctx(), {}, "nothing"));
  ASSERT_FALSE(S().DeleteFileInfos(Ctx(), {a, b}, "cleanup"));
  EXPECT_EQ(Int("SELECT count(*) FROM file_info WHERE history_reason = 'cleanup' AND history_time IS NOT NULL"), 2);
  EXPECT_EQ(Int("SELECT count(*) FROM file_info WHERE key = 'c' AND history_time IS NULL"), 1);
  // Deleting only stamps the rows, so all three are still in the table and the key of a deleted
  // file can still be looked up by SQL.
  EXPECT_EQ(Int("SELECT count(*) FROM file_info WHERE key IN ('a', 'b', 'c')"), 3);
}

// A file counts as expired from the very moment of its expiry, so "at" is in and one second later
// is out. Readiness does not matter, as the unready "before" shows, and a file without expiry or
// already deleted is left out.
TEST_F(FileRecordsTest, ExpiredFilesAreThoseWhoseTimeHasCome) {
  File("at", true, [&](auto& f) { f.ExpireTime = base_; });
  File("before", false, [&](auto& f) { f.ExpireTime = base_ - 1s; });
  File("after", true, [&](auto& f) { f.ExpireTime = base_ + 1s; });
  File("never", true);
  File("gone", true, [&](auto& f) { f.ExpireTime = base_ - 1h; });
  ASSERT_FALSE(S().DeleteFileInfoByKey(Ctx(), "gone", "expired"));

  auto expired = S().ListExpiredFiles(Ctx(), base_);
  ASSERT_TRUE(expired) << Msg(expired.error());
  std::set<std::string> keys;
  for (const auto& f : *expired) {
    keys.insert(f.FileInfo.Key);
    // These results do not come from an export or a face, so the outer link is 0 and the ID to use
    // for a deletion is the one inside FileInfo.
    EXPECT_EQ(f.FileInfoID, 0);
    EXPECT_GT(f.FileInfo.ID, 0);
  }
  EXPECT_EQ(keys, (std::set<std::string>{"at", "before"}));
}

TEST_F(FileRecordsTest, ExportReadsFollowTheFileRecordState) {
  auto ready = File("ready", true);
  auto open = File("open", false);
  auto gone = File("gone", true);
  auto e1 = Export(ready, [](auto& e) { e.Comment = "first"; });
  auto e2 = Export(open);
  auto e3 = Export(gone);
  // Deletes the file record only. The export row itself is not touched, so each read that misses
  // it must have looked at the joined file.
  ASSERT_FALSE(S().DeleteFileInfoByKey(Ctx(), "gone", "by user"));

  // The reads fall into three groups: FindFileByID and its domain form want a ready live file, the
  // FindMMexport and FindMMExport reads want a live one whether ready or not, and the partial read
  // wants a live unready one. A wrong domain gives the same not-found error as a missing row, so
  // the caller cannot tell them apart.
  struct Row {
    const char* what;
    std::function<Result<model::MmExportFile>()> read;
    int64_t want;  // 0: not found
  } rows[] = {
      {"ready by id", [&] { return S().FindFileByID(Ctx(), e1.ID); }, e1.ID},
      {"unready by id", [&] { return S().FindFileByID(Ctx(), e2.ID); }, 0},
      {"deleted by id", [&] { return S().FindFileByID(Ctx(), e3.ID); }, 0},
      {"ready in its domain", [&] { return S().FindFileByIDAndDomainID(Ctx(), e1.ID, kNorth); }, e1.ID},
      {"ready in another domain", [&] { return S().FindFileByIDAndDomainID(Ctx(), e1.ID, kSouth); }, 0},
      {"deleted in its domain", [&] { return S().FindFileByIDAndDomainID(Ctx(), e3.ID, kNorth); }, 0},
      {"live unready", [&] { return S().FindMMexportFileByID(Ctx(), e2.ID); }, e2.ID},
      {"live deleted", [&] { return S().FindMMexportFileByID(Ctx(), e3.ID); }, 0},
      {"by key", [&] { return S().FindMMExportFileByKey(Ctx(), "open"); }, e2.ID},
      {"by key deleted", [&] { return S().FindMMExportFileByKey(Ctx(), "gone"); }, 0},
      {"by file id", [&] { return S().FindMMExportFileByFileInfoID(Ctx(), ready.ID); }, e1.ID},
      {"by file id deleted", [&] { return S().FindMMExportFileByFileInfoID(Ctx(), gone.ID); }, 0},
      {"partial", [&] { return S().FindPartialFileByDomainAndID(Ctx(), e2.ID, kNorth); }, e2.ID},
      {"partial of a ready file", [&] { return S().FindPartialFileByDomainAndID(Ctx(), e1.ID, kNorth); }, 0},
      {"partial in another domain", [&] { return S().FindPartialFileByDomainAndID(Ctx(), e2.ID, kSouth); }, 0},
  };
  for (const auto& row : rows) {
    auto got = row.read();
    // 0 can mark "not found" because Export has checked that real IDs are above 0.
    if (row.want == 0) {
      EXPECT_EQ(ErrOf(got), ErrEntryNotFound()) << row.what;
    } else {
      ASSERT_TRUE(got) << row.what << ": " << Msg(got.error());
      EXPECT_EQ(got->ID, row.want) << row.what;
    }
  }

  auto back = S().FindFileByID(Ctx(), e1.ID);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Comment, "first");
  EXPECT_EQ(back->RecordingStart, base_ - 1h);
  EXPECT_EQ(back->File.FileInfoID, ready.ID);
  // The nested record has to be filled from the joined file row; both IDs must agree.
  EXPECT_EQ(back->File.FileInfo.ID, ready.ID);
  EXPECT_EQ(back->File.FileInfo.Key, "ready");
  EXPECT_EQ(back->File.FileInfo.CreationTime, base_);

  back->Comment = "second";
  back->IsManual = true;
  back->LinkExpiryTime = base_ + 24h;
  // Writes the whole export back, so it starts from the record just read; fields not loaded would
  // be overwritten with whatever the record held.
  ASSERT_FALSE(S().UpdateMMExportFile(Ctx(), *back));
  auto again = S().FindFileByID(Ctx(), e1.ID);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Comment, "second");
  EXPECT_TRUE(again->IsManual);
  EXPECT_EQ(again->LinkExpiryTime, base_ + 24h);
}

TEST_F(FileRecordsTest, ListFilesFiltersSortsAndPages) {
  // Makes a ready file and an export for it in one step. The name, type, time and size are all set
  // on the file record, so the filters and sort keys on them must reach through the join.
  auto add = [&](const char* key, const char* name, const char* mime, model::Time created, int64_t size = 100) {
    auto f = File(key, true, [&](auto& r) {
      r.OriginalName = name;
      r.MimeType = mime;
      r.CreationTime = created;
      r.UploadedSize = size;
    });
    Export(f);
  };
  add("k1", "front door.mp4", "video/mp4", base_);
  add("k2", "a_b.jpg", "image/jpeg", base_ + 1h, 300);
  // A decoy with the same size and type as the one before: it would match "a_b" if the underscore
  // were a wildcard, and it ties with it on size.
  add("k3", "axb.jpg", "image/jpeg", base_ + 2h, 300);
  add("k4", "sale 50%.pdf", "application/pdf", base_ + 3h);
  // The decoy for "50%": without escaping, the percent sign would match anything and this name
  // would be found as well.
  add("k5", "sale 500.pdf", "application/pdf", base_ + 4h);
  add("k6", "back\\slash.mp4", "video/mp4", base_ + 5h);
  Export(File("k7", false));  // unready: never listed
  // Ready and live, but in the other domain, so it would raise the expected counts by one if the
  // domain were not applied.
  auto other = File("k8", true, [](auto& r) { r.DomainID = kSouth; });
  Export(other);

  // In the tie row the sizes are 300, 300, 100 and 100, so "-size" puts the two images first and
  // "name" orders each pair. In the backslash row the filter is the three characters k\s; taken as
  // an escape it would look for "ks" and find nothing.
  struct Row {
    const char* what;
    std::function<void(Query&)> set;
    std::vector<std::string> names;  // in order
  } rows[] = {
      {"no filter, newest first", [](Query& q) { q.sort = {"-createTime"}; },
       {"back\\slash.mp4", "sale 500.pdf", "sale 50%.pdf", "axb.jpg", "a_b.jpg", "front door.mp4"}},
      {"mime types", [](Query& q) { q.mimes = {"image/jpeg", "application/pdf"}; q.sort = {"-createTime"}; },
       {"sale 500.pdf", "sale 50%.pdf", "axb.jpg", "a_b.jpg"}},
      {"name ignores case", [](Query& q) { q.name = "FRONT"; }, {"front door.mp4"}},
      {"underscore is literal", [](Query& q) { q.name = "a_b"; }, {"a_b.jpg"}},
      {"percent is literal", [](Query& q) { q.name = "50%"; }, {"sale 50%.pdf"}},
      {"backslash is literal", [](Query& q) { q.name = "k\\s"; }, {"back\\slash.mp4"}},
      {"start and end are inclusive",
       [&](Query& q) {
         q.start = base_ + 1h;
         q.end = base_ + 3h;
         q.sort = {"createTime"};
       },
       {"a_b.jpg", "axb.jpg", "sale 50%.pdf"}},
      {"mime and start together",
       [&](Query& q) {
         q.mimes = {"application/pdf"};
         q.start = base_ + 4h;
       },
       {"sale 500.pdf"}},
      {"second key breaks ties", [](Query& q) { q.mimes = {"image/jpeg", "video/mp4"}; q.sort = {"-size", "name"}; },
       {"a_b.jpg", "axb.jpg", "back\\slash.mp4", "front door.mp4"}},
      {"page", [](Query& q) { q.sort = {"createTime"}; q.limit = 2; q.offset = 1; }, {"a_b.jpg", "axb.jpg"}},
      {"nothing matches", [](Query& q) { q.name = "zzz"; }, {}},
  };
  for (const auto& row : rows) {
    // A new query for each row, so no filter carries over from the row before.
    Query q(kNorth);
    row.set(q);
    auto page = S().ListFiles(Ctx(), q);
    ASSERT_TRUE(page) << row.what << ": " << Msg(page.error());
    std::vector<std::string> names;
    for (const auto& f : page->Files) names.push_back(f->File.FileInfo.OriginalName);
    EXPECT_EQ(names, row.names) << row.what;
    EXPECT_EQ(page->Count, static_cast<int>(names.size())) << row.what;
  }

  Query paged(kNorth);
  // Total is the number of matches before paging and Count the number on this page: six files are
  // listed in this domain and two fit the limit.
  paged.limit = 2;
  auto page = S().ListFiles(Ctx(), paged);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Total, 6);
  EXPECT_EQ(page->Count, 2);

  // Exports of one sort value (all made by hand, of one camera): page after page, each is listed
  // once.
  for (int i = 0; i < 40; ++i) add(("tie" + std::to_string(i)).c_str(), "clip.mp4", "video/mp4", base_ + 6h);
  for (const std::vector<std::string>& sort :
       {std::vector<std::string>{"isManual"}, {"-cameraName"}, {"createTime"}, {"-size", "name"}}) {
    SCOPED_TRACE(sort.front());
    std::map<int64_t, int> seen;
    // Offsets run 0, 6, up to 48: the page at 42 holds the last 4 of the 46 exports and the one at
    // 48 is empty. PostgreSQL promises no order among equal rows from one query to the next, so
    // without a unique last sort key an export could show up on two pages and another on none.
    for (int64_t offset = 0; offset < 50; offset += 6) {
      Query q(kNorth);
      q.sort = sort;
      q.limit = 6;
      q.offset = offset;
      auto tied = S().ListFiles(Ctx(), q);
      ASSERT_TRUE(tied) << Msg(tied.error());
      for (const auto& f : tied->Files) ++seen[f->ID];
    }
    EXPECT_EQ(seen.size(), 46u);
    for (const auto& [id, times] : seen) EXPECT_EQ(times, 1) << id;
  }

  Query bad(kNorth);
  // An unknown sort key is refused with an error here instead of falling back to a default order.
  bad.sort = {"title"};
  auto refused = S().ListFiles(Ctx(), bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "unknown.field");
}

// Each of the last two exports misses one condition: u3 is not manual and u4 is ready. u2 was made
// an hour after u1 and so must come first.
TEST_F(FileRecordsTest, UnreadyListHoldsOpenManualExportsNewestFirst) {
  Export(File("u1", false, [&](auto& f) { f.CreationTime = base_; }), [](auto& e) { e.IsManual = true; });
  Export(File("u2", false, [&](auto& f) { f.CreationTime = base_ + 1h; }), [](auto& e) { e.IsManual = true; });
  Export(File("u3", false), [](auto& e) { e.IsManual = false; });
  Export(File("u4", true), [](auto& e) { e.IsManual = true; });

  Query q(kNorth);
  auto page = S().ListUnreadyFiles(Ctx(), q);
  ASSERT_TRUE(page) << Msg(page.error());
  ASSERT_EQ(page->Files.size(), 2u);
  EXPECT_EQ(page->Total, 2);
  // The entries are flat: Name is the file's original name, TargetSize also comes from the file,
  // and Username from the export.
  EXPECT_EQ(page->Files[0]->Name, "u2.mp4");
  EXPECT_EQ(page->Files[0]->TargetSize, 1000);
  EXPECT_EQ(page->Files[0]->Username, "ann");
  EXPECT_EQ(page->Files[1]->Name, "u1.mp4");

  // A domain without such exports gives an empty page with total 0, not an error.
  Query none(kSouth);
  auto empty = S().ListUnreadyFiles(Ctx(), none);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Files.empty());
  EXPECT_EQ(empty->Total, 0);
}

// The window leaves out its start and includes its end, so windows that follow one another report
// each expiry once. With a day's window from base_, an expiry at base_ is out, one at base_ + 24h
// is in and one a second later is out.
TEST_F(FileRecordsTest, ManualExportsToNotifyLieAfterTheStartAndUpToTheEnd) {
  const model::Time after = base_, until = base_ + 24h;
  // The expiry and the user belong to the file record and the manual flag to the export, so the
  // read has to test both sides of the join.
  auto add = [&](const char* key, std::optional<model::Time> expire, bool manual, int64_t user) {
    Export(File(key, true, [&](auto& f) {
             f.ExpireTime = expire;
             f.UserID = user;
           }),
           [&](auto& e) { e.IsManual = manual; });
  };
  add("at-after", after, true, kAnn);
  add("at-until", until, true, kAnn);
  add("inside", after + 1h, true, kAnn);
  add("beyond", until + 1s, true, kAnn);
  // No expiry compares as neither before nor after, so such an export never needs a notice.
  add("never", std::nullopt, true, kAnn);
  add("automatic", after + 1h, false, kAnn);
  add("other user", after + 1h, true, kBob);

  auto got = S().GetManualExportFilesNeedNotify(Ctx(), kAnn, after, until);
  ASSERT_TRUE(got) << Msg(got.error());
  std::set<std::string> keys;
  for (const auto& e : *got) keys.insert(e.File.FileInfo.Key);
  EXPECT_EQ(keys, (std::set<std::string>{"at-until", "inside"}));
}

// A correct password given against an old digest is also the moment to replace it, since only then
// is the plain text at hand to hash again. The order matters: the wrong attempt comes first to
// show that it leaves the digest in place.
TEST_F(FileRecordsTest, SharePasswordOldDigestOpensOnceAndIsReplacedBySaltedHash) {
  auto f = File("shared", true);
  // The older unsalted digest: MD5("secret").
  auto e = Export(f, [](auto& x) { x.AccessPassword = "5eb65d433a752f20d1da4eb86c784c8a"; });

  // Differs from the password only in the case of one letter. A wrong password is an ordinary
  // false and not an error, so callers must look at the value as well as at the result.
  auto wrong = S().CheckExportAccessPassword(Ctx(), e, "Secret");
  ASSERT_TRUE(wrong) << Msg(wrong.error());
  EXPECT_FALSE(*wrong);
  EXPECT_EQ(Text(fmt::format("SELECT access_password FROM mm_export_file WHERE id = {}", e.ID)),
            "5eb65d433a752f20d1da4eb86c784c8a");

  auto ok = S().CheckExportAccessPassword(Ctx(), e, "secret");
  ASSERT_TRUE(ok) << Msg(ok.error());
  EXPECT_TRUE(*ok);
  // Read again from the database, because the checks that follow must run against the hash that
  // was stored and not the digest first put in e.
  auto stored = S().FindFileByID(Ctx(), e.ID);
  ASSERT_TRUE(stored);
  ASSERT_TRUE(stored->AccessPassword);
  // "$y$" is the prefix by which crypt marks a yescrypt hash.
  EXPECT_TRUE(stored->AccessPassword->starts_with("$y$")) << *stored->AccessPassword;
  EXPECT_EQ(stored->AccessPassword->find("secret"), std::string::npos);

  // From now on the salted hash decides.
  auto again = S().CheckExportAccessPassword(Ctx(), *stored, "secret");
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  // After the replacement the digest is just another wrong password: knowing the old stored value
  // does not open the export.
  auto stale = S().CheckExportAccessPassword(Ctx(), *stored, "5eb65d433a752f20d1da4eb86c784c8a");
  ASSERT_TRUE(stale);
  EXPECT_FALSE(*stale);

  model::MmExportFile open = *stored;
  // An export without a password is not opened by an empty one; the answer is false, so a caller
  // must handle exports without a password before asking.
  open.AccessPassword.reset();
  auto noPassword = S().CheckExportAccessPassword(Ctx(), open, "");
  ASSERT_TRUE(noPassword);
  EXPECT_FALSE(*noPassword);
}

// Covers the hash functions by the form of the stored value: a salted hash, an old digest in
// either letter case, or something that is neither and never matches.
TEST(SlowHash, HashesAreSaltedAndCheckedWhateverTheirForm) {
  auto a = slowhash::HashPassword("pa55 word");
  auto b = slowhash::HashPassword("pa55 word");
  ASSERT_TRUE(a && b);
  // The same password gives two different hashes because each has its own salt, so stored values
  // cannot be compared with each other; only CheckPassword can decide.
  EXPECT_NE(*a, *b);
  // `legacy` describes the stored value and not the outcome: it is true for an old digest even
  // when the password is wrong, so a caller may replace the hash only when `ok` is true too. An
  // empty stored value does not match an empty password, and plain text does not match itself.
  struct Row {
    std::string stored, password;
    bool ok, legacy;
  } rows[] = {
      {*a, "pa55 word", true, false},
      {*b, "pa55 word", true, false},
      {*a, "pa55 Word", false, false},
      {"5EF50BDFAEBA5BE9DABDC9804099A663", "secret", true, true},
      {"5eb65d433a752f20d1da4eb86c784c8a", "secreT", false, true},
      {"", "", false, false},
      {"plain text", "plain text", false, false},
      {"$y$broken", "x", false, false},
  };
  for (const auto& row : rows) {
    auto check = slowhash::CheckPassword(row.stored, row.password);
    EXPECT_EQ(check.ok, row.ok) << row.stored << " / " << row.password;
    EXPECT_EQ(check.legacy, row.legacy) << row.stored;
  }
  // The explicit length keeps the zero byte inside the string. A function that takes C strings
  // would stop there and hash just "a", so such a password is refused instead of being cut short.
  EXPECT_FALSE(slowhash::HashPassword(std::string("a\0b", 3)));
  // A password of 513 characters is refused as well, and not shortened to one that fits.
  EXPECT_FALSE(slowhash::HashPassword(std::string(513, 'x')));
}

}  // namespace
}  // namespace zc::store::fixture
