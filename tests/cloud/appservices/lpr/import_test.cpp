// Numbers from xlsx and CSV files in the background, the user's task record, and the CSV export.
#include "fixture.h"

#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <latch>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "cloud/appservices/lpr/import.h"
#include "cloud/appservices/lpr/internal.h"
#include "cloud/util/kvstore/kvstore.h"
#include "cloud/store/postgres/store.h"
#include "common/io/io.h"
#include "common/pg/tx.h"
#include "common/redis/client.h"
#include "common/unavailable.h"
#include "common/xlsx/turn.h"
#include "support/redis_server.h"
#include "support/system.h"
#include "support/zip_archive.h"

namespace zc::appservices::lpr::testing {
namespace {

// A workbook with the sheets given (rows of text cells; an empty row is left out).
std::string Workbook(const std::vector<std::pair<std::string, std::vector<std::vector<std::string>>>>& sheets) {
  const auto path = std::filesystem::temp_directory_path() / ("plates-" + std::to_string(::getpid()) + ".xlsx");
  lxw_workbook* wb = workbook_new(path.c_str());
  for (const auto& [name, rows] : sheets) {
    lxw_worksheet* ws = workbook_add_worksheet(wb, name.c_str());
    for (size_t r = 0; r < rows.size(); ++r) {
      for (size_t c = 0; c < rows[r].size(); ++c) worksheet_write_string(ws, r, c, rows[r][c].c_str(), nullptr);
    }
  }
  EXPECT_EQ(workbook_close(wb), LXW_NO_ERROR);
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  std::filesystem::remove(path);
  return out.str();
}

class ImportTest : public PlatesTest {
 protected:
  void SetUp() override {
    PlatesTest::SetUp();
    owner = MakeUser("importer");
    auto [group, path] = Group("1", "import");
    auto [d, leaf] = Domain(owner, path, "import-domain");
    domain = d;
    Grant(owner, group, "canBindLPRListToDomainNode");
    auto made = app->CreateLPRList(*Ctx(), owner, {.Name = "Imported"});
    ASSERT_TRUE(made);
    list = *made;
    ASSERT_FALSE(app->BulkCreateLPRListsBindToDomainNodes(*Ctx(), owner, {list.ID}, {group}));
    ASSERT_FALSE(app->DeleteNumbersFromFileTask(*Ctx(), owner));
    queue->Clear();
  }
  // Starts an import and waits for its end; the task record then.
  model::AddNumbersFromFileTask Run(const std::string& bytes, bool excel) {
    io::ViewReader body(bytes);
    auto started = app->CreateNumbersFromFileAsync(*Ctx(), owner, body, excel, list.ID);
    EXPECT_TRUE(started) << started.error().Message();
    if (!started) return {};
    EXPECT_EQ(started->Status, "running");
    app->WaitImports();
    auto task = app->GetAddNumbersFromFileTask(*Ctx(), owner);
    EXPECT_TRUE(task) << task.error().Message();
    return task ? *task : model::AddNumbersFromFileTask{};
  }
  std::string Count(const std::string& where = "") {
    return Text("SELECT count(*)::text FROM lpr_number WHERE history_time IS NULL AND lpr_list_id = " +
                std::to_string(list.ID) + where);
  }
  model::User owner;
  model::Domain domain;
  model::LPRList list;
};

TEST_F(ImportTest, ACSVOfGoodRowsIsSavedInBatchesAnnouncedOnceAndAudited) {
  std::string csv;
  for (int i = 0; i < 2500; ++i) csv += "n" + std::to_string(i) + ",c" + std::to_string(i) + "\n";
  csv += "N0,later wins\r\n\n";  // a repeat in a later batch; an empty line is no record
  auto task = Run(csv, false);
  EXPECT_EQ(task.Status, "done");
  EXPECT_TRUE(task.Errors.empty());
  EXPECT_EQ(Count(), "2500");
  EXPECT_EQ(Count(" AND number = 'N0' AND comment = 'later wins'"), "1");
  EXPECT_EQ(NeedSync(*queue), (std::vector<std::vector<int64_t>>{{domain.ID}}));
  auto audits = Audits();
  ASSERT_FALSE(audits.empty());
  EXPECT_NE(audits.back().find("audit.lpr.list.number.add.from.file.task.success"), std::string::npos) << audits.back();
  EXPECT_NE(audits.back().find("\"addedNumbersCount\":2501"), std::string::npos) << audits.back();
}

TEST_F(ImportTest, RefusedRowsEndTheTaskInErrorWhileTheGoodRowsAreSavedAndAnnounced) {
  const std::string csv =
      "number,comment,expiry\n"                              // a title row is data: its expiry is no time
      "\xd0\x90\xd0\x92\xd0\xa1" "1, Cyr ,2099-01-01T00:00:00.5Z\n"  // АВС1 -> ABC1
      "\xd0\x96" "1\n"
      "\"Q,1\"\n"
      "," + std::string(10, 'x') + "\n" +
      std::string(60, 'L') + "\n"
      "P1,,2001-01-01T00:00:00Z\n"
      "**\n"
      "K1," + std::string(256, 'c') + "\n" +
      std::string(48, 'L') + "\xc8\xbf\n"  // 50 bytes, 51 in capitals: the stored form is too long
      "GOOD2\n";
  auto task = Run(csv, false);
  EXPECT_EQ(task.Status, "error");
  EXPECT_EQ(task.Errors, (std::vector<std::string>{
                             "record #1: invalid expiration time",
                             "record #3: incorrect symbol '\xd0\x96' in plate number",
                             "record #4: incorrect symbol ',' in plate number",
                             "record #5: number is empty",
                             "record #6: number len should be at [1..50]",
                             "record #7: the expiration time has passed",
                             "record #8: plate number cannot consist of only wildcard characters",
                             "record #9: comment in body should be at most 255 chars long",
                             "record #10: number len should be at [1..50]",
                         }));
  EXPECT_EQ(Count(), "2");
  EXPECT_EQ(Count(" AND number = 'ABC1' AND comment = 'Cyr' AND expires_at IS NOT NULL"), "1");
  EXPECT_EQ(NeedSync(*queue), (std::vector<std::vector<int64_t>>{{domain.ID}})) << "saved rows are announced";
  EXPECT_TRUE(Audits().empty() || Audits().back().find("from.file.task") == std::string::npos);

  // A broken record ends the reading with its number.
  task = Run("A1\nB\"2\nC3\n", false);
  EXPECT_EQ(task.Status, "error");
  EXPECT_EQ(task.Errors, (std::vector<std::string>{"record #2: failed to read csv data"}));
}

// Lines ended by a carriage return alone (as older Mac programs save CSV) are records of their
// own, and a number that holds a control character (a line break inside quotes or a workbook's
// cell, a tab, DEL) is refused by its row as other refused symbols are.
TEST_F(ImportTest, BareCarriageReturnsEndRecordsAndControlCharactersAreRefusedByTheirRow) {
  struct Case {
    const char* name;
    std::string bytes;
    bool excel;
    std::vector<std::string> errors;
    std::set<std::string> saved;
  };
  const Case cases[] = {
      {"carriage returns alone", "CR1\rCR2,c2\rCR3\r", false, {}, {"CR1", "CR2", "CR3"}},
      {"line ends of all kinds", "M1\r\nM2\rM3\n\rM4", false, {}, {"M1", "M2", "M3", "M4"}},
      {"control characters in CSV",
       "T\tAB\n\"L\nF\"\n\"C\rR\"\nD\x7f" "1\nE\x01" "1\nOK1\n",
       false,
       {"record #1: incorrect symbol '\\t' in plate number", "record #2: incorrect symbol '\\n' in plate number",
        "record #3: incorrect symbol '\\r' in plate number", "record #4: incorrect symbol '\\x7f' in plate number",
        "record #5: incorrect symbol '\\x01' in plate number"},
       {"OK1"}},
      {"a line break in a workbook's cell", Workbook({{"S", {{"W\nX"}, {"OK2"}}}}), true,
       {"row #1 in sheet 'S': incorrect symbol '\\n' in plate number"}, {"OK2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("UPDATE lpr_number SET history_time = now() WHERE history_time IS NULL AND lpr_list_id = " +
         std::to_string(list.ID));
    auto task = Run(c.bytes, c.excel);
    EXPECT_EQ(task.Status, c.errors.empty() ? "done" : "error");
    EXPECT_EQ(task.Errors, c.errors);
    std::set<std::string> saved;
    auto ctx = Ctx();
    auto numbers = S().GetNumbersByLPRList(*ctx, list.ID);
    ASSERT_TRUE(numbers) << numbers.error().Message();
    for (const auto& n : *numbers) saved.insert(n.Number);
    EXPECT_EQ(saved, c.saved);
    ASSERT_FALSE(app->DeleteNumbersFromFileTask(*Ctx(), owner));
  }
}

// Bytes PostgreSQL cannot hold as text (NUL, broken UTF-8) would fail the whole batch of the
// row that carries them: the row alone is refused, the rest of its batch is saved. The byte order
// mark a spreadsheet writes at the head of a UTF-8 CSV file is not taken into the first number.
TEST_F(ImportTest, TextTheStoreCannotHoldIsRefusedByItsRowAlone) {
  const std::string csv = std::string("\xEF\xBB\xBFG1,fine\n") +  // a byte order mark is no part of G1
                          "G2,nul" + std::string(1, '\0') + "here\n"
                          "G3,broken \xc3\x28 text\n"
                          "G" + std::string(1, '\0') + "4\n"
                          "G5\xff\n"
                          "G6,\xd0\x9a\xd0\xb8\xd1\x80\n";  // Cyrillic in a comment is text like any other
  auto task = Run(csv, false);
  EXPECT_EQ(task.Status, "error");
  EXPECT_EQ(task.Errors, (std::vector<std::string>{
                             "record #2: comment holds a NUL byte",
                             "record #3: comment is not valid UTF-8",
                             "record #4: number holds a NUL byte",
                             "record #5: number is not valid UTF-8",
                         }));
  EXPECT_EQ(Count(), "2");
  EXPECT_EQ(Count(" AND number IN ('G1', 'G6')"), "2");
  EXPECT_EQ(NeedSync(*queue), (std::vector<std::vector<int64_t>>{{domain.ID}}));
}

// A file of thousands of refused rows keeps the first thousand texts and counts the rest in one,
// so that its task record stays a page, not the file again many times over.
TEST_F(ImportTest, ThousandsOfRefusedRowsKeepAThousandTextsAndCountTheRest) {
  std::string csv = "GOOD\n";
  for (int i = 0; i < 2500; ++i) csv += "**\n";
  auto task = Run(csv, false);
  EXPECT_EQ(task.Status, "error");
  ASSERT_EQ(task.Errors.size(), 1001u);
  EXPECT_EQ(task.Errors.front(), "record #2: plate number cannot consist of only wildcard characters");
  EXPECT_EQ(task.Errors[999], "record #1001: plate number cannot consist of only wildcard characters");
  EXPECT_EQ(task.Errors.back(), "1500 more rows refused");
  EXPECT_EQ(Count(), "1");
}

TEST_F(ImportTest, AWorkbookIsReadSheetBySheetAndKeepsTheExpiryOfKnownNumbers) {
  ASSERT_TRUE(app->AddNumbersToList(*Ctx(), owner, list.ID,
                                    {{.Comment = std::string("old"), .Number = "KNOWN",
                                      .ExpiresAt = Time::Now() + std::chrono::hours(3)}}));
  auto book = Workbook({{"First", {{"KNOWN", ""}, {"x1", "one"}}},
                        {"Second", {{"y1"}, {"y2", "", "2099-05-05T10:00:00+02:00"}, {"\xd0\x96"}}}});
  auto task = Run(book, true);
  EXPECT_EQ(task.Status, "error");
  EXPECT_EQ(task.Errors, (std::vector<std::string>{"row #3 in sheet 'Second': incorrect symbol '\xd0\x96' in plate number"}));
  EXPECT_EQ(Count(), "4");
  EXPECT_EQ(Count(" AND number = 'KNOWN' AND comment IS NULL AND expires_at IS NOT NULL"), "1");
  EXPECT_EQ(Count(" AND number = 'Y2' AND expires_at = '2099-05-05T08:00:00Z'"), "1");

  io::ViewReader junk("not a workbook");
  EXPECT_EQ(KeyOf(app->CreateNumbersFromFileAsync(*Ctx(), owner, junk, true, list.ID).error()), "error.parse.import.file");
}

// A row's number is the one the sheet gives it, however far it lies beyond the row before: a
// file of a few rows numbered up to the largest number a row can carry is read in as many steps as
// it has rows (not one step for every number skipped), and its refusals name the rows by those
// numbers. Rows that hold no cells pass without a refusal, and every sheet is read.
TEST_F(ImportTest, RowsFarApartAreReadAsTheRowsTheSheetHolds) {
  const std::string workbook =
      R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)"
      R"(<sheet name="Far" sheetId="1" r:id="rId1"/><sheet name="Near" sheetId="2" r:id="rId2"/></sheets></workbook>)";
  const std::string rels =
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="worksheet" Target="worksheets/far.xml"/>)"
      R"(<Relationship Id="rId2" Type="worksheet" Target="worksheets/near.xml"/></Relationships>)";
  auto cell = [](const std::string& text) { return R"(<c t="inlineStr"><is><t>)" + text + "</t></is></c>"; };
  const std::string far = R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)"
                          R"(<row r="1">)" + cell("FAR1") + R"(</row><row r="4000000000"/>)"
                          R"(<row r="4000000001">)" + cell("**") + "</row>"
                          R"(<row r="18446744073709551615">)" + cell("FAR2") + "</row></sheetData></worksheet>";
  const std::string near = R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)"
                           R"(<row r="2">)" + cell("NEAR1") + R"(</row><row r="9">)" + cell("\xd0\x96") + "</row>"
                           "</sheetData></worksheet>";
  auto task = Run(zc::testing::ZipArchive({{"xl/workbook.xml", workbook},
                                           {"xl/_rels/workbook.xml.rels", rels},
                                           {"xl/worksheets/far.xml", far},
                                           {"xl/worksheets/near.xml", near}}),
                  true);
  EXPECT_EQ(task.Status, "error");
  EXPECT_EQ(task.Errors, (std::vector<std::string>{
                             "row #4000000001 in sheet 'Far': plate number cannot consist of only wildcard characters",
                             "row #9 in sheet 'Near': incorrect symbol '\xd0\x96' in plate number",
                         }));
  EXPECT_EQ(Count(), "3");
  EXPECT_EQ(Count(" AND number IN ('FAR1', 'FAR2', 'NEAR1')"), "3");
}

TEST_F(ImportTest, StartsAreRefusedForTooBigFilesRunningTasksAndForeignLists) {
  std::string big(11'534'336, 'A');
  big += "\n";
  io::ViewReader tooBig(big);
  EXPECT_EQ(KeyOf(app->CreateNumbersFromFileAsync(*Ctx(), owner, tooBig, false, list.ID).error()),
            "error.too.big.import.file");
  big.pop_back();
  // Exactly 11 MiB is read (one record of a number too long: the task ends in error).
  auto task = Run(big, false);
  EXPECT_EQ(task.Status, "error");

  auto stranger = MakeUser("stranger");
  io::ViewReader small("A1\n");
  EXPECT_EQ(KeyOf(app->CreateNumbersFromFileAsync(*Ctx(), stranger, small, false, list.ID).error()),
            "error.permission.denied.edit.lists");
  EXPECT_EQ(KeyOf(app->GetAddNumbersFromFileTask(*Ctx(), stranger).error()), "error.add.numbers.task.not.found");

  // While an import runs, its record refuses a second start and its removal (the record is saved
  // "running" before the start returns). The import is held at its first write by a lock on the
  // numbers' table, taken by another connection, until both calls have been made: it is running
  // however slowly the machine goes, and once the lock goes it ends.
  {
    auto holder = pg::Tx::Begin(S().DBPool(), Context());
    ASSERT_TRUE(holder) << holder.error().Message();
    ASSERT_FALSE((*holder)->RunScript(Context(), "LOCK TABLE lpr_number IN EXCLUSIVE MODE"));
    io::ViewReader body("S1\nS2\n");
    ASSERT_TRUE(app->CreateNumbersFromFileAsync(*Ctx(), owner, body, false, list.ID));
    io::ViewReader second("A2\n");
    auto refused = app->CreateNumbersFromFileAsync(*Ctx(), owner, second, false, list.ID);
    auto removal = app->DeleteNumbersFromFileTask(*Ctx(), owner);
    EXPECT_FALSE((*holder)->Rollback(Context()));
    app->WaitImports();
    ASSERT_FALSE(refused);
    EXPECT_EQ(KeyOf(refused.error()), "error.exist.running.add.numbers.from.excel.task");
    EXPECT_EQ(KeyOf(removal), "error.exist.running.add.numbers.from.excel.task");
    auto held = app->GetAddNumbersFromFileTask(*Ctx(), owner);
    ASSERT_TRUE(held) << held.error().Message();
    EXPECT_EQ(held->Status, "done");
    EXPECT_EQ(Count(" AND number IN ('S1', 'S2')"), "2");
  }
  ASSERT_FALSE(app->DeleteNumbersFromFileTask(*Ctx(), owner));
  EXPECT_EQ(KeyOf(app->GetAddNumbersFromFileTask(*Ctx(), owner).error()), "error.add.numbers.task.not.found");
  EXPECT_FALSE(app->DeleteNumbersFromFileTask(*Ctx(), owner)) << "removing no task succeeds";
}

// A body whose first read starts another import of the same user (held at its first write), so
// that the start reading it has passed its look at the user's record and finds the place taken.
struct StartsAnotherFirst final : io::Reader {
  StartsAnotherFirst(std::function<void()> other, std::string_view rest) : other(std::move(other)), rest(rest) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (other) std::exchange(other, nullptr)();
    return rest.Read(buf, n);
  }
  std::function<void()> other;
  io::ViewReader rest;
};

// A start takes the user's place before it unpacks a workbook: one that finds the place taken by
// a start made meanwhile is refused without unpacking (a workbook of a few hundred kilobytes may
// hold hundreds of megabytes of shared texts), and one whose workbook cannot be read gives the
// place back, the user's record as it was.
TEST_F(ImportTest, AStartTakesThePlaceBeforeItUnpacksItsWorkbook) {
  const std::string broken = "PK\x03\x04 not a workbook at all";
  for (const bool redis : {true, false}) {
    SCOPED_TRACE(redis ? "Redis" : "memory");
    auto p = params;
    if (!redis) p.Redis = nullptr;
    auto built = AppService::New(std::move(p));
    ASSERT_TRUE(built) << built.error().Message();
    auto service = *built;
    ASSERT_FALSE(service->DeleteNumbersFromFileTask(*Ctx(), owner));

    io::ViewReader good(redis ? "RB1\n" : "MB1\n");
    ASSERT_TRUE(service->CreateNumbersFromFileAsync(*Ctx(), owner, good, false, list.ID));
    service->WaitImports();
    io::ViewReader unreadable(broken);
    auto refused = service->CreateNumbersFromFileAsync(*Ctx(), owner, unreadable, true, list.ID);
    ASSERT_FALSE(refused);
    EXPECT_EQ(KeyOf(refused.error()), "error.parse.import.file");
    auto task = service->GetAddNumbersFromFileTask(*Ctx(), owner);
    ASSERT_TRUE(task) << task.error().Message();
    EXPECT_EQ(task->Status, "done") << "the record of the import before is kept";

    // The place is free again: a start made meanwhile takes it, held at its first write.
    auto holder = pg::Tx::Begin(S().DBPool(), Context());
    ASSERT_TRUE(holder) << holder.error().Message();
    ASSERT_FALSE((*holder)->RunScript(Context(), "LOCK TABLE lpr_number IN EXCLUSIVE MODE"));
    Result<model::AddNumbersFromFileTask> other = Fail(NewError("not started"));
    io::ViewReader otherBody(redis ? "RB2\n" : "MB2\n");
    StartsAnotherFirst body(
        [&] { other = service->CreateNumbersFromFileAsync(*Ctx(), owner, otherBody, false, list.ID); }, broken);
    auto late = service->CreateNumbersFromFileAsync(*Ctx(), owner, body, true, list.ID);
    EXPECT_FALSE((*holder)->Rollback(Context()));
    service->WaitImports();
    ASSERT_TRUE(other) << other.error().Message();
    ASSERT_FALSE(late);
    EXPECT_EQ(KeyOf(late.error()), "error.exist.running.add.numbers.from.excel.task") << "refused before it unpacked";
    task = service->GetAddNumbersFromFileTask(*Ctx(), owner);
    ASSERT_TRUE(task) << task.error().Message();
    EXPECT_EQ(task->Status, "done");
    EXPECT_EQ(Count(redis ? " AND number IN ('RB1', 'RB2')" : " AND number IN ('MB1', 'MB2')"), "2");
    ASSERT_FALSE(service->DeleteNumbersFromFileTask(*Ctx(), owner));
  }
}

// The workbooks of imports are read in turn within the process's bound (which the device
// workbooks share): a start waits for its workbook's turn and, past its wait, is refused as busy
// (503, ask again) with the user's place given back, so a CSV start (which needs no turn) is taken
// at once. The turn a start takes is held until its import has read the workbook to its end, and
// given back then, with the allocator's free pages.
TEST_F(ImportTest, WorkbooksAreReadInTurnWithinTheProcesssBound) {
  using namespace std::chrono_literals;
  auto p = params;
  p.WorkbookTurnWait = 200ms;
  auto built = AppService::New(std::move(p));
  ASSERT_TRUE(built) << built.error().Message();
  auto service = *built;
  ASSERT_FALSE(service->DeleteNumbersFromFileTask(*Ctx(), owner));
  const auto& budget = xlsx::ProcessUnpackBudget();
  const std::string book = Workbook({{"Plates", {{"TURN1", "read in turn"}}}});
  {
    auto others = budget->Take(Context(), budget->Limit());  // as if other workbooks were being read
    ASSERT_TRUE(others);
    io::ViewReader body(book);
    auto refused = service->CreateNumbersFromFileAsync(*Ctx(), owner, body, true, list.ID);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), ErrUnavailable())) << refused.error().Message();
    io::ViewReader csv("TURN2\n");
    ASSERT_TRUE(service->CreateNumbersFromFileAsync(*Ctx(), owner, csv, false, list.ID));
    service->WaitImports();
    EXPECT_EQ(budget->Held(), budget->Limit());
  }
  EXPECT_EQ(budget->Held(), 0u);

  // The import is held at its first write by a lock on the numbers' table: its turn is held.
  auto holder = pg::Tx::Begin(S().DBPool(), Context());
  ASSERT_TRUE(holder) << holder.error().Message();
  ASSERT_FALSE((*holder)->RunScript(Context(), "LOCK TABLE lpr_number IN EXCLUSIVE MODE"));
  const size_t trims = budget->Trims();
  io::ViewReader body(book);
  auto started = service->CreateNumbersFromFileAsync(*Ctx(), owner, body, true, list.ID);
  ASSERT_TRUE(started) << started.error().Message();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(budget->Held(), xlsx::Options{}.max_unpacked_bytes);
  EXPECT_FALSE((*holder)->Rollback(Context()));
  service->WaitImports();
  EXPECT_EQ(budget->Held(), 0u);
  EXPECT_GT(budget->Trims(), trims);
  auto task = service->GetAddNumbersFromFileTask(*Ctx(), owner);
  ASSERT_TRUE(task) << task.error().Message();
  EXPECT_EQ(task->Status, "done");
  EXPECT_EQ(Count(" AND number IN ('TURN1', 'TURN2')"), "2");
  ASSERT_FALSE(service->DeleteNumbersFromFileTask(*Ctx(), owner));
}

// Starts of one user's import made at the same moment: one is taken, every other is refused as a
// start while an import runs is, with the task store in Redis and in memory. With Redis, the
// server holds every write back (CLIENT PAUSE WRITE, reads go on) until each start has looked at
// the user's record and waits on its write, then lets them all go: a start that looked first and
// wrote after would be taken beside the others. The import taken is held at its first write by a
// lock on the numbers' table until every start has answered.
TEST_F(ImportTest, StartsMadeAtOnceTakeTheUsersPlaceOnce) {
  constexpr int kStarts = 10;
  for (const bool redis : {true, false}) {
    SCOPED_TRACE(redis ? "Redis" : "memory");
    auto p = params;
    redis::ClientPtr admin;
    if (redis) {
      // A server of the test's own: its writes are held back without holding other tests'.
      redis::InitParams rp;
      rp.Addr = "127.0.0.1:" + std::to_string(zc::testing::OwnRedisPort());
      rp.PoolSize = kStarts * 2;
      auto own = redis::InitRedisClient(Context(), rp);
      ASSERT_TRUE(own) << own.error().Message();
      rp.PoolSize = 1;
      auto other = redis::InitRedisClient(Context(), rp);
      ASSERT_TRUE(other) << other.error().Message();
      p.Redis = *own;
      admin = *other;
    } else {
      p.Redis = nullptr;
    }
    auto built = AppService::New(std::move(p));
    ASSERT_TRUE(built) << built.error().Message();
    auto service = *built;
    auto holder = pg::Tx::Begin(S().DBPool(), Context());
    ASSERT_TRUE(holder) << holder.error().Message();
    ASSERT_FALSE((*holder)->RunScript(Context(), "LOCK TABLE lpr_number IN EXCLUSIVE MODE"));
    if (admin) ASSERT_TRUE(admin->Do(Context(), {"CLIENT", "PAUSE", "2000", "WRITE"}));

    std::vector<Result<model::AddNumbersFromFileTask>> answers(kStarts, Fail(NewError("not answered")));
    std::latch ready(kStarts);
    std::vector<std::thread> starts;
    for (int i = 0; i < kStarts; ++i) {
      starts.emplace_back([&, i] {
        const std::string file = (redis ? "AR" : "AM") + std::to_string(i) + "\n";
        io::ViewReader body(file);
        ready.arrive_and_wait();
        answers[i] = service->CreateNumbersFromFileAsync(*Ctx(), owner, body, false, list.ID);
      });
    }
    if (admin) {
      auto held = [&] {
        auto info = admin->Do(Context(), {"INFO", "clients"});
        return info && info->str.find("blocked_clients:" + std::to_string(kStarts) + "\r") != std::string::npos;
      };
      EXPECT_TRUE(zc::testing::Eventually(held, std::chrono::milliseconds(1500))) << "the starts did not all reach their writes";
      ASSERT_TRUE(admin->Do(Context(), {"CLIENT", "UNPAUSE"}));
    }
    for (auto& t : starts) t.join();
    EXPECT_FALSE((*holder)->Rollback(Context()));
    service->WaitImports();

    std::vector<int> taken;
    for (int i = 0; i < kStarts; ++i) {
      if (answers[i]) {
        taken.push_back(i);
        EXPECT_EQ(answers[i]->Status, "running");
      } else {
        EXPECT_EQ(KeyOf(answers[i].error()), "error.exist.running.add.numbers.from.excel.task")
            << answers[i].error().Message();
        EXPECT_EQ(StatusOf(answers[i].error()), 403);
      }
    }
    ASSERT_EQ(taken.size(), 1u) << "starts taken at once";
    // The one taken imports its file alone.
    const std::string prefix = redis ? "AR" : "AM";
    EXPECT_EQ(Count(" AND number LIKE '" + prefix + "%'"), "1");
    EXPECT_EQ(Count(" AND number = '" + prefix + std::to_string(taken[0]) + "'"), "1");
    auto task = service->GetAddNumbersFromFileTask(*Ctx(), owner);
    ASSERT_TRUE(task) << task.error().Message();
    EXPECT_EQ(task->Status, "done");
    ASSERT_FALSE(service->DeleteNumbersFromFileTask(*Ctx(), owner));
  }
}

// What a start finds of the user's record and its lease in Redis, as another process may have
// left them: a running record whose lease lapsed (its process gone) is replaced at once, one whose
// lease lives holds the place, and a record of an import that ended holds nothing, though its
// lease has not lapsed yet.
TEST_F(ImportTest, AStartReplacesTheRecordOfAnImportNoProcessRuns) {
  struct Case {
    const char* name;
    const char* record;  // its status, or none
    bool lease;
    bool taken;
  };
  const Case cases[] = {
      {"no record", nullptr, false, true},
      {"running, its process gone", "running", false, true},
      {"running, its lease live", "running", true, false},
      {"done, its lease not lapsed yet", "done", true, true},
      {"failed", "error", false, true},
  };
  auto tasks = kvstore::NewRedisKVStore<StoredTask>(params.Redis, kvstore::kAddLPRNumbersPrefix);
  auto leases = kvstore::NewRedisKVStore<std::string>(params.Redis, kvstore::kAddLPRNumbersPrefix);
  const std::string taskKey = "user" + std::to_string(owner.ID), leaseKey = taskKey + ":lease";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(tasks->Delete(Context(), taskKey));
    ASSERT_FALSE(leases->Delete(Context(), leaseKey));
    if (c.record) ASSERT_FALSE(tasks->Save(Context(), taskKey, StoredTask{c.record, {}}, std::chrono::minutes(5)));
    if (c.lease) ASSERT_FALSE(leases->Save(Context(), leaseKey, "running", std::chrono::seconds(15)));
    io::ViewReader body("DEAD1\n");
    auto started = app->CreateNumbersFromFileAsync(*Ctx(), owner, body, false, list.ID);
    app->WaitImports();
    auto task = app->GetAddNumbersFromFileTask(*Ctx(), owner);
    ASSERT_TRUE(task) << task.error().Message();
    if (c.taken) {
      ASSERT_TRUE(started) << started.error().Message();
      EXPECT_EQ(task->Status, "done");
    } else {
      ASSERT_FALSE(started);
      EXPECT_EQ(KeyOf(started.error()), "error.exist.running.add.numbers.from.excel.task");
      EXPECT_EQ(task->Status, "running") << "the live import's record stays";
      EXPECT_EQ(KeyOf(app->DeleteNumbersFromFileTask(*Ctx(), owner)), "error.exist.running.add.numbers.from.excel.task");
    }
  }
  ASSERT_FALSE(leases->Delete(Context(), leaseKey));
}

// An import that stalls until its lease lapses (its process paused, Redis out of reach) while a
// later start takes the user's place: the later import's record stands, its end included, and the
// stalled import writes no more numbers once it learns that it lost the place (the batch it was
// writing stays). The stalled import is held at its first batch by a lock on its list's row and
// its lease is removed as its lapse would remove it; the later import, into another list, ends in
// error with a text of its own. The stalled one is let go at once (it learns at its save after
// that batch), or once its renewal has come, the later import's lease having lapsed after its end
// (it learns there, and renews nothing).
TEST_F(ImportTest, AStalledImportWhosePlaceWasTakenLeavesTheLaterImportsRecord) {
  struct Case {
    const char* name;
    const char* prefix;  // of the stalled import's numbers
    bool afterRenewal;
  };
  const Case cases[] = {
      {"let go at once", "SA", false},
      {"let go after its renewal", "SB", true},
  };
  auto leases = kvstore::NewRedisKVStore<std::string>(params.Redis, kvstore::kAddLPRNumbersPrefix);
  const std::string leaseKey = "user" + std::to_string(owner.ID) + ":lease";
  auto other = app->CreateLPRList(*Ctx(), owner, {.Name = "Later"});
  ASSERT_TRUE(other) << other.error().Message();
  const model::AddNumbersFromFileTask laterEnd{.Status = "error", .Errors = {"record #2: number is empty"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file;
    for (int i = 0; i < 1500; ++i) file += c.prefix + std::to_string(i) + "\n";
    auto holder = pg::Tx::Begin(S().DBPool(), Context());
    ASSERT_TRUE(holder) << holder.error().Message();
    ASSERT_FALSE((*holder)->RunScript(Context(), "SELECT id FROM lpr_list WHERE id = " + std::to_string(list.ID) +
                                                     " FOR UPDATE"));
    io::ViewReader body(file);
    const auto stalledAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(app->CreateNumbersFromFileAsync(*Ctx(), owner, body, false, list.ID));
    EXPECT_TRUE(zc::testing::Eventually([&] { return Waiting() >= 1; })) << "the import did not reach its first batch";
    ASSERT_FALSE(leases->Delete(Context(), leaseKey));

    io::ViewReader laterBody("LATER1\n,\n");
    auto later = app->CreateNumbersFromFileAsync(*Ctx(), owner, laterBody, false, other->ID);
    ASSERT_TRUE(later) << "the place of an import whose lease lapsed is free\n" << later.error().Message();
    Result<model::AddNumbersFromFileTask> task = Fail(NewError("not read"));
    EXPECT_TRUE(zc::testing::Eventually([&] {
      task = app->GetAddNumbersFromFileTask(*Ctx(), owner);
      return task && task->Status != "running";
    })) << "the later import did not end";
    ASSERT_TRUE(task) << task.error().Message();
    EXPECT_EQ(task->Status, laterEnd.Status);
    EXPECT_EQ(task->Errors, laterEnd.Errors);

    if (c.afterRenewal) {
      ASSERT_FALSE(leases->Delete(Context(), leaseKey));
      // The stalled import's renewal comes 5 s after its start.
      std::this_thread::sleep_until(stalledAt + std::chrono::seconds(7));
      auto lease = leases->Get(Context(), leaseKey);
      EXPECT_FALSE(lease) << "the stalled import renewed a lease that is not its own";
    }
    EXPECT_FALSE((*holder)->Rollback(Context()));
    app->WaitImports();

    task = app->GetAddNumbersFromFileTask(*Ctx(), owner);
    ASSERT_TRUE(task) << task.error().Message();
    EXPECT_EQ(task->Status, laterEnd.Status) << "the stalled import wrote over the later one's record";
    EXPECT_EQ(task->Errors, laterEnd.Errors);
    EXPECT_EQ(Count(std::string(" AND number LIKE '") + c.prefix + "%'"), "1000")
        << "the stalled import keeps the batch it was writing and writes no other";
    auto audits = Audits();
    EXPECT_TRUE(audits.empty() || audits.back().find("from.file.task") == std::string::npos) << audits.back();
  }
  ASSERT_FALSE(leases->Delete(Context(), leaseKey));
}

// An import and a deletion of its list that meet, in both layers and both orders: a deletion held
// open as the import writes its first batch (the import waits for it, then stops: its list is
// gone), and an import's batch held at its write (by another connection's unfinished insert of the
// same number) as the list is deleted (the deletion waits for the batch, then deletes it too).
// Either way the deleted list keeps no live number.
TEST_F(ImportTest, AnImportAndADeletionOfItsListThatMeetLeaveNoLiveNumberInTheDeletedList) {
  struct Case {
    const char* name;
    bool older;
    bool deletionFirst;
  };
  const Case cases[] = {
      {"an import meets a deletion", false, true},
      {"an older import meets a deletion", true, true},
      {"a deletion meets an import", false, false},
      {"an older deletion meets an import", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto svc = c.older ? Older() : app;
    auto made = svc->CreateLPRList(*Ctx(), owner, {.Name = std::string("Met ") + c.name});
    ASSERT_TRUE(made) << made.error().Message();
    const std::string id = std::to_string(made->ID);
    ASSERT_TRUE(svc->AddNumbersToList(*Ctx(), owner, made->ID, {{.Number = "FIRST1"}}));

    auto tx = pg::Tx::Begin(S().DBPool(), Context());
    ASSERT_TRUE(tx) << tx.error().Message();
    const std::string held =
        c.deletionFirst
            ? "UPDATE lpr_number SET history_time = now() WHERE lpr_list_id = " + id +
                  " AND history_time IS NULL; UPDATE lpr_list SET history_time = now() WHERE id = " + id
            : "INSERT INTO lpr_number (number, lpr_list_id, lpr_list_vms_id, comment, change_time, create_time) "
              "SELECT 'S1', id, vms_id, '', now(), now() FROM lpr_list WHERE id = " + id;
    ASSERT_FALSE((*tx)->RunScript(Context(), held)) << held;

    io::ViewReader body("S1\nS2\n");
    auto started = svc->CreateNumbersFromFileAsync(*Ctx(), owner, body, false, made->ID);
    ASSERT_TRUE(started) << started.error().Message();
    Error deleted;
    std::thread deletion;
    if (!c.deletionFirst) {
      // The import waits on the held insert before the deletion starts.
      EXPECT_TRUE(zc::testing::Eventually([&] { return Waiting() == 1; })) << "the import did not reach its write";
      deletion = std::thread([&] { deleted = svc->DeleteLPRList(*Ctx(), owner, made->ID).second; });
    }
    const int64_t waiters = c.deletionFirst ? 1 : 2;
    const bool met = zc::testing::Eventually([&] { return Waiting() == waiters; });
    if (c.deletionFirst) {
      EXPECT_FALSE((*tx)->Commit(Context()));
    } else {
      EXPECT_FALSE((*tx)->Rollback(Context()));
    }
    svc->WaitImports();
    if (deletion.joinable()) deletion.join();
    EXPECT_TRUE(met) << "the import and the deletion did not meet";
    EXPECT_FALSE(deleted) << deleted.Message();
    auto task = svc->GetAddNumbersFromFileTask(*Ctx(), owner);
    ASSERT_TRUE(task) << task.error().Message();
    if (c.deletionFirst) {
      EXPECT_EQ(task->Status, "error");
      EXPECT_EQ(task->Errors, std::vector<std::string>{"lpr list not found: the list was deleted during the import"});
    } else {
      EXPECT_EQ(task->Status, "done");
      EXPECT_TRUE(task->Errors.empty());
    }
    EXPECT_EQ(Int("SELECT count(*) FROM lpr_number WHERE history_time IS NULL AND lpr_list_id = " + id), 0);
    EXPECT_EQ(Int("SELECT count(*) FROM lpr_list WHERE history_time IS NULL AND id = " + id), 0);
    ASSERT_FALSE(svc->DeleteNumbersFromFileTask(*Ctx(), owner));
  }
}

// Other writers of the list keep its row busy one after another, each holding it until the
// service's change waits behind the next (as two imports do, batch after batch): the change waits
// its turn and is applied, however many come before it, where it once gave up after 32 turns lost
// (the import's batch dropped, the add and the deletion failed with 500).
TEST_F(ImportTest, WritersOfOneListWaitTheirTurnHoweverManyOthersHoldItsRow) {
  enum class Op { kImport, kAdd, kDelete };
  struct Case {
    const char* name;
    Op op;
  };
  const Case cases[] = {
      {"an import's batch", Op::kImport},
      {"an add of numbers", Op::kAdd},
      {"a deletion of the list", Op::kDelete},
  };
  // The connections other than the holders' that wait for a lock, and the holders' that do.
  auto waiting = [&](bool holders) {
    return Int(std::string("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                           "AND datname = current_database() AND application_name ") +
               (holders ? "=" : "<>") + " 'list-row-holder'");
  };
  // Each round the row passes from one holder to the next, the service's change between them in
  // the row's queue; more rounds than the runs the change was once given.
  constexpr int kRounds = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = app->CreateLPRList(*Ctx(), owner, {.Name = std::string("Busy ") + c.name});
    ASSERT_TRUE(made) << made.error().Message();
    const std::string id = std::to_string(made->ID);
    ASSERT_TRUE(app->AddNumbersToList(*Ctx(), owner, made->ID, {{.Number = "FIRST1"}}));
    const std::string touch = "SET LOCAL application_name = 'list-row-holder'; "
                              "UPDATE lpr_list SET change_time = change_time WHERE id = " + id;

    auto holder = pg::Tx::Begin(S().DBPool(), Context());
    ASSERT_TRUE(holder) << holder.error().Message();
    ASSERT_FALSE((*holder)->RunScript(Context(), touch));
    std::shared_ptr<pg::Tx> held = *holder;

    std::atomic<bool> done = false;
    Error err;
    std::thread op([&] {
      if (c.op == Op::kImport) {
        io::ViewReader body("S1\nS2\n");
        auto started = app->CreateNumbersFromFileAsync(*Ctx(), owner, body, false, made->ID);
        if (!started) err = started.error();
        app->WaitImports();
      } else if (c.op == Op::kAdd) {
        auto added = app->AddNumbersToList(*Ctx(), owner, made->ID, {{.Number = "LATE1"}});
        if (!added) err = added.error();
      } else {
        err = app->DeleteLPRList(*Ctx(), owner, made->ID).second;
      }
      done = true;
    });
    int rounds = 0;
    for (; rounds < kRounds; ++rounds) {
      if (!zc::testing::Eventually([&] { return done || waiting(false) == 1; })) break;
      if (done) break;
      auto next = pg::Tx::Begin(S().DBPool(), Context());
      ASSERT_TRUE(next) << next.error().Message();
      Error touched;
      std::thread queued([&] { touched = (*next)->RunScript(Context(), touch); });
      const bool behind = zc::testing::Eventually([&] { return waiting(true) == 1; });
      EXPECT_FALSE(held->Commit(Context()));
      queued.join();
      ASSERT_TRUE(behind) << "the next holder did not queue for the row";
      ASSERT_FALSE(touched) << touched.Message();
      held = *next;
    }
    EXPECT_FALSE(held->Commit(Context()));
    op.join();
    EXPECT_LT(rounds, kRounds) << "the change never got the row";
    EXPECT_FALSE(err) << err.Message();
    const int64_t live = Int("SELECT count(*) FROM lpr_number WHERE history_time IS NULL AND lpr_list_id = " + id);
    if (c.op == Op::kImport) {
      auto task = app->GetAddNumbersFromFileTask(*Ctx(), owner);
      ASSERT_TRUE(task) << task.error().Message();
      EXPECT_EQ(task->Status, "done");
      EXPECT_TRUE(task->Errors.empty()) << task->Errors.front();
      EXPECT_EQ(live, 3);
      ASSERT_FALSE(app->DeleteNumbersFromFileTask(*Ctx(), owner));
    } else if (c.op == Op::kAdd) {
      EXPECT_EQ(live, 2);
    } else {
      EXPECT_EQ(live, 0);
      EXPECT_EQ(Int("SELECT count(*) FROM lpr_list WHERE history_time IS NULL AND id = " + id), 0);
    }
  }
}

// Two users import files of numbers of their own into one list at the same moment, and the list
// is deleted while others import into it: each import ends with every number of its file saved,
// and the deletion succeeds, taking every number saved before it along.
TEST_F(ImportTest, ImportsIntoOneListAtOnceSaveEveryNumberAndADeletionMeetingThemSucceeds) {
  auto second = MakeUser("second", "all");
  auto file = [](char prefix) {
    std::string csv;
    for (int i = 0; i < 6000; ++i) csv += fmt::format("{}{:06d},c{}\n", prefix, i, i);
    return csv;
  };
  const std::string a = file('F'), b = file('G');
  for (bool deletion : {false, true}) {
    SCOPED_TRACE(deletion ? "with a deletion" : "alone");
    auto made = app->CreateLPRList(*Ctx(), owner, {.Name = deletion ? "Both, deleted" : "Both"});
    ASSERT_TRUE(made) << made.error().Message();
    const std::string id = std::to_string(made->ID);
    io::ViewReader bodyA(a), bodyB(b);
    auto startedA = app->CreateNumbersFromFileAsync(*Ctx(), owner, bodyA, false, made->ID);
    auto startedB = app->CreateNumbersFromFileAsync(*Ctx(), second, bodyB, false, made->ID);
    ASSERT_TRUE(startedA) << startedA.error().Message();
    ASSERT_TRUE(startedB) << startedB.error().Message();
    Error deleted;
    if (deletion) {
      // Once both have saved something, so that the deletion meets them at work.
      EXPECT_TRUE(zc::testing::Eventually([&] {
        return Int("SELECT count(DISTINCT left(number, 1)) FROM lpr_number WHERE lpr_list_id = " + id) == 2;
      }));
      deleted = app->DeleteLPRList(*Ctx(), owner, made->ID).second;
    }
    app->WaitImports();
    for (const auto* user : {&owner, &second}) {
      auto task = app->GetAddNumbersFromFileTask(*Ctx(), *user);
      ASSERT_TRUE(task) << task.error().Message();
      if (deletion && task->Status == "error") {
        EXPECT_EQ(task->Errors, std::vector<std::string>{"lpr list not found: the list was deleted during the import"});
      } else {
        EXPECT_EQ(task->Status, "done");
        EXPECT_TRUE(task->Errors.empty()) << task->Errors.front();
      }
      ASSERT_FALSE(app->DeleteNumbersFromFileTask(*Ctx(), *user));
    }
    const int64_t live = Int("SELECT count(*) FROM lpr_number WHERE history_time IS NULL AND lpr_list_id = " + id);
    if (deletion) {
      EXPECT_FALSE(deleted) << deleted.Message();
      EXPECT_EQ(live, 0);
    } else {
      EXPECT_EQ(live, 12000);
    }
  }
}

// A server's pull made while a batch of an import waits for its list's row (held by a session
// outside any transaction, so that only the import's own transaction is open) does not see the
// batch, and hands out a version before it: the pulls after the import get every number of it.
TEST_F(ImportTest, APullWhileABatchIsBeingWrittenLeavesTheBatchForTheNextPull) {
  std::set<std::string> site;
  auto pull = [&]() -> Error {
    auto d = app->GetLPRDiffsWithVersion(*Ctx(), domain, "site");
    if (!d) return d.error();
    for (const auto& n : d->RemovedNumbers) site.erase(n.Number);
    for (const auto& n : d->ChangedNumbers) site.insert(n.Number);
    auto ctx = Ctx();
    return S().UpsertLPRDomainStatus(*ctx, {.DomainID = domain.ID, .DomainVersion = d->Version, .ServerName = "site"});
  };
  ASSERT_FALSE(pull());
  ASSERT_TRUE(site.empty());

  Exec("CREATE FUNCTION test_hold_list_rows() RETURNS trigger LANGUAGE plpgsql AS "
       "$$ BEGIN PERFORM pg_advisory_xact_lock_shared(4713); RETURN NULL; END $$; "
       "CREATE TRIGGER test_hold_list_rows BEFORE UPDATE ON lpr_list FOR EACH STATEMENT "
       "EXECUTE FUNCTION test_hold_list_rows()");
  auto holder = S().DBPool()->Acquire(Context());
  ASSERT_TRUE(holder) << holder.error().Message();
  ASSERT_FALSE((*holder)->RunScript(Context(), "SELECT pg_advisory_lock(4713)"));
  io::ViewReader body("I1\nI2\n");
  auto started = app->CreateNumbersFromFileAsync(*Ctx(), owner, body, false, list.ID);
  const bool met = started && zc::testing::Eventually([&] { return Waiting() == 1; });
  Error mid = pull();
  EXPECT_FALSE((*holder)->RunScript(Context(), "SELECT pg_advisory_unlock(4713)"));
  app->WaitImports();
  holder->Reset();
  Exec("DROP TRIGGER test_hold_list_rows ON lpr_list; DROP FUNCTION test_hold_list_rows()");
  ASSERT_TRUE(started) << started.error().Message();
  ASSERT_TRUE(met) << "the import did not wait for its list's row";
  ASSERT_FALSE(mid) << mid.Message();
  EXPECT_TRUE(site.empty()) << "a pull saw a batch not yet committed";
  EXPECT_EQ(Count(), "2");

  for (int i = 0; i < 2; ++i) ASSERT_FALSE(pull());
  EXPECT_EQ(site, (std::set<std::string>{"I1", "I2"})) << "the server never got the numbers of the batch";
}

TEST_F(ImportTest, TheExportIsCSVOfTheLiveNumbersForAnyoneWhoMaySeeTheList) {
  auto empty = app->ExportNumbersToCsv(*Ctx(), owner, list.ID);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  auto expiry = Time::ParseRFC3339("2030-01-02T03:04:05.678Z");
  ASSERT_TRUE(app->AddNumbersToList(*Ctx(), owner, list.ID,
                                    {{.Comment = std::string("a, b"), .Number = "E1", .ExpiresAt = *expiry},
                                     {.Comment = std::string(" lead \"q\""), .Number = "E2"},
                                     {.Number = "E3"}}));
  auto csv = app->ExportNumbersToCsv(*Ctx(), owner, list.ID);
  ASSERT_TRUE(csv);
  std::set<std::string> lines;
  std::istringstream in(*csv);
  for (std::string l; std::getline(in, l);) lines.insert(l);
  EXPECT_EQ(lines, (std::set<std::string>{"E1,\"a, b\",2030-01-02T03:04:05Z", "E2,\" lead \"\"q\"\"\",", "E3,,"}));

  auto viewer = MakeUser("viewer", "");
  auto stranger = MakeUser("stranger", "");
  Grant(viewer, Int("SELECT domain_node_id::text FROM lpr_list_domain_node_bind WHERE lpr_list_id = " +
                    std::to_string(list.ID) + " LIMIT 1"),
        "canViewLPRList");
  EXPECT_TRUE(app->ExportNumbersToCsv(*Ctx(), viewer, list.ID));
  EXPECT_EQ(KeyOf(app->ExportNumbersToCsv(*Ctx(), stranger, list.ID).error()), "error.no.permission.export");
  EXPECT_EQ(KeyOf(app->ExportNumbersToCsv(*Ctx(), owner, 99999999).error()), "error.lpr.list.not.found");
}


// The export copies a list to its writer a page at a time, each page read in a statement of its
// own: the bytes are today's whole text, and no write holds more than one page, however long the
// list. A writer that fails (a client gone) and a list deleted between two pages end it early as
// a failure, with nothing read after.
TEST_F(ImportTest, TheExportIsWrittenPageByPageAndEndsAsAFailureWhenCutShort) {
  constexpr size_t kRows = 2500, kPage = 100;
  for (size_t from = 0; from < kRows; from += 1000) {
    std::vector<AddNumberParams> items;
    for (size_t i = from; i < std::min(kRows, from + 1000); ++i) {
      items.push_back({.Comment = i % 3 ? std::optional<std::string>("c, " + std::to_string(i)) : std::nullopt,
                       .Number = "P" + std::to_string(100000 + i)});
    }
    ASSERT_TRUE(app->AddNumbersToList(*Ctx(), owner, list.ID, items));
  }
  auto all = app->GetNumbersByLPRList(*Ctx(), list.ID);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), kRows);
  std::sort(all->begin(), all->end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  const std::string whole = NumbersCSV(*all);
  size_t longest = 0;
  for (const auto& n : *all) longest = std::max(longest, NumbersCSV({n}).size());

  // Counts the writes and their sizes; fails the write numbered failAt, runs atWrite before each.
  struct Client final : io::Writer {
    std::string got;
    size_t writes = 0, largest = 0, failAt = 0;
    std::function<void(size_t)> atWrite;
    Error Write(std::string_view data) override {
      ++writes;
      largest = std::max(largest, data.size());
      if (atWrite) atWrite(writes);
      if (writes == failAt) return NewError("client gone");
      got.append(data);
      return {};
    }
  };
  {
    Client c;
    ASSERT_FALSE(app->WriteNumbersCsv(*Ctx(), list.ID, c, kPage));
    EXPECT_EQ(c.got, whole);
    EXPECT_EQ(c.writes, kRows / kPage);
    EXPECT_LE(c.largest, kPage * longest) << "a write holds one page at most";
    auto text = app->ExportNumbersToCsv(*Ctx(), owner, list.ID);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, whole) << "the whole export, with the default page";
  }
  {
    Client c;
    c.failAt = 3;
    Error err = app->WriteNumbersCsv(*Ctx(), list.ID, c, kPage);
    EXPECT_EQ(err.Message(), "client gone");
    EXPECT_EQ(c.writes, 3u) << "nothing is read after the client is gone";
  }
  {
    Client c;
    c.atWrite = [&](size_t n) {
      if (n == 2) ASSERT_FALSE(app->DeleteLPRList(*Ctx(), owner, list.ID).second);
    };
    Error err = app->WriteNumbersCsv(*Ctx(), list.ID, c, kPage);
    EXPECT_EQ(KeyOf(err), "error.lpr.list.not.found") << err.Message();
    EXPECT_EQ(c.writes, 2u);
    EXPECT_EQ(c.got, whole.substr(0, c.got.size())) << "what left before is the list's start";
  }
}

}  // namespace
}  // namespace zc::appservices::lpr::testing
