// Behaviour both back ends share, run against each: local disk in a fresh folder and S3 on
// moto_server (signatures checked).
#include <algorithm>
#include <cstring>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <memory>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "support/servers.h"
#include "support/system.h"
#include "uploader/authorizer/sign.h"
#include "uploader/model/errors.h"
#include "uploader/storage/local.h"
#include "uploader/storage/s3.h"
#include "test_streams.h"

namespace zc::uploader::storage {
namespace {

::testing::AssertionResult Ok(const Error& err) {
  if (!err) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << err.Message();
}

namespace fs = std::filesystem;
using testing::CheckPattern;
using testing::Pattern;
using testing::PatternReader;

constexpr int64_t kMiB = 1 << 20;

std::string NewKey() { return *authorizer::GenerateFileKey(); }

S3StorageOptions S3Opts(std::string default_bucket, std::string backups_bucket = "") {
  S3StorageOptions o;
  o.client = {.endpoint = zc::testing::S3Endpoint(),
              .secure = false,
              .region = "",
              .access_key = zc::testing::S3AccessKey(),
              .secret_key = zc::testing::S3SecretKey()};
  o.default_bucket = std::move(default_bucket);
  o.backups_bucket = std::move(backups_bucket);
  return o;
}

std::string NewBucket() { return "zc-" + NewKey().substr(0, 18); }

class BothBackEnds : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "local") {
      root_ = fs::temp_directory_path() / ("zc-storage-" + NewKey());
      auto local = std::make_shared<LocalFileStore>(root_.string());
      ASSERT_TRUE(Ok(local->Prepare()));
      store_ = local;
    } else {
      auto s3 = std::make_shared<S3Storage>(S3Opts(NewBucket()));
      ASSERT_TRUE(Ok(s3->CreateBuckets(ctx_))) << "moto_server must run (scripts/test)";
      store_ = s3;
    }
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }

  model::File NewFile(int64_t size, std::string type = "mmexport") {
    model::File f;
    f.Key = NewKey();
    f.Size = size;
    f.Type = std::move(type);
    f.MimeType = "application/octet-stream";
    f.OriginalName = "name.bin";
    return f;
  }

  // A write in parts opened, with part 1 stored as "first version" (13 bytes).
  std::pair<model::File, Result<model::FilePart>> WithFirstPart() {
    model::File f = NewFile(0);
    f.MultipartWriteID = *store_->InitMultipartFileWrite(ctx_, f);
    io::StringReader first("first version");
    auto part = store_->WriteMultipartFile(ctx_, f, 1, first, 13);
    return {f, part};
  }

  // True when the file's bytes are gone from the store.
  bool Gone(const model::File& f) {
    auto r = store_->GetFileStream(ctx_, f);
    if (!r) return true;
    char c;
    return !(*r)->Read(&c, 1).has_value();
  }

  Context ctx_;
  fs::path root_;
  std::shared_ptr<Storage> store_;
};

INSTANTIATE_TEST_SUITE_P(Storage, BothBackEnds, ::testing::Values("local", "s3"));

TEST_P(BothBackEnds, WholeFileRoundTripIsByteExact) {
  for (int64_t size : {int64_t{0}, int64_t{1}, 3 * kMiB + 17}) {
    model::File f = NewFile(size);
    PatternReader body(size, 4096 + 3);
    ASSERT_TRUE(Ok(store_->WriteFileFromStream(ctx_, f, body))) << size;
    auto stream = store_->GetFileStream(ctx_, f);
    ASSERT_TRUE(stream);
    auto n = CheckPattern(**stream);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, size);
    auto whole = store_->GetFile(ctx_, f);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, Pattern(size));
  }
  model::File small = NewFile(0);
  ASSERT_TRUE(Ok(store_->WriteFile(ctx_, small, "in memory")));
  EXPECT_EQ(*store_->GetFile(ctx_, small), "in memory");
}

TEST_P(BothBackEnds, BodyOfAnotherLengthStoresNothing) {
  struct Case {
    int64_t declared, sent;
  };
  for (const auto& c : std::vector<Case>{{1000, 999}, {1000, 1001}, {1000, 0}, {0, 5}, {-1, 0}, {std::numeric_limits<int64_t>::max(), 5}}) {
    SCOPED_TRACE(c.sent);
    model::File f = NewFile(c.declared);
    io::StringReader body(Pattern(c.sent));
    Error err = store_->WriteFileFromStream(ctx_, f, body);
    ASSERT_TRUE(err);
    auto h = model::HTTPErrorOf(err);
    ASSERT_TRUE(h) << err.Message();
    EXPECT_EQ(h->Status(), 400);
    EXPECT_TRUE(h->Description().starts_with("written size ")) << h->Description();
    EXPECT_TRUE(Gone(f));
  }
}

TEST_P(BothBackEnds, PartsJoinInPartNumberOrder) {
  model::File f = NewFile(0);
  auto id = store_->InitMultipartFileWrite(ctx_, f);
  ASSERT_TRUE(id) << id.error().Message();
  f.MultipartWriteID = *id;
  // S3 takes parts of at least 5 MiB, except the last.
  const int64_t p = 5 * kMiB;
  std::vector<std::pair<int64_t, std::string>> sent = {
      {3, Pattern(1000, 2 * p)}, {1, Pattern(p, 0)}, {2, Pattern(p, p)}};
  for (const auto& [number, bytes] : sent) {
    io::StringReader body(bytes);
    auto part = store_->WriteMultipartFile(ctx_, f, number, body, static_cast<int64_t>(bytes.size()));
    ASSERT_TRUE(part) << part.error().Message();
    EXPECT_EQ(part->PartNumber, number);
    EXPECT_EQ(part->Size, static_cast<int64_t>(bytes.size()));
    EXPECT_FALSE(part->Info.value_or("").empty());
    f.Parts.push_back(*part);
  }
  ASSERT_TRUE(Ok(store_->CommitMultipartFile(ctx_, f)));
  auto stream = store_->GetFileStream(ctx_, f);
  ASSERT_TRUE(stream);
  auto n = CheckPattern(**stream);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2 * p + 1000);
  if (!root_.empty()) EXPECT_FALSE(fs::exists(root_ / "temp" / *id));
}

TEST_P(BothBackEnds, APartStoredAgainReplacesTheEarlierOne) {
  auto [f, old_part] = WithFirstPart();
  ASSERT_TRUE(old_part);
  io::StringReader second("second");
  auto new_part = store_->WriteMultipartFile(ctx_, f, 1, second, 6);
  ASSERT_TRUE(new_part);
  f.Parts = {*new_part};
  ASSERT_TRUE(Ok(store_->CommitMultipartFile(ctx_, f)));
  EXPECT_EQ(*store_->GetFile(ctx_, f), "second");
}

TEST_P(BothBackEnds, PartOfAnotherLengthIsRefusedAndLeavesNoPart) {
  model::File f = NewFile(0);
  f.MultipartWriteID = *store_->InitMultipartFileWrite(ctx_, f);
  io::StringReader shorter("abc");
  auto part = store_->WriteMultipartFile(ctx_, f, 1, shorter, 10);
  ASSERT_FALSE(part);
  auto h = model::HTTPErrorOf(part.error());
  ASSERT_TRUE(h) << part.error().Message();
  EXPECT_EQ(h->Status(), 400);
  EXPECT_EQ(h->Description(), "written size 3 doesn't match expected size 10");
  if (!root_.empty()) EXPECT_FALSE(fs::exists(root_ / "temp" / *f.MultipartWriteID / "part_1"));
  io::StringReader longer("abcdefghijk");
  EXPECT_TRUE(model::HTTPErrorOf(store_->WriteMultipartFile(ctx_, f, 1, longer, 10).error()));
}

// A reader that yields its bytes and then fails, as a request body does when its client leaves.
class CutReader final : public io::Reader {
 public:
  explicit CutReader(std::string bytes) : bytes_(std::move(bytes)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ == bytes_.size()) return Fail(NewError("request body: connection reset by peer"));
    size_t k = std::min(n, bytes_.size() - pos_);
    std::memcpy(buf, bytes_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

// The names in a write's folder on disk (none on object storage).
std::vector<std::string> NamesIn(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_P(BothBackEnds, AFailedSendOfAPartKeepsTheEarlierOne) {
  auto [f, stored] = WithFirstPart();
  ASSERT_TRUE(stored);
  struct Case {
    std::string name;
    std::unique_ptr<io::Reader> body;
  };
  std::vector<Case> cases;
  cases.push_back({"one byte more than declared", std::make_unique<io::StringReader>("second version")});
  cases.push_back({"one byte less", std::make_unique<io::StringReader>("2nd version!")});
  cases.push_back({"client leaves mid-body", std::make_unique<CutReader>("second")});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(store_->WriteMultipartFile(ctx_, f, 1, *c.body, 13));
    if (!root_.empty()) EXPECT_EQ(NamesIn(root_ / "temp" / *f.MultipartWriteID), std::vector<std::string>{"part_1"});
  }
  f.Parts = {*stored};
  ASSERT_TRUE(Ok(store_->CommitMultipartFile(ctx_, f)));
  EXPECT_EQ(*store_->GetFile(ctx_, f), "first version");
}

TEST_P(BothBackEnds, AFailedCommitLeavesNothingAssembled) {
  // Object storage takes parts of at least 5 MiB but the last.
  const int64_t p = 5 * kMiB;
  model::File f = NewFile(p + 3);
  f.MultipartWriteID = *store_->InitMultipartFileWrite(ctx_, f);
  PatternReader one(p);
  auto first = store_->WriteMultipartFile(ctx_, f, 1, one, p);
  ASSERT_TRUE(first);
  io::StringReader two(Pattern(3, p));
  auto second = store_->WriteMultipartFile(ctx_, f, 2, two, 3);
  ASSERT_TRUE(second);

  // A part recorded under a tag the store does not know (a part file that is gone, an entity tag
  // of another send), and on disk a part whose recorded size is not its file's.
  model::FilePart unknown = *second;
  unknown.Info = root_.empty() ? "0123456789abcdef0123456789abcdef" : "part_9";
  std::vector<std::vector<model::FilePart>> broken = {{*first, unknown}};
  if (!root_.empty()) {
    model::FilePart resized = *second;
    resized.Size = 4;
    broken.push_back({*first, resized});
  }
  for (const auto& parts : broken) {
    f.Parts = parts;
    Error err = store_->CommitMultipartFile(ctx_, f);
    ASSERT_TRUE(err);
    if (!root_.empty()) {
      EXPECT_EQ(err.Message().find(root_.string()), std::string::npos) << err.Message();
      EXPECT_EQ(NamesIn(root_ / "temp" / *f.MultipartWriteID), (std::vector<std::string>{"part_1", "part_2"}));
    }
    EXPECT_TRUE(Gone(f)) << err.Message();
  }
  // The parts are still there for a commit that names them right.
  f.Parts = {*first, *second};
  ASSERT_TRUE(Ok(store_->CommitMultipartFile(ctx_, f)));
  auto stream = store_->GetFileStream(ctx_, f);
  ASSERT_TRUE(stream);
  auto n = CheckPattern(**stream);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, p + 3);
}

// What a decoder that seeks reads: the content from an offset on, each read filling its buffer.
TEST_P(BothBackEnds, ReadsFromAnOffset) {
  const int64_t size = 3 * kMiB + 5;
  model::File f = NewFile(size);
  PatternReader body(size);
  ASSERT_TRUE(Ok(store_->WriteFileFromStream(ctx_, f, body)));
  for (int64_t offset : {int64_t{0}, int64_t{1}, kMiB + 3, size - 1, size}) {
    SCOPED_TRACE(offset);
    auto r = store_->GetFileStreamAt(ctx_, f, offset);
    ASSERT_TRUE(r) << r.error().Message();
    std::string buf(static_cast<size_t>(size - offset + 10), '\0');
    auto n = (*r)->Read(buf.data(), buf.size());
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(static_cast<int64_t>(*n), size - offset) << "a read stopped before its buffer was full";
    buf.resize(*n);
    EXPECT_TRUE(buf == Pattern(size - offset, offset));
    auto end = (*r)->Read(buf.data(), 1);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, 0u);
  }
  EXPECT_FALSE(store_->GetFileStreamAt(ctx_, f, -1));
}

TEST_P(BothBackEnds, AbortAndRemove) {
  model::File f = NewFile(0);
  f.MultipartWriteID = *store_->InitMultipartFileWrite(ctx_, f);
  io::StringReader body("part");
  ASSERT_TRUE(store_->WriteMultipartFile(ctx_, f, 1, body, 4));
  ASSERT_TRUE(Ok(store_->AbortMultipartFile(ctx_, f)));
  if (!root_.empty()) {
    EXPECT_FALSE(fs::exists(root_ / "temp" / *f.MultipartWriteID));
  } else {
    // The store's own words for an upload that is already gone; the deletion relies on them.
    Error again = store_->AbortMultipartFile(ctx_, f);
    ASSERT_TRUE(again);
    EXPECT_EQ(again.Message(), "The specified multipart upload does not exist.");
  }

  model::File whole = NewFile(4);
  ASSERT_TRUE(Ok(store_->WriteFile(ctx_, whole, "data")));
  ASSERT_TRUE(Ok(store_->RemoveFile(ctx_, whole)));
  EXPECT_TRUE(Gone(whole));
  // A missing object: the disk reports it, marked as missing for the deletions that pass over it;
  // object storage does not.
  Error missing = store_->RemoveFile(ctx_, whole);
  EXPECT_EQ(static_cast<bool>(missing), !root_.empty());
  if (missing) EXPECT_TRUE(Is(missing, ErrNoSuchFile())) << missing.Message();
}

TEST_P(BothBackEnds, LargeStreamsKeepMemoryBounded) {
  const int64_t size = 96 * kMiB;
  model::File f = NewFile(size);
  int64_t before = testing::CurrentRSS();
  testing::ResetPeakRSS();
  PatternReader body(size);
  ASSERT_TRUE(Ok(store_->WriteFileFromStream(ctx_, f, body)));
  auto stream = store_->GetFileStream(ctx_, f);
  ASSERT_TRUE(stream);
  auto n = CheckPattern(**stream);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, size);
  EXPECT_LT(testing::PeakRSS() - before, 16 * kMiB * zc::testing::kResidentSlack);
}

TEST(ObjectNames, ByTheFirstSixCharacters) {
  EXPECT_EQ(ObjectName("3f2a9c1e-7b4d"), "3f/2a/9c/3f2a9c1e-7b4d");
  EXPECT_EQ(ObjectName("abcdef"), "ab/cd/ef/abcdef");
  EXPECT_EQ(ObjectName("abcde"), "abcde");
  EXPECT_EQ(ObjectName(""), "");
  // Characters, not bytes: "é" is one.
  EXPECT_EQ(ObjectName("\xc3\xa9" "bcdefg"), "\xc3\xa9" "b/cd/ef/\xc3\xa9" "bcdefg");
}

TEST(ContentDispositions, SafeForAnyName) {
  struct Case {
    std::string name, want;
  };
  for (const auto& c : std::vector<Case>{
           {"report.pdf", "inline; filename=\"report.pdf\""},
           {"a\"\r\nX: y", "inline; filename=\"a\\\"X: y\""},
           {"back\\slash\t.txt", "inline; filename=\"back\\\\slash.txt\""},
           {"\xd0\xbe\xd1\x82\xd1\x87\xd1\x91\xd1\x82 1.txt",
            "inline; filename=\"_____ 1.txt\"; filename*=UTF-8''%D0%BE%D1%82%D1%87%D1%91%D1%82%201.txt"},
           {"", "inline; filename=\"\""},
       }) {
    EXPECT_EQ(ContentDisposition(c.name), c.want);
  }
}

TEST(LocalStore, ModesAndMissingFiles) {
  fs::path root = fs::temp_directory_path() / ("zc-modes-" + NewKey());
  mode_t old = ::umask(0);
  LocalFileStore store((root / "nested" / "files").string());
  ASSERT_TRUE(Ok(store.Prepare()));
  Context ctx;
  model::File f;
  f.Key = NewKey();
  f.Size = 2;
  ASSERT_TRUE(Ok(store.WriteFile(ctx, f, "ok")));
  f.MultipartWriteID = *store.InitMultipartFileWrite(ctx, f);
  io::StringReader body("p");
  auto part = store.WriteMultipartFile(ctx, f, 1, body, 1);
  ::umask(old);
  ASSERT_TRUE(part);
  auto mode = [](const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(root / "nested"), 0750u);
  EXPECT_EQ(mode(root / "nested" / "files"), 0750u);
  EXPECT_EQ(mode(store.GetFilePath(f.KeyText())), 0640u);
  EXPECT_EQ(mode(store.TempDir(*f.MultipartWriteID)), 0750u);
  EXPECT_EQ(mode(fs::path(store.TempDir(*f.MultipartWriteID)) / "part_1"), 0640u);

  auto link = store.GenerateDownloadLink(ctx, f);
  ASSERT_TRUE(link);
  EXPECT_EQ(*link, "file://" + store.GetFilePath(f.KeyText()));
  model::File missing;
  missing.Key = "missing";
  auto none = store.GenerateDownloadLink(ctx, missing);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "file does not exist: " + store.GetFilePath("missing"));

  // Failures name files inside the folder, never the folder (a path of the server).
  for (const Error& err : {store.RemoveFile(ctx, missing), store.GetFileStream(ctx, missing).error(),
                           store.GetFile(ctx, missing).error()}) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().find(root.string()), std::string::npos) << err.Message();
    EXPECT_NE(err.Message().find("missing"), std::string::npos) << err.Message();
  }

  // A link planted where a file is to be written is not followed.
  fs::create_symlink("/etc/passwd", store.GetFilePath("planted"));
  model::File planted;
  planted.Key = "planted";
  EXPECT_TRUE(store.WriteFile(ctx, planted, "x"));
  fs::remove_all(root);
}

// A body that hands out its first bytes, then waits until released before the rest.
class HeldBody final : public io::Reader {
 public:
  HeldBody(std::string bytes, size_t first) : bytes_(std::move(bytes)), first_(first) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (at_ == first_ && !released_) {
      held_.set_value();
      release_.get_future().wait();
      released_ = true;
    }
    size_t end = at_ < first_ ? first_ : bytes_.size();
    size_t m = std::min(n, end - at_);
    std::memcpy(buf, bytes_.data() + at_, m);
    at_ += m;
    return m;
  }
  std::future<void> Held() { return held_.get_future(); }
  void Release() { release_.set_value(); }

 private:
  std::string bytes_;
  size_t first_;
  size_t at_ = 0;
  bool released_ = false;
  std::promise<void> held_, release_;
};

// A whole file takes its name only once it is whole: a crash of the uploader in the middle of a
// write leaves no file under the name of a stored one, only a file being written, which the store
// removes when it starts again.
TEST(LocalStore, AFileTakesItsNameOnlyWhenWhole) {
  fs::path root = fs::temp_directory_path() / ("zc-whole-" + NewKey());
  LocalFileStore store(root.string());
  ASSERT_TRUE(Ok(store.Prepare()));
  model::File f;
  f.Key = NewKey();
  const std::string bytes(3 * kMiB + 3, 'w');
  f.Size = static_cast<int64_t>(bytes.size());
  HeldBody body(bytes, kMiB);
  auto held = body.Held();
  Error written;
  std::thread writer([&] { written = store.WriteFileFromStream(Context(), f, body); });
  held.wait();
  EXPECT_FALSE(fs::exists(store.GetFilePath(f.KeyText()))) << "a file half written has the stored file's name";
  size_t writing = 0;
  for (const auto& e : fs::directory_iterator(root)) writing += e.path().filename().string().starts_with(".") ? 1 : 0;
  EXPECT_EQ(writing, 1u);
  body.Release();
  writer.join();
  ASSERT_TRUE(Ok(written));
  auto got = store.GetFile(Context(), f);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == bytes);
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1) << "only the stored file";
  fs::remove_all(root);
}

// What writes cut by a crash left behind (files being written, of whole files, parts and joined
// parts) goes when the store starts again, once it is old enough that no write still running can
// own it; stored files and parts stay, whatever their age.
TEST(LocalStore, WhatCrashedWritesLeftGoesAtTheStart) {
  fs::path root = fs::temp_directory_path() / ("zc-leftovers-" + NewKey());
  const std::string id = NewKey();
  fs::create_directories(root / "temp" / id);
  auto plant = [&](const fs::path& p, bool old) {
    std::ofstream(p) << "bytes";
    if (old) fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(2));
  };
  struct Case {
    fs::path path;
    bool old, stays;
  };
  const std::string k = NewKey();
  const std::vector<Case> cases = {
      {root / ("." + k + "." + NewKey() + ".tmp"), true, false},
      {root / ("." + NewKey() + "." + NewKey() + ".tmp"), false, true},
      {root / "temp" / id / (".part_2." + NewKey() + ".tmp"), true, false},
      {root / "temp" / id / (".assembled." + NewKey() + ".tmp"), true, false},
      {root / "temp" / id / (".part_3." + NewKey() + ".tmp"), false, true},
      {root / k, true, true},
      {root / "temp" / id / "part_1", true, true},
  };
  for (const auto& c : cases) plant(c.path, c.old);
  LocalFileStore store(root.string());
  ASSERT_TRUE(Ok(store.Prepare()));
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.path), c.stays) << c.path.filename();
  fs::remove_all(root);
}

// The restart a crash brings comes within seconds, when what the crashed writes left is too young
// to go at that start: a running store sweeps it out once it is old enough, and leaves young files
// being written (another uploader's on the same folder, or its own) and stored files alone.
TEST(LocalStore, WhatCrashedWritesLeftGoesWhileTheStoreRuns) {
  fs::path root = fs::temp_directory_path() / ("zc-leftovers-" + NewKey());
  LocalFileStore store(root.string());
  ASSERT_TRUE(Ok(store.Prepare()));
  const std::string id = NewKey(), k = NewKey();
  fs::create_directories(root / "temp" / id);
  struct Case {
    fs::path path;
    bool old, stays;
  };
  const std::vector<Case> cases = {
      {root / ("." + k + "." + NewKey() + ".tmp"), true, false},
      {root / ("." + NewKey() + "." + NewKey() + ".tmp"), false, true},
      {root / "temp" / id / (".part_2." + NewKey() + ".tmp"), true, false},
      {root / "temp" / id / (".assembled." + NewKey() + ".tmp"), true, false},
      {root / "temp" / id / (".part_3." + NewKey() + ".tmp"), false, true},
      {root / k, true, true},
      {root / "temp" / id / "part_1", true, true},
  };
  for (const auto& c : cases) {
    std::ofstream(c.path) << "bytes";
    if (c.old) fs::last_write_time(c.path, fs::file_time_type::clock::now() - std::chrono::hours(2));
  }
  store.SweepEvery(std::chrono::milliseconds(5));
  EXPECT_TRUE(zc::testing::Eventually([&] {
    return std::none_of(cases.begin(), cases.end(), [](const Case& c) { return !c.stays && fs::exists(c.path); });
  })) << "the leftovers stayed while the store ran";
  store.StopBackgroundWork();
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.path), c.stays) << c.path.filename();

  // The hourly sweep of a running store ends with its stop, without waiting for its hour.
  store.SweepEvery(kLeftoverSweepPeriod);
  store.StopBackgroundWork();
  fs::remove_all(root);
}

// What the local store reports written is on the disk before the report, so a crash of the
// machine right after an upload is answered loses neither its bytes nor its name: a file's bytes
// are synced before it takes its name, and its folder after. A power cut cannot be made here; the
// order is read from the system calls of a process that stores a whole file, a part and a commit
// (this test program run again under strace, its writing half chosen by an environment setting).
// After each call the writer asks for a marker file, so the trace shows where the call ended.
TEST(LocalStore, WhatItReportsWrittenIsOnTheDiskFirst) {
  auto marker = [](std::string_view what) {
    const std::string path = "/zc-marker-" + std::string(what);
    (void)::access(path.c_str(), F_OK);
  };
  if (const char* dir = std::getenv("ZC_LOCAL_STORE_WRITER")) {
    LocalFileStore store(dir);
    ASSERT_TRUE(Ok(store.Prepare()));
    Context ctx;
    model::File whole;
    whole.Key = "whole";
    whole.Size = 5;
    ASSERT_TRUE(Ok(store.WriteFile(ctx, whole, "bytes")));
    marker("whole");
    model::File parts;
    parts.Key = "parts";
    auto id = store.InitMultipartFileWrite(ctx, parts);
    ASSERT_TRUE(id);
    marker("init");
    parts.MultipartWriteID = *id;
    io::StringReader body("part");
    auto part = store.WriteMultipartFile(ctx, parts, 1, body, 4);
    ASSERT_TRUE(part);
    marker("part");
    parts.Parts = {*part};
    ASSERT_TRUE(Ok(store.CommitMultipartFile(ctx, parts)));
    marker("commit");
    return;
  }
  if (zc::testing::RunShell("command -v strace").status != 0) GTEST_FAIL() << "strace is not installed";
  fs::path root = fs::temp_directory_path() / ("zc-sync-" + NewKey());
  fs::path trace = root.string() + ".trace";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // (LeakSanitizer cannot run under a tracer.)
  auto run = zc::testing::RunShell("ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 ZC_LOCAL_STORE_WRITER='" +
                                   root.string() + "' strace -f -qq -y -o '" +
                                   trace.string() + "' -e trace=fsync,fdatasync,rename,renameat,renameat2,access '" +
                                   self + "' --gtest_filter=LocalStore.WhatItReportsWrittenIsOnTheDiskFirst 2>&1");
  ASSERT_EQ(run.status, 0) << run.out;
  // The calls that matter, in their order, with the store's folder written as "R".
  std::vector<std::string> seen;
  std::istringstream lines(zc::testing::ReadWholeFile(trace.string()));
  const std::string r = root.string();
  for (std::string line; std::getline(lines, line);) {
    if (line.find("zc-marker-") == std::string::npos && line.find(r) == std::string::npos) continue;
    for (size_t at = line.find(r); at != std::string::npos; at = line.find(r, at)) line.replace(at, r.size(), "R");
    size_t call = line.find_first_of("abcdefghijklmnopqrstuvwxyz");
    line = line.substr(call, line.find(')', call) + 1 - call);
    // Neither the descriptors' numbers nor the random ids of the names given to files being
    // written matter here.
    line = std::regex_replace(line, std::regex(R"(\((\d+)<)"), "(<");
    line = std::regex_replace(line, std::regex(R"(AT_FDCWD<[^>]*>)"), "AT_FDCWD");
    line = std::regex_replace(line, std::regex(R"(/\.([a-z_0-9]+)\.[0-9a-f-]+\.tmp)"), "/.$1.tmp");
    seen.push_back(line);
  }
  const std::vector<std::string> want = {
      "fsync(<R/.whole.tmp>)",  // the whole file's bytes,
      "renameat2(AT_FDCWD, \"R/.whole.tmp\", AT_FDCWD, \"R/whole\", RENAME_NOREPLACE)",
      "fsync(<R>)",             // then its name
      "access(\"/zc-marker-whole\", F_OK)",
      "fsync(<R/temp>)",   // the parts' folder
      "access(\"/zc-marker-init\", F_OK)",
      "fsync(<R/temp/parts/.part_1.tmp>)",
      "rename(\"R/temp/parts/.part_1.tmp\", \"R/temp/parts/part_1\")",
      "fsync(<R/temp/parts>)",
      "access(\"/zc-marker-part\", F_OK)",
      "fsync(<R/temp/parts/.assembled.tmp>)",
      "rename(\"R/temp/parts/.assembled.tmp\", \"R/parts\")",
      "fsync(<R>)",
      "access(\"/zc-marker-commit\", F_OK)",
  };
  EXPECT_EQ(seen, want);
  fs::remove_all(root);
  fs::remove(trace);
}

}  // namespace
}  // namespace zc::uploader::storage
