// The upload service over HTTP on loopback, assembled as the program assembles it, against the
// real PostgreSQL, nats-server and moto_server (S3), with files made by ffmpeg.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <mutex>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/http/answer_budget.h"
#include "common/httpclient/loopback_server.h"
#include "common/process/process.h"
#include "common/uuid.h"
#include "harness.h"
#include "uploader/model/errors.h"
#include "common/pg/errors.h"
#include "common/pg/pool.h"
#include "common/pg/runner.h"
#include "common/pg/tx.h"
#include "support/moto_server.h"
#include "support/pgserver.h"
#include "support/system.h"
#include "uploader/authorizer/sign.h"
#include "uploader/handler/server.h"
#include "uploader/metrics/metrics.h"
#include "uploader/repository/repository.h"
#include "uploader/storage/local.h"
#include "uploader/storage/s3.h"
#include "uploader/thumbnailer/thumbnailer.h"
#include "uploader/thumbnailer/image.h"
#include "uploader/thumbnailer/fixtures.h"

namespace zc::uploader {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Harness;
using testing::HarnessOptions;

constexpr const char* kOctet = "Content-Type: application/octet-stream\r\n";
constexpr int64_t kMiB = 1 << 20;

std::string Bytes(size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u + seed) >> 11);
  return s;
}

// Waits until pred holds, up to limit.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// How many file rows of a type the metadata store holds (a failed read fails the test).
size_t RowsOfType(Harness& h, const std::string& type) {
  model::UContext ctx = h.Service().CreateContext();
  auto rows = h.Service().Repository().GetFilesMetadataByCategory(ctx, type);
  EXPECT_TRUE(rows) << rows.error().Message();
  return rows ? rows->size() : 0;
}

// ---- on both back ends ---------------------------------------------------------------------------

class BothStores : public ::testing::TestWithParam<std::string> {
 protected:
  BothStores() : h_(HarnessOptions{.storage = GetParam()}) {}
  Harness h_;
};

INSTANTIATE_TEST_SUITE_P(Uploader, BothStores, ::testing::Values("local", "aws"));

// A name and a type far longer than a header of a proxy or of S3 takes are stored whole, and
// the headers of the object and of its downloads carry them cut: the name to 255 bytes at a
// character's start with its extension, the type as no type. A proxy in front answered 502 to
// every download of such a file, and S3 could refuse its object's headers.
TEST_P(BothStores, ALongNameAndTypeAreStoredWholeAndCarriedCutInHeaders) {
  std::string name;
  for (int i = 0; i < 500; ++i) name += "\xe5\x90\x8d";  // 1,500 bytes of one CJK letter
  const std::string long_type = "text/" + std::string(4000, 'x');
  struct Case {
    std::string name, type, disposition_end, content_type;
  };
  for (const auto& c : std::vector<Case>{{name + ".txt", long_type, "%E5%90%8D.txt", "application/octet-stream"},
                                         {name, "text/plain", "%E5%90%8D", "text/plain"},
                                         {std::string(300, 'a') + "." + std::string(20, 'e'), "text/plain", "aaaa", "text/plain"}}) {
    SCOPED_TRACE(c.name.substr(0, 20) + " " + std::to_string(c.name.size()));
    std::string key = h_.Upload("abc", c.type, c.name, "t");
    ASSERT_FALSE(key.empty());
    auto got = h_.Do("GET", Harness::Path("/file/" + key), h_.SignHeader(key));
    ASSERT_EQ(got.status, 200) << got.body.substr(0, 200);
    EXPECT_EQ(got.body, "abc");
    EXPECT_EQ(got.Get("content-type"), c.content_type);
    const std::string disposition = got.Get("content-disposition");
    const std::string prefix = "attachment; filename*=utf-8''";
    ASSERT_TRUE(disposition.starts_with(prefix)) << disposition;
    EXPECT_TRUE(disposition.ends_with(c.disposition_end)) << disposition;
    // Decoded, the header's name is at most 255 bytes of whole characters.
    std::string decoded;
    for (size_t i = prefix.size(); i < disposition.size(); ++i) {
      if (disposition[i] == '%') {
        decoded += static_cast<char>(std::stoi(disposition.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        decoded += disposition[i];
      }
    }
    EXPECT_LE(decoded.size(), 255u);
    EXPECT_TRUE(c.name.starts_with(decoded.substr(0, decoded.rfind('.') == std::string::npos ? decoded.size() : decoded.rfind('.'))))
        << decoded;
    // The record keeps the whole name and type.
    model::UContext ctx = h_.Service().CreateContext();
    auto rows = h_.Service().Repository().GetFilesMetadataByCategory(ctx, "t");
    ASSERT_TRUE(rows) << rows.error().Message();
    bool whole = false;
    for (const auto& f : *rows) whole |= f.KeyText() == key && f.OriginalName == c.name && f.MimeType == c.type;
    EXPECT_TRUE(whole) << "the record lost the name or the type";
  }
}

TEST_P(BothStores, WholeUploadDownloadAndDelete) {
  std::string bytes = Bytes(3 * kMiB + 11);
  std::string key = h_.Upload(bytes, "application/zip", "a b;c.txt");
  ASSERT_FALSE(key.empty());
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));

  auto got = h_.Do("GET", Harness::Path("/file/" + key), h_.SignHeader(key));
  ASSERT_EQ(got.status, 200) << got.body.substr(0, 200);
  EXPECT_TRUE(got.body == bytes) << "downloaded bytes differ";
  EXPECT_EQ(got.Get("content-type"), "application/zip");
  EXPECT_EQ(got.Get("content-disposition"), "attachment; filename*=utf-8''a%20b%3Bc.txt");
  // The recorded size is its length, so that a download cut short shows as one.
  EXPECT_EQ(got.Get("content-length"), std::to_string(bytes.size()));
  EXPECT_EQ(got.Get("connection"), "close");

  // A ZIP has no thumbnail: bare text, number 0.
  auto thumb = h_.Do("GET", Harness::Path("/file/" + key + "/thumbnail?uploaderSign=" + h_.Sign(key)));
  EXPECT_EQ(thumb.status, 404);
  EXPECT_EQ(thumb.Get("content-type"), "application/octet-stream");
  EXPECT_EQ(thumb.body, "thumbnail not found by id=0");

  auto del = h_.Do("DELETE", Harness::Path("/file/" + key), h_.SignHeader("deleteFile:" + key));
  EXPECT_EQ(del.status, 204) << del.body;
  EXPECT_EQ(del.body, "");
  EXPECT_NE(h_.ServiceLog().find("\"msg\":\"thumbnail not found\""), std::string::npos);
  auto again = h_.Do("DELETE", Harness::Path("/file/" + key), h_.SignHeader("deleteFile:" + key));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "{\"description\":\"file metadata not found by key=" + key + "\",\"inner\":null,\"stacktrace\":\"\"}\n");
  auto gone = h_.Do("GET", Harness::Path("/file/" + key), h_.SignHeader(key));
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "file metadata not found by key=" + key);
  auto json = h_.Do("GET", Harness::Path("/file/" + key), h_.SignHeader(key) + "Accept: application/json\r\n");
  EXPECT_EQ(json.Get("content-type"), "application/json");
  EXPECT_EQ(json.body, again.body);
}

TEST_P(BothStores, UploadInPartsAssemblesInPartOrder) {
  // Object storage takes parts of at least 5 MiB but the last.
  const int64_t p = 5 * kMiB;
  std::string whole = Bytes(2 * p + 1234);
  std::string first = whole.substr(0, p), second = whole.substr(p, p), last = whole.substr(2 * p);
  std::string total = std::to_string(whole.size());
  auto init = h_.Do("POST",
                    Harness::Path("/partial_file?fileSize=" + total + "&partSize=" + std::to_string(p) +
                                  "&mimeType=application%2Fzip&name=backup.zip&type=backupZip"),
                    std::string(kOctet) + h_.SignHeader(std::to_string(p)), first);
  ASSERT_EQ(init.status, 200) << init.body;
  std::string key = init.body.substr(8, 36);
  auto part = [&](int index, const std::string& bytes) {
    std::string size = std::to_string(bytes.size());
    return h_.Do("PUT",
                 Harness::Path("/partial_file/" + key + "?index=" + std::to_string(index) + "&partSize=" + size),
                 std::string(kOctet) + h_.SignHeader(size), bytes);
  };
  auto commit = [&] {
    return h_.Do("PUT", Harness::Path("/partial_file/" + key + "/commit"),
                 h_.SignHeader("commitPartialFileUpload:" + key));
  };
  // The last part first, then a wrong second part, then the right one in its place.
  EXPECT_EQ(part(2, last).status, 204);
  EXPECT_EQ(commit().body, "{\"description\":\"Invalid file state: not all file parts loaded\",\"inner\":null,\"stacktrace\":\"\"}\n");
  EXPECT_EQ(part(1, Bytes(p, 99)).status, 204);
  EXPECT_EQ(part(1, second).status, 204);
  // A partial file cannot be read yet.
  auto early = h_.Do("GET", Harness::Path("/file/" + key), h_.SignHeader(key));
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(early.body, "Invalid file state: file not ready for download");

  auto done = commit();
  ASSERT_EQ(done.status, 204) << done.body;
  auto got = h_.Do("GET", Harness::Path("/file/" + key), h_.SignHeader(key));
  ASSERT_EQ(got.status, 200);
  EXPECT_TRUE(got.body == whole) << "assembled bytes differ: " << got.body.size() << " of " << whole.size();
  EXPECT_EQ(commit().body, "{\"description\":\"Invalid file state: file is not partial\",\"inner\":null,\"stacktrace\":\"\"}\n");
  EXPECT_EQ(h_.Do("DELETE", Harness::Path("/file/" + key), h_.SignHeader("deleteFile:" + key)).status, 204);
}

// A client sends its parts side by side, and sends one again while the first send is still under
// way (its answer was slow): each number is recorded once and the file assembles whole. (moto_server
// fails two writes of one part number at once, which S3 takes, so there each part goes once.)
TEST_P(BothStores, PartsSentAtOnceAreEachRecordedOnce) {
  const int64_t p = 5 * kMiB;
  constexpr int kParts = 4;
  std::string whole = Bytes(kParts * p + 77, 3);
  std::string total = std::to_string(whole.size());
  auto init = h_.Do("POST",
                    Harness::Path("/partial_file?fileSize=" + total + "&partSize=" + std::to_string(p) +
                                  "&mimeType=application%2Fzip&name=side.zip&type=backupZip"),
                    std::string(kOctet) + h_.SignHeader(std::to_string(p)), whole.substr(0, p));
  ASSERT_EQ(init.status, 200) << init.body;
  std::string key = init.body.substr(8, 36);
  auto part = [&](int index) {
    std::string bytes = whole.substr(index * p, index == kParts ? std::string::npos : p);
    std::string size = std::to_string(bytes.size());
    return h_.Do("PUT",
                 Harness::Path("/partial_file/" + key + "?index=" + std::to_string(index) + "&partSize=" + size),
                 std::string(kOctet) + h_.SignHeader(size), bytes);
  };
  for (int round = 0; round < 3; ++round) {
    std::vector<std::future<http::testing::Response>> sends;
    for (int index = 1; index <= kParts; ++index) {
      for (int copy = 0; copy < (GetParam() == "local" ? 2 : 1); ++copy) sends.push_back(std::async(std::launch::async, part, index));
    }
    for (auto& s : sends) {
      auto r = s.get();
      EXPECT_EQ(r.status, 204) << "round " << round << ": " << r.body;
    }
    auto ctx = h_.Service().CreateContext();
    auto file = h_.Service().Repository().GetFileMetadataByKey(ctx, key);
    ASSERT_TRUE(file);
    std::multiset<int64_t> numbers;
    for (const auto& fp : file->Parts) numbers.insert(fp.PartNumber.value_or(-1));
    EXPECT_EQ(numbers, (std::multiset<int64_t>{1, 2, 3, 4, 5})) << "round " << round;
  }
  auto done = h_.Do("PUT", Harness::Path("/partial_file/" + key + "/commit"),
                    h_.SignHeader("commitPartialFileUpload:" + key));
  ASSERT_EQ(done.status, 204) << done.body;
  auto got = h_.Do("GET", Harness::Path("/file/" + key), h_.SignHeader(key));
  ASSERT_EQ(got.status, 200);
  EXPECT_TRUE(got.body == whole) << "assembled bytes differ: " << got.body.size() << " of " << whole.size();
}

// Two sends of one part number whose records are written at the same moment: the part's old row
// is held (as a slow statement holds it) until both wait on it, and one row is left for the number.
TEST(UploaderParts, TwoSendsOfOnePartRecordedAtOnceLeaveOneRow) {
  Harness h;
  auto init = h.Do("POST", Harness::Path("/partial_file?fileSize=300&partSize=100&mimeType=a%2Fb&name=n&type=mmexport"),
                   std::string(kOctet) + h.SignHeader("100"), Bytes(100, 1));
  ASSERT_EQ(init.status, 200) << init.body;
  std::string key = init.body.substr(8, 36);
  auto part = [&](int index, unsigned seed) {
    return h.Do("PUT", Harness::Path("/partial_file/" + key + "?index=" + std::to_string(index) + "&partSize=100"),
                std::string(kOctet) + h.SignHeader("100"), Bytes(100, seed));
  };
  ASSERT_EQ(part(1, 2).status, 204);
  model::UContext ctx = h.Service().CreateContext();
  auto file = h.Service().Repository().GetFileMetadataByKey(ctx, key);
  ASSERT_TRUE(file) << file.error().Message();
  auto pool = pg::Pool::New(h.Cfg().DBURL, {.max_open = 2, .max_idle = 2});
  ASSERT_TRUE(pool);
  auto number = [&](const std::string& sql) {
    return pg::Runner(**pool, Context()).Get<int64_t>(pg::Statement::Dynamic(sql)).value_or(-1);
  };
  {
    auto lock = pg::Tx::Begin(*pool, Context());
    ASSERT_TRUE(lock) << lock.error().Message();
    ASSERT_FALSE((*lock)->RunScript(
        Context(), fmt::format("SELECT 1 FROM file_parts WHERE file_id = {} AND part_number = 2 FOR UPDATE", file->ID)));
    auto first = std::async(std::launch::async, part, 1, 3);
    auto second = std::async(std::launch::async, part, 1, 4);
    // Both wait, on the part's row or on each other.
    ASSERT_TRUE(Eventually([&] {
      return number("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                    "datname = current_database() AND pid <> pg_backend_pid()") == 2;
    })) << h.ServiceLog();
    EXPECT_FALSE((*lock)->Rollback(Context()));
    EXPECT_EQ(first.get().status, 204);
    EXPECT_EQ(second.get().status, 204);
  }
  EXPECT_EQ(number(fmt::format("SELECT count(*) FROM file_parts WHERE file_id = {} AND part_number = 2", file->ID)), 1);
  ASSERT_EQ(part(2, 5).status, 204);
  auto commit = h.Do("PUT", Harness::Path("/partial_file/" + key + "/commit"), h.SignHeader("commitPartialFileUpload:" + key));
  EXPECT_EQ(commit.status, 204) << commit.body;
}

TEST_P(BothStores, BodyOfAnotherLengthThanItsSignedSizeStoresNothing) {
  for (const auto& [declared, sent] : std::vector<std::pair<int, int>>{{10, 9}, {10, 11}}) {
    std::string size = std::to_string(declared);
    auto resp = h_.Do("POST", Harness::Path("/file?fileSize=" + size + "&mimeType=text%2Fplain&name=a&type=x"),
                      std::string(kOctet) + h_.SignHeader(size), Bytes(sent));
    EXPECT_EQ(resp.status, 400) << resp.body;
    EXPECT_NE(resp.body.find("written size"), std::string::npos) << resp.body;
  }
  if (GetParam() == "local") EXPECT_TRUE(fs::is_empty(h_.Dir() / "files"));
  EXPECT_EQ(RowsOfType(h_, "x"), 0u);
}

TEST_P(BothStores, PartiallyUploadedFilesAreDeletedWhole) {
  std::string size = "100";
  // On object storage a first part below 5 MiB starts only a whole not yet known.
  const std::string whole = GetParam() == "aws" ? "0" : "1000";
  auto start = [&] {
    auto init = h_.Do("POST",
                      Harness::Path("/partial_file?fileSize=" + whole + "&partSize=100&mimeType=a%2Fb&name=n&type=mmexport"),
                      std::string(kOctet) + h_.SignHeader(size), Bytes(100));
    EXPECT_EQ(init.status, 200) << init.body;
    return init.body.substr(8, 36);
  };
  std::string a = start();
  auto del = h_.Do("DELETE", Harness::Path("/file/" + a), h_.SignHeader("deleteFile:" + a));
  EXPECT_EQ(del.status, 204) << del.body;
  std::string b = start();
  auto rm = h_.Do("DELETE", Harness::Path("/file/" + b + "/thumbnail"), h_.SignHeader("removeFile:" + b));
  EXPECT_EQ(rm.status, 204) << rm.body;
  if (GetParam() == "local") EXPECT_TRUE(fs::is_empty(h_.Dir() / "files" / "temp"));
  if (GetParam() == "aws") {
    // An upload already gone at the store: the deletion passes over it, the removal does not.
    std::string c = start(), d = start();
    for (const auto& key : {c, d}) {
      auto ctx = h_.Service().CreateContext();
      auto file = h_.Service().Repository().GetFileMetadataByKey(ctx, key);
      ASSERT_TRUE(file);
      ASSERT_FALSE(h_.Service().Storage().AbortMultipartFile(Context(), *file));
    }
    EXPECT_EQ(h_.Do("DELETE", Harness::Path("/file/" + c), h_.SignHeader("deleteFile:" + c)).status, 204);
    auto refused = h_.Do("DELETE", Harness::Path("/file/" + d + "/thumbnail"), h_.SignHeader("removeFile:" + d));
    EXPECT_EQ(refused.status, 500);
    EXPECT_NE(refused.body.find("multipart file upload abort with error: "), std::string::npos) << refused.body;
  }
}

// Object storage numbers the parts of an upload up to 10000 and joins only parts of at least 5 MiB
// but the last; the disk joins any. What it cannot take is the sender's mistake, answered 400 (not
// the store's refusal as a 500): a part beyond the last number before anything is stored, small
// middle parts at the commit, which leaves the upload open with what it holds (a part sent again
// takes the small one's place). A first part, which cannot be sent again, too small for a whole it
// is not is refused at the start; taken while the whole was not known, it is refused with the
// second part, and the upload, which no commit could join any more, is given up then.
TEST_P(BothStores, PartsTheStoreCannotNumberOrJoinAreTheSendersMistake) {
  const bool object_storage = GetParam() == "aws";
  const std::string small_first = R"({"description":"File part is too small: every part but the last must hold at least )"
                                  R"(5242880 bytes on object storage","inner":null,"stacktrace":""})" "\n";
  auto start = [&](const std::string& whole, const std::string& first) {
    auto init = h_.Do("POST",
                      Harness::Path("/partial_file?fileSize=" + whole + "&partSize=" + std::to_string(first.size()) +
                                    "&mimeType=a&name=n&type=x"),
                      std::string(kOctet) + h_.SignHeader(std::to_string(first.size())), first);
    return init;
  };
  auto part = [&](const std::string& key, const std::string& index, const std::string& bytes) {
    return h_.Do("PUT",
                 Harness::Path("/partial_file/" + key + "?index=" + index + "&partSize=" + std::to_string(bytes.size())),
                 std::string(kOctet) + h_.SignHeader(std::to_string(bytes.size())), bytes);
  };
  auto record = [&](const std::string& key) {
    auto ctx = h_.Service().CreateContext();
    return h_.Service().Repository().GetFileMetadataByKey(ctx, key);
  };
  auto parts = [&](const std::string& key) {
    auto file = record(key);
    EXPECT_TRUE(file) << file.error().Message();
    return file ? file->Parts.size() : 0;
  };
  auto commit = [&](const std::string& key) {
    return h_.Do("PUT", Harness::Path("/partial_file/" + key + "/commit"), h_.SignHeader("commitPartialFileUpload:" + key));
  };
  auto get = [&](const std::string& key) { return h_.Do("GET", Harness::Path("/file/" + key), h_.SignHeader(key)); };
  auto del = [&](const std::string& key) {
    return h_.Do("DELETE", Harness::Path("/file/" + key), h_.SignHeader("deleteFile:" + key));
  };
  if (!object_storage) {
    // Any part of any size.
    auto init = start("10", "hello");
    ASSERT_EQ(init.status, 200) << init.body;
    const std::string key = init.body.substr(8, 36);
    ASSERT_EQ(part(key, "9999", "world").status, 204);
    EXPECT_EQ(parts(key), 2u);
    auto done = commit(key);
    EXPECT_EQ(done.status, 204) << done.body;
    auto got = get(key);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "helloworld");
    EXPECT_EQ(del(key).status, 204);
    EXPECT_EQ(RowsOfType(h_, "x"), 0u);
    return;
  }
  {
    SCOPED_TRACE("a small first part of a known whole");
    auto small = start("10", "hello");
    EXPECT_EQ(small.status, 400);
    EXPECT_EQ(small.body, small_first);
    EXPECT_EQ(RowsOfType(h_, "x"), 0u);
    // A first part that is the whole file starts.
    auto whole = start("5", "hello");
    ASSERT_EQ(whole.status, 200) << whole.body;
    const std::string one = whole.body.substr(8, 36);
    EXPECT_EQ(commit(one).status, 204);
    EXPECT_EQ(get(one).body, "hello");
    EXPECT_EQ(del(one).status, 204);
  }
  {
    SCOPED_TRACE("a small first part, the whole not known");
    auto init = start("0", "hello");
    ASSERT_EQ(init.status, 200) << init.body;
    const std::string key = init.body.substr(8, 36);
    auto opened = record(key);
    ASSERT_TRUE(opened) << opened.error().Message();
    auto second = part(key, "1", "world");
    EXPECT_EQ(second.status, 400);
    EXPECT_EQ(second.body, small_first);
    // Given up: its row, and its open write at the store.
    auto gone = record(key);
    ASSERT_FALSE(gone);
    EXPECT_EQ(model::HTTPErrorOf(gone.error()) ? model::HTTPErrorOf(gone.error())->Status() : 0, 404)
        << gone.error().Message();
    auto aborted = h_.Service().Storage().AbortMultipartFile(Context(), *opened);
    EXPECT_EQ(aborted.Message(), storage::kNoSuchUploadMessage);
    EXPECT_EQ(commit(key).status, 404);
    EXPECT_EQ(part(key, "2", "again").status, 404);
    EXPECT_EQ(RowsOfType(h_, "x"), 0u);
  }
  {
    SCOPED_TRACE("small parts after a first part the store joins");
    const std::string first = Bytes(5 * kMiB, 1), second = Bytes(5 * kMiB, 2);
    auto init = start("0", first);
    ASSERT_EQ(init.status, 200) << init.body;
    const std::string key = init.body.substr(8, 36);
    const std::string too_big = R"({"description":"File part index is too big","inner":null,"stacktrace":""})" "\n";
    for (const std::string index : {"10000", "10001", "9223372036854775806"}) {
      SCOPED_TRACE("index " + index);
      auto r = part(key, index, "world");
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, too_big);
      EXPECT_EQ(parts(key), 1u);
    }
    // A small middle part, and the last number the store gives.
    ASSERT_EQ(part(key, "1", "world").status, 204);
    ASSERT_EQ(part(key, "9999", "world").status, 204);
    EXPECT_EQ(parts(key), 3u);
    auto refused = commit(key);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"({"description":"Invalid file state: every part but the last must hold at least 5242880 )"
                            R"(bytes on object storage","inner":null,"stacktrace":""})" "\n");
    auto early = get(key);
    EXPECT_EQ(early.status, 400);
    EXPECT_EQ(early.body, "Invalid file state: file not ready for download");
    EXPECT_EQ(parts(key), 3u);
    // The small one sent again, larger: the commit joins them.
    ASSERT_EQ(part(key, "1", second).status, 204);
    auto joined = commit(key);
    EXPECT_EQ(joined.status, 204) << joined.body;
    auto got = get(key);
    EXPECT_EQ(got.status, 200);
    EXPECT_TRUE(got.body == first + second + "world") << got.body.size();
    EXPECT_EQ(del(key).status, 204);
  }
  EXPECT_EQ(RowsOfType(h_, "x"), 0u);
}

// What a store holds: regular files under the local folder, or whether the object of a key exists.
std::vector<std::string> FilesUnder(const fs::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) found.push_back(fs::relative(it->path(), dir).string());
  }
  return found;
}

bool ObjectExists(Harness& h, const std::string& key) {
  model::File f;
  f.Key = key;
  auto stream = h.Service().Storage().GetFileStream(Context(), f);
  if (!stream) return false;
  char c;
  return (*stream)->Read(&c, 1).has_value();
}

// A re-send of a part that fails (too long, or cut by its client) keeps the part stored before; a
// commit that fails assembles nothing and names no path of the server; DELETE then leaves nothing.
TEST_P(BothStores, FailedResendsAndCommitsKeepWhatWasStored) {
  const int64_t p = 5 * kMiB;
  const std::string first = Bytes(p, 1), second = Bytes(p, 2), third = Bytes(p, 3);
  auto start = [&] {
    auto init = h_.Do("POST",
                      Harness::Path("/partial_file?fileSize=" + std::to_string(3 * p) + "&partSize=" + std::to_string(p) +
                                    "&mimeType=application%2Fzip&name=r.zip&type=resend"),
                      std::string(kOctet) + h_.SignHeader(std::to_string(p)), first);
    EXPECT_EQ(init.status, 200) << init.body;
    return init.body.substr(8, 36);
  };
  auto part = [&](const std::string& key, int index, const std::string& bytes) {
    return h_.Do("PUT",
                 Harness::Path("/partial_file/" + key + "?index=" + std::to_string(index) + "&partSize=" + std::to_string(p)),
                 std::string(kOctet) + h_.SignHeader(std::to_string(p)), bytes);
  };
  auto cut_part = [&](const std::string& key, int index) {
    // The client announces the whole part, sends half of it and closes.
    http::testing::Conn conn(h_.Port());
    conn.Send("PUT " + Harness::Path("/partial_file/" + key + "?index=" + std::to_string(index) + "&partSize=" + std::to_string(p)) +
              " HTTP/1.1\r\nHost: u\r\n" + kOctet + h_.SignHeader(std::to_string(p)) +
              "Content-Length: " + std::to_string(p) + "\r\n\r\n");
    conn.Send(Bytes(p / 2, 9));
    conn.Close();
  };
  auto commit = [&](const std::string& key) {
    return h_.Do("PUT", Harness::Path("/partial_file/" + key + "/commit"),
                 h_.SignHeader("commitPartialFileUpload:" + key));
  };
  auto parts_recorded = [&](const std::string& key) {
    auto ctx = h_.Service().CreateContext();
    auto file = h_.Service().Repository().GetFileMetadataByKey(ctx, key);
    return file ? file->Parts.size() : size_t{0};
  };

  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "client leaves during the re-send" : "re-send one byte too long");
    std::string key = start();
    ASSERT_EQ(part(key, 1, second).status, 204);
    if (cut) {
      cut_part(key, 1);
      // The handler sees the body end early, or its request's context end while it waits on the
      // store, and answers nobody; its part is refused.
      EXPECT_TRUE(Eventually([&] {
        const std::string log = h_.ServiceLog();
        return log.find("request body") != std::string::npos || log.find("context canceled") != std::string::npos;
      }));
    } else {
      auto longer = part(key, 1, second + "x");
      EXPECT_EQ(longer.status, 400);
      EXPECT_EQ(longer.body, "{\"description\":\"written size 5242881 doesn't match expected size 5242880\",\"inner\":null,"
                             "\"stacktrace\":\"\"}\n");
    }
    ASSERT_EQ(part(key, 2, third).status, 204);
    EXPECT_EQ(parts_recorded(key), 3u);
    auto done = commit(key);
    ASSERT_EQ(done.status, 204) << done.body;
    auto got = h_.Do("GET", Harness::Path("/file/" + key), h_.SignHeader(key));
    ASSERT_EQ(got.status, 200);
    EXPECT_TRUE(got.body == first + second + third) << "assembled bytes differ";
    EXPECT_EQ(h_.Do("DELETE", Harness::Path("/file/" + key), h_.SignHeader("deleteFile:" + key)).status, 204);
    EXPECT_FALSE(ObjectExists(h_, key));
  }

  // A commit whose parts the store no longer has: the part file is gone from disk, the upload
  // from object storage.
  std::string key = start();
  ASSERT_EQ(part(key, 1, second).status, 204);
  ASSERT_EQ(part(key, 2, third).status, 204);
  if (GetParam() == "local") {
    ASSERT_TRUE(fs::remove(h_.Dir() / "files" / "temp" / key / "part_2"));
  } else {
    auto ctx = h_.Service().CreateContext();
    auto file = h_.Service().Repository().GetFileMetadataByKey(ctx, key);
    ASSERT_TRUE(file);
    ASSERT_FALSE(h_.Service().Storage().AbortMultipartFile(Context(), *file));
  }
  auto failed = commit(key);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body.find(h_.Dir().string()), std::string::npos) << failed.body;
  if (GetParam() == "local") {
    EXPECT_EQ(failed.body, "{\"description\":\"failed to open part file part_2: open temp/" + key +
                               "/part_2: no such file or directory\",\"inner\":null,\"stacktrace\":\"\"}\n");
  }
  EXPECT_FALSE(ObjectExists(h_, key)) << "a failed commit left an assembled file";
  EXPECT_EQ(h_.Do("DELETE", Harness::Path("/file/" + key), h_.SignHeader("deleteFile:" + key)).status, 204);
  if (GetParam() == "local") EXPECT_EQ(FilesUnder(h_.Dir() / "files"), std::vector<std::string>{});
  EXPECT_EQ(parts_recorded(key), 0u);
}

// ---- bodies streamed to storage -------------------------------------------------------------------

// A large body made on the fly: 1 MiB of fixed noise with the block's number in its first 8 bytes,
// so that a lost, doubled or misplaced block shows.
class BlockPattern {
 public:
  BlockPattern() : base_(Bytes(kBlock, 11)) {}
  static constexpr size_t kBlock = 1 << 20;
  // The bytes [block * kBlock, +n).
  std::string_view Block(uint64_t block, size_t n) {
    buf_ = base_;
    std::memcpy(buf_.data(), &block, sizeof(block));
    return std::string_view(buf_).substr(0, n);
  }
  // Whether reader yields exactly total bytes of the pattern.
  bool Matches(io::Reader& reader, uint64_t total) {
    std::string got(kBlock, '\0');
    for (uint64_t off = 0, block = 0; off < total; off += kBlock, ++block) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, total - off));
      if (io::ReadFull(reader, got.data(), n)) return false;
      if (std::string_view(got.data(), n) != Block(block, n)) return false;
    }
    char extra;
    auto more = reader.Read(&extra, 1);
    return more && *more == 0;
  }

 private:
  std::string base_;
  std::string buf_;
};

// The anonymous resident memory of this process (the server runs in it: its heap, buffers and
// stacks), in bytes. File-backed pages are left out: the code of the libraries, paged in as paths
// run for the first time (and again after the kernel dropped them on a busy host), is no buffer
// of the upload's. Read without a heap block of its own: a look that allocated (a stream with its
// 8 KiB buffer, 200 times a second) raised what it measured the longer an upload took, since
// AddressSanitizer's quarantine keeps freed blocks from being reused. A 2 GiB upload that took
// 30 s on a loaded machine allocated 23 MB of the sampler's buffers, and its rise measured 63 to
// 72 MB (34 to 43 MB at ease); read this way it measures 31 to 37 MB, loaded or not.
int64_t ResidentBytes() {
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[8192];
  size_t len = 0;
  for (ssize_t n; len < sizeof(buf) - 1 && (n = ::read(fd, buf + len, sizeof(buf) - 1 - len)) > 0;) len += static_cast<size_t>(n);
  ::close(fd);
  std::string_view status(buf, len);
  constexpr std::string_view kField = "\nRssAnon:";
  size_t at = status.find(kField);
  if (at == std::string_view::npos) return -1;
  at = status.find_first_not_of(" \t", at + kField.size());
  if (at == std::string_view::npos) return -1;
  int64_t kib = 0;
  if (std::from_chars(status.data() + at, status.data() + status.size(), kib).ec != std::errc()) return -1;
  return kib * 1024;
}

// What the process holds: the heap's live blocks in the checking build, else the anonymous resident
// memory. In the checking build the resident size moved with the host's timing: a 2 GiB upload
// whose live blocks rose by 3.4 MB raised it by 23 MB at ease and by 69 to 78 MB in loaded runs of
// the whole suite on two cores, against a bound of 64 MB.
int64_t HeldBytes() {
  int64_t heap = zc::testing::SanitizerHeapBytes();
  return heap >= 0 ? heap : ResidentBytes();
}

// Samples what the process holds until stopped; keeps the highest.
class HeldPeak {
 public:
  HeldPeak() : base_(HeldBytes()) {
    thread_ = std::thread([this] {
      while (!stop_) {
        peak_ = std::max<int64_t>(peak_, HeldBytes());
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~HeldPeak() { Stop(); }
  // How far what the process holds rose above where it stood at the start.
  int64_t Rise() {
    Stop();
    return peak_ - base_;
  }

 private:
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int64_t base_;
  std::atomic<int64_t> peak_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sends a whole upload of `total` pattern bytes (only `send` of them, then leaves or stalls).
struct StreamUpload {
  uint64_t total = 0;
  uint64_t send = UINT64_MAX;
  bool leave = false;  // after `send` bytes: close (else stay silent until the server closes)
};

http::testing::Response PostPattern(Harness& h, const std::string& target, const StreamUpload& u, bool* closed_early) {
  http::testing::Conn conn(h.Port());
  std::string head = "POST " + target + " HTTP/1.1\r\nHost: u\r\n" + kOctet + h.SignHeader(std::to_string(u.total)) +
                     "Content-Length: " + std::to_string(u.total) + "\r\n\r\n";
  conn.Send(head);
  BlockPattern pattern;
  uint64_t limit = std::min(u.total, u.send);
  for (uint64_t off = 0, block = 0; off < limit; off += BlockPattern::kBlock, ++block) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(BlockPattern::kBlock, limit - off));
    if (!conn.Send(pattern.Block(block, n))) break;
  }
  *closed_early = false;
  if (limit < u.total) {
    if (u.leave) {
      conn.Close();
      return {};
    }
    *closed_early = conn.WaitClosed(30s);
    return {};
  }
  return conn.ReadResponse(false, 300s);
}

std::string UploadTarget(uint64_t size, const std::string& type) {
  return Harness::Path("/file?fileSize=" + std::to_string(size) + "&mimeType=application%2Fzip&name=big.zip&type=" + type);
}

TEST_P(BothStores, LargeUploadsStreamThroughBoundedMemory) {
  // Local disk takes a body of more than 2 GiB; object storage on moto_server a smaller one.
  const uint64_t total = GetParam() == "local" ? (uint64_t{2} << 30) + 12345 : (uint64_t{160} << 20) + 7;
  bool unused = false;
  // Warm up: connections to the database and the store, the handler threads.
  auto warm = PostPattern(h_, UploadTarget(4 << 20, "warm"), {.total = 4 << 20}, &unused);
  ASSERT_EQ(warm.status, 200) << warm.body;

  HeldPeak peak;
  auto resp = PostPattern(h_, UploadTarget(total, "big"), {.total = total}, &unused);
  int64_t rise = peak.Rise();
  RecordProperty("held_rise_bytes", std::to_string(rise));
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_LT(rise, 16 * kMiB) << "what the process holds rose by " << rise << " bytes";

  std::string key = resp.body.substr(8, 36);
  auto ctx = h_.Service().CreateContext();
  auto file = h_.Service().Repository().GetFileMetadataByKey(ctx, key);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->SizeValue(), static_cast<int64_t>(total));
  auto stored = h_.Service().Storage().GetFileStream(Context(), *file);
  ASSERT_TRUE(stored);
  BlockPattern pattern;
  EXPECT_TRUE(pattern.Matches(**stored, total)) << "the stored bytes differ";
  stored->reset();
  EXPECT_FALSE(h_.Service().Storage().RemoveFile(Context(), *file));
}

// Bytes that are no image, labelled as one: refused from their first bytes, never read whole.
TEST_P(BothStores, NoiseLabelledAsAnImageIsRefusedFromItsFirstBytes) {
  // 1 GiB on disk; object storage on moto_server holds a smaller one.
  const uint64_t total = GetParam() == "local" ? uint64_t{1} << 30 : uint64_t{256} << 20;
  bool unused = false;
  auto warm = PostPattern(h_, UploadTarget(4 << 20, "warm"), {.total = 4 << 20}, &unused);
  ASSERT_EQ(warm.status, 200) << warm.body;
  std::string target = Harness::Path("/file?fileSize=" + std::to_string(total) + "&mimeType=image%2Fjpeg&name=n.jpg&type=noise");
  HeldPeak peak;
  auto start = std::chrono::steady_clock::now();
  auto resp = PostPattern(h_, target, {.total = total}, &unused);
  auto took = std::chrono::steady_clock::now() - start;
  int64_t rise = peak.Rise();
  RecordProperty("held_rise_bytes", std::to_string(rise));
  EXPECT_EQ(resp.status, 400);
  EXPECT_EQ(resp.body, R"({"description":"image: unknown format","inner":null,"stacktrace":""})" "\n");
  EXPECT_LT(rise, 32 * kMiB) << "what the process holds rose by " << rise << " bytes";
  EXPECT_LT(took, 60s);
  // Undone: no row, nothing stored.
  EXPECT_EQ(RowsOfType(h_, "noise"), 0u);
  if (GetParam() == "local") EXPECT_EQ(FilesUnder(h_.Dir() / "files").size(), 1u) << "only the warm-up file stays";
}

// Decompression bombs, one and six at once: each refused from its header, with little memory.
TEST_P(BothStores, DecompressionBombsAreRefusedFromTheirHeader) {
  const std::string bomb = testing::MakePNGBomb(30000, 30000);
  std::string size = std::to_string(bomb.size());
  auto send = [&] {
    return h_.Do("POST", Harness::Path("/file?fileSize=" + size + "&mimeType=image%2Fpng&name=b.png&type=bomb"),
                 std::string(kOctet) + h_.SignHeader(size), bomb);
  };
  ASSERT_EQ(send().status, 400);  // warm-up
  HeldPeak peak;
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> senders;
  std::vector<http::testing::Response> answers(6);
  for (size_t i = 0; i < answers.size(); ++i) senders.emplace_back([&, i] { answers[i] = send(); });
  for (auto& t : senders) t.join();
  auto took = std::chrono::steady_clock::now() - start;
  int64_t rise = peak.Rise();
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, R"({"description":"image: 30000 x 30000 pixels is more than the limit of 134217728","inner":null,"stacktrace":""})" "\n");
  }
  EXPECT_LT(rise, 64 * kMiB) << "what the process holds rose by " << rise << " bytes";
  EXPECT_LT(took, 20s);
  EXPECT_EQ(RowsOfType(h_, "bomb"), 0u);
  if (GetParam() == "local") EXPECT_EQ(FilesUnder(h_.Dir() / "files"), std::vector<std::string>{});
}

// Both stores, with a server that gives up on a silent client after half a second.
class ImpatientServer : public ::testing::TestWithParam<std::string> {
 protected:
  ImpatientServer()
      : h_(HarnessOptions{.storage = GetParam(), .queue = false, .tweak_server = [](http::ServerOptions& o) {
          o.read_body_timeout = 500ms;
        }}) {}
  Harness h_;
};

INSTANTIATE_TEST_SUITE_P(Uploader, ImpatientServer, ::testing::Values("local", "aws"));

TEST_P(ImpatientServer, CutOrStalledUploadsLeaveNothingAndServingGoesOn) {
  Harness& h = h_;
  const uint64_t total = 24 << 20;
  struct Case {
    std::string name;
    std::string target;
    StreamUpload upload;
  };
  std::string part_target = Harness::Path("/partial_file?fileSize=" + std::to_string(2 * total) +
                                          "&partSize=" + std::to_string(total) + "&mimeType=a%2Fb&name=n&type=cut");
  for (const Case& c : std::vector<Case>{
           {"whole, client leaves", UploadTarget(total, "cut"), {.total = total, .send = 5 << 20, .leave = true}},
           {"whole, client stalls", UploadTarget(total, "cut"), {.total = total, .send = 5 << 20}},
           {"part, client leaves", part_target, {.total = total, .send = 9 << 20, .leave = true}},
           {"part, client stalls", part_target, {.total = total, .send = 1}}}) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    PostPattern(h, c.target, c.upload, &closed);
    if (!c.upload.leave) EXPECT_TRUE(closed) << "a stalled upload holds its connection";
    EXPECT_EQ(h.Do("GET", Harness::Path("/heartbeat")).status, 200);
  }
  // The handlers undo what they wrote once the body fails them.
  auto nothing_left = [&] {
    if (GetParam() == "local") {
      // The handlers may be removing folders meanwhile: look again on any error.
      std::error_code ec;
      for (fs::recursive_directory_iterator it(h.Dir() / "files", ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec) || ec) return false;
      }
      if (ec) return false;
    }
    return RowsOfType(h, "cut") == 0;
  };
  EXPECT_TRUE(Eventually(nothing_left));
  EXPECT_NE(h.ServiceLog().find("request body"), std::string::npos);
}

// A pool of two filled with steady uploads (clients that send a few bytes every 100 ms, never
// silent for a second): once the uploader's hand-off time has passed, each gives its thread's
// place to a new thread, so a short upload of another client is served while they go on, and
// every upload still ends whole and stored. Past the bound of such threads the short one waits
// for one of them to end, and is then served.
class SmallPool : public ::testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(Uploader, SmallPool, ::testing::Values("local", "aws"));

TEST_P(SmallPool, SteadyUploadsLeaveThePoolToShortRequests) {
  constexpr size_t kLong = 256 << 10;   // more than the trickle sends while the test looks
  constexpr size_t kShort = 100 << 10;
  constexpr int kUploads = 3;
  struct Case {
    std::string name;
    size_t room;  // http::ServerOptions::max_threads_waiting_on_clients
    bool short_served;  // while the steady uploads go on
  };
  const Case cases[] = {{"room for every upload", 128, true}, {"room for one: the short one waits", 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(HarnessOptions{.storage = GetParam(), .queue = false, .tweak_server = [&](http::ServerOptions& o) {
      o.handler_threads = 2;
      o.max_threads_waiting_on_clients = c.room;
    }});
    auto head = [&](size_t size, const std::string& type) {
      return "POST " + UploadTarget(size, type) + " HTTP/1.1\r\nHost: u\r\n" + kOctet +
             h.SignHeader(std::to_string(size)) + "Content-Length: " + std::to_string(size) + "\r\n\r\n";
    };
    std::atomic<bool> stop{false};
    std::vector<std::string> bodies, answers(kUploads);
    std::vector<std::thread> clients;
    // The clients end before the harness does, also when a look fails.
    struct Join {
      std::atomic<bool>& stop;
      std::vector<std::thread>& threads;
      ~Join() {
        stop = true;
        for (auto& t : threads) {
          if (t.joinable()) t.join();
        }
      }
    } join{stop, clients};
    for (int i = 0; i < kUploads; ++i) bodies.push_back(Bytes(kLong, 100u + static_cast<unsigned>(i)));
    for (size_t i = 0; i < kUploads; ++i) {
      clients.emplace_back([&, i] {
        try {
          http::testing::Conn conn(h.Port());
          conn.Send(head(kLong, "steady"));
          size_t sent = 0;
          for (; !stop && sent + 16 < kLong; sent += 16) {
            conn.Send(std::string_view(bodies[i]).substr(sent, 16));
            std::this_thread::sleep_for(100ms);
          }
          conn.Send(std::string_view(bodies[i]).substr(sent));
          answers[i] = conn.ReadResponse(false, 60s).body;
        } catch (const std::exception& e) {
          answers[i] = e.what();
        }
      });
    }
    // Each upload that found a thread holds it past the hand-off time; as many as the bound lets
    // give their places up, and the one queued behind them starts on a new thread.
    const size_t left = std::min<size_t>(kUploads, c.room);
    EXPECT_TRUE(Eventually([&] { return h.Pool().left_pool == left && h.Pool().queued == 0; }, 30s))
        << h.Pool().left_pool << " left the pool, " << h.Pool().queued << " queued";
    const std::string short_body = Bytes(kShort, 9);
    http::testing::Conn other(h.Port());
    other.Send(head(kShort, "short") + short_body);
    if (!c.short_served) {
      // Queued, and still there after longer than the hand-off time: no place is given up for it.
      EXPECT_TRUE(Eventually([&] { return h.Pool().queued == 1; }, 30s));
      EXPECT_EQ(other.ReadSome(3s), "");
      EXPECT_EQ(h.Pool().queued, 1u);
      EXPECT_EQ(h.Pool().left_pool, left);
      stop = true;
    }
    auto answer = other.ReadResponse(false, 60s);
    EXPECT_EQ(answer.status, 200) << answer.body;
    stop = true;
    for (auto& t : clients) t.join();
    auto stored = [&](const std::string& answered, const std::string& bytes) {
      if (answered.size() < 44 || answered.compare(0, 8, "{\"key\":\"") != 0) return "answered " + answered;
      const std::string key = answered.substr(8, 36);
      auto got = h.Do("GET", Harness::Path("/file/" + key), h.SignHeader(key));
      if (got.status != 200) return "download answered " + std::to_string(got.status);
      if (got.body != bytes) return "downloaded " + std::to_string(got.body.size()) + " other bytes";
      return std::string("whole");
    };
    for (size_t i = 0; i < kUploads; ++i) EXPECT_EQ(stored(answers[i], bodies[i]), "whole") << "upload " << i;
    EXPECT_EQ(stored(answer.body, short_body), "whole") << "the short upload";
  }
}

// Whether the heartbeat is answered 200 while what holds the uploader (named for the failure)
// goes on: it waits for no thread of the pool.
bool HeartbeatAnswered(int port, std::string_view behind) {
  http::testing::Conn beat(port);
  beat.Send("GET " + Harness::Path("/heartbeat") + " HTTP/1.1\r\nHost: u\r\n\r\n");
  try {
    return beat.ReadResponse(false, 10s).status == 200;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the heartbeat waits behind " << behind << ": " << e.what();
    return false;
  }
}

// Clients that each send one request and then read nothing: a small receive buffer, never
// emptied, so that the answer waits on them for as long as they stay.
struct StalledReaders {
  std::vector<int> fds;
  StalledReaders() = default;
  StalledReaders(const StalledReaders&) = delete;
  StalledReaders& operator=(const StalledReaders&) = delete;
  ~StalledReaders() { Close(); }

  // Opens n of them, each sending request; false (with a failure) when one could not.
  bool Open(int port, const std::string& request, int n) {
    for (int i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        ADD_FAILURE() << std::strerror(errno);
        return false;
      }
      fds.push_back(fd);
      int small = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        ADD_FAILURE() << "connect: " << std::strerror(errno);
        return false;
      }
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ADD_FAILURE() << "send: " << std::strerror(errno);
        return false;
      }
    }
    return true;
  }
  // Whether every one of them has the start of its answer.
  bool AllAnswered() const {
    for (int fd : fds) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) != 1) return false;
    }
    return true;
  }
  // The status each was answered (0: nothing yet), read without taking it off the socket.
  std::map<int, int> Statuses() const {
    std::map<int, int> count;
    for (int fd : fds) {
      char head[13] = {};
      const ssize_t n = ::recv(fd, head, 12, MSG_PEEK | MSG_DONTWAIT);
      count[n == 12 ? std::atoi(head + 9) : 0]++;
    }
    return count;
  }
  void Close() {
    for (int fd : fds) ::close(fd);
    fds.clear();
  }
};

// Downloads whose clients read nothing (a small receive buffer, never emptied), more of them
// than the handler pool has threads and than may leave it: they wait as the clients let them and
// hold no thread, so the heartbeat and another client's download are answered at once meanwhile;
// what they hold in hand is a small piece each. Once they close, everything they held is given up.
TEST(UploaderSlowClients, StalledDownloadsShutNobodyOut) {
  constexpr int kStalled = 300;  // past the pool's 64 threads and the 128 that may leave it
  constexpr size_t kFile = 8 << 20;  // more than two pieces of the old 2 MiB
  Harness h(HarnessOptions{.queue = false});
  const std::string bytes = Bytes(kFile, 21);
  const std::string key = h.Upload(bytes, "application/octet-stream", "big.bin");
  ASSERT_FALSE(key.empty());
  const std::string get = "GET " + Harness::Path("/file/" + key) + "?uploaderSign=" + h.Sign(key) +
                          " HTTP/1.1\r\nHost: u\r\n\r\n";
  const int64_t before = HeldBytes();
  StalledReaders stalled;
  ASSERT_TRUE(stalled.Open(h.Port(), get, kStalled));
  // Every one of them has started its answer and waits on its client.
  EXPECT_TRUE(Eventually([&] { return stalled.AllAnswered(); }, 30s)) << "not every stalled download was answered";
  std::this_thread::sleep_for(1500ms);  // past the pool's hand-off time of a client's wait

  EXPECT_TRUE(HeartbeatAnswered(h.Port(), "stalled downloads"));

  auto got = h.Do("GET", Harness::Path("/file/" + key), h.SignHeader(key));
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.body == bytes) << "another client's download came out " << got.body.size() << " bytes";

  // A piece of a quarter MiB each, and what their connections and fibers keep; each held two
  // pieces of 2 MiB and a thread before.
  const int64_t rise = HeldBytes() - before;
  EXPECT_LT(rise, int64_t{kStalled} * (640 << 10)) << rise / kStalled << " bytes held for each stalled download";
  EXPECT_EQ(http::ProcessAnswerBudget()->Held() > 0, true) << "the stalled downloads hold nothing of the answer budget";
  EXPECT_LE(http::ProcessAnswerBudget()->Held(), size_t{kStalled} * (256 << 10));

  stalled.Close();
  EXPECT_TRUE(Eventually([&] { return http::ProcessAnswerBudget()->Held() == 0; }, 30s))
      << http::ProcessAnswerBudget()->Held() << " bytes of the answer budget still held";
}

// The same on object storage, where each download's transfer reads ahead of its client: a few
// hundred stalled readers fit in the answer budget with what their transfers hold, and neither
// the heartbeat nor another download waits behind them. What they held goes back to the system
// once they close.
TEST(UploaderSlowClients, StalledObjectStorageDownloadsShutNobodyOut) {
  constexpr int kStalled = 200;
  constexpr size_t kFile = 24 << 20;  // more than a stalled download and its sockets take in
  Harness h(HarnessOptions{.storage = "aws", .queue = false});
  const std::string bytes = Bytes(kFile, 23);
  const std::string key = h.Upload(bytes, "application/octet-stream", "big.bin");
  ASSERT_FALSE(key.empty());
  const std::string get = "GET " + Harness::Path("/file/" + key) + "?uploaderSign=" + h.Sign(key) +
                          " HTTP/1.1\r\nHost: u\r\n\r\n";
  const int64_t before = HeldBytes();
  StalledReaders stalled;
  ASSERT_TRUE(stalled.Open(h.Port(), get, kStalled));
  EXPECT_TRUE(Eventually([&] { return stalled.AllAnswered(); }, 60s)) << "not every stalled download was answered";
  EXPECT_EQ(stalled.Statuses(), (std::map<int, int>{{200, kStalled}}));
  std::this_thread::sleep_for(1500ms);  // their transfers have read what they may ahead

  EXPECT_TRUE(HeartbeatAnswered(h.Port(), "stalled object-storage downloads"));
  {
    http::testing::Conn other(h.Port());
    other.Send("GET " + Harness::Path("/file/" + key) + " HTTP/1.1\r\nHost: u\r\n" + h.SignHeader(key) + "\r\n");
    try {
      auto got = other.ReadResponse(false, 30s);
      EXPECT_EQ(got.status, 200) << got.body.substr(0, 200);
      EXPECT_TRUE(got.body == bytes) << "another client's download came out " << got.body.size() << " bytes";
    } catch (const std::exception& e) {
      ADD_FAILURE() << "another download waits behind the stalled ones: " << e.what();
    }
  }

  // Each holds its share of the budget (a piece in hand, one read ahead, the buffers the transfer
  // fills) and what its connections, its transfer's thread and the store's handle keep.
  const int64_t rise = HeldBytes() - before;
  EXPECT_LT(rise, int64_t{kStalled} * (3 << 20) / 2) << rise / kStalled << " bytes held for each stalled download";
  EXPECT_GT(http::ProcessAnswerBudget()->Held(), 0u);
  EXPECT_LE(http::ProcessAnswerBudget()->Held(), size_t{kStalled} * (11 << 20) / 10);

  stalled.Close();
  EXPECT_TRUE(Eventually([&] { return http::ProcessAnswerBudget()->Held() == 0; }, 60s))
      << http::ProcessAnswerBudget()->Held() << " bytes of the answer budget still held";
  EXPECT_TRUE(Eventually([&] { return HeldBytes() - before < (64 << 20); }, 30s))
      << (HeldBytes() - before) / (1 << 20) << " MiB kept after the stalled downloads closed";
}

// Stalled readers past what the answer budget holds: each download that finds no room is
// answered 503 with Retry-After after a short wait, before its status, and holds nothing; the
// heartbeat is answered meanwhile, and once the stalled readers go a download is served whole.
TEST(UploaderSlowClients, DownloadsPastTheAnswerBudgetAreRefusedNotHeld) {
  struct Limit {
    size_t was = http::ProcessAnswerBudget()->Limit();
    ~Limit() { http::ProcessAnswerBudget()->SetLimit(was); }
  } restore;
  constexpr size_t kBudget = 16 << 20;
  constexpr int kStalled = 40;
  for (const std::string storage : {"aws", "local"}) {
    SCOPED_TRACE(storage);
    Harness h(HarnessOptions{.storage = storage, .queue = false});
    const std::string bytes = Bytes(24 << 20, 29);
    const std::string key = h.Upload(bytes, "application/octet-stream", "big.bin");
    ASSERT_FALSE(key.empty());
    const std::string get = "GET " + Harness::Path("/file/" + key) + "?uploaderSign=" + h.Sign(key) +
                            " HTTP/1.1\r\nHost: u\r\n\r\n";
    // On disk each holds a quarter MiB: as many fill the smaller budget.
    http::ProcessAnswerBudget()->SetLimit(storage == "aws" ? kBudget : kBudget / 4);
    const int64_t before = HeldBytes();
    StalledReaders stalled;
    ASSERT_TRUE(stalled.Open(h.Port(), get, kStalled));
    EXPECT_TRUE(Eventually([&] { return stalled.AllAnswered(); }, 30s))
        << "downloads that found no room are not answered: " << ::testing::PrintToString(stalled.Statuses());
    const auto statuses = stalled.Statuses();
    EXPECT_GT(statuses.count(200) ? statuses.at(200) : 0, 0) << ::testing::PrintToString(statuses);
    EXPECT_GT(statuses.count(503) ? statuses.at(503) : 0, 0) << ::testing::PrintToString(statuses);
    EXPECT_EQ(statuses.count(0), 0u) << ::testing::PrintToString(statuses);
    EXPECT_LE(http::ProcessAnswerBudget()->Held(), kBudget);
    EXPECT_LT(HeldBytes() - before, int64_t{64} << 20);

    EXPECT_TRUE(HeartbeatAnswered(h.Port(), "downloads past the budget"));
    for (const std::string method : {"GET", "HEAD"}) {
      http::testing::Conn other(h.Port());
      other.Send(method + " " + Harness::Path("/file/" + key) + " HTTP/1.1\r\nHost: u\r\n" + h.SignHeader(key) +
                 "\r\n");
      try {
        auto got = other.ReadResponse(method == "HEAD", 20s);
        EXPECT_EQ(got.status, 503) << method;
        EXPECT_EQ(got.Get("retry-after"), "1") << method;
        if (method == "GET") EXPECT_EQ(got.body, "no room for another download now");
      } catch (const std::exception& e) {
        ADD_FAILURE() << method << " past the budget is not answered: " << e.what();
      }
    }

    stalled.Close();
    EXPECT_TRUE(Eventually([&] { return http::ProcessAnswerBudget()->Held() == 0; }, 30s))
        << http::ProcessAnswerBudget()->Held() << " bytes of the answer budget still held";
    auto got = h.Do("GET", Harness::Path("/file/" + key), h.SignHeader(key));
    EXPECT_EQ(got.status, 200);
    EXPECT_TRUE(got.body == bytes) << "the download after them came out " << got.body.size() << " bytes";
  }
}

// Uploads whose clients send their bodies a byte at a time hold threads of the pool, more of
// them than it has and than may leave it: the heartbeat needs none of those threads and is still
// answered at once.
TEST(UploaderSlowClients, SlowUploadsLeaveTheHeartbeatAnswered) {
  constexpr int kSlow = 300;
  Harness h(HarnessOptions{.queue = false});
  const std::string head = "POST " + UploadTarget(1000, "slow") + " HTTP/1.1\r\nHost: u\r\n" + kOctet +
                           h.SignHeader("1000") + "Content-Length: 1000\r\n\r\nx";
  std::vector<std::unique_ptr<http::testing::Conn>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<http::testing::Conn>(h.Port()));
    slow.back()->Send(head);
  }
  // Each taken has waited on its client past the pool's hand-off time, and as many as may have
  // left it; the uploads past the bound were refused, so none is queued.
  EXPECT_TRUE(Eventually([&] { return h.Pool().left_pool == 128 && h.Pool().queued == 0; }, 30s))
      << h.Pool().left_pool << " left the pool, " << h.Pool().queued << " queued";
  for (auto& c : slow) c->Send("x");
  EXPECT_TRUE(HeartbeatAnswered(h.Port(), "slow uploads"));
  slow.clear();
  EXPECT_TRUE(Eventually([&] { return h.Pool().left_pool == 0 && h.Pool().queued == 0; }, 60s))
      << h.Pool().left_pool << " still out, " << h.Pool().queued << " queued";
  EXPECT_EQ(RowsOfType(h, "slow"), 0u);
}

// Slow uploads, more than the pool's 64 threads and the 128 that may leave it can carry: those
// past the bound are answered 503 with Retry-After at once, their bodies unread, and the ones
// taken leave threads to the rest. Meanwhile a download and a deletion are served within about
// the pool's hand-off time, the heartbeat at once, and a new upload is refused 503 at once, not
// queued behind the slow ones (before, each of them waited for as long as the slow clients liked,
// with no answer). Once the slow clients have gone, uploads are taken again.
TEST(UploaderSlowClients, SlowUploadsPastTheBoundAre503AndShutNobodyOut) {
  constexpr int kSlow = 300;
  Harness h(HarnessOptions{.queue = false});
  const size_t bound = handler::ServerOptionsFor("127.0.0.1:0", {}).max_streams_on_pool;
  ASSERT_EQ(bound, 64u + 128u - handler::kThreadsKeptFromUploads);
  const std::string kept = h.Upload("abc", "text/plain", "kept.txt", "t");
  const std::string doomed = h.Upload("abcd", "text/plain", "doomed.txt", "t");
  ASSERT_FALSE(kept.empty());
  ASSERT_FALSE(doomed.empty());
  auto upload_head = [&](size_t size) {
    return "POST " + UploadTarget(size, "slow") + " HTTP/1.1\r\nHost: u\r\n" + kOctet +
           h.SignHeader(std::to_string(size)) + "Content-Length: " + std::to_string(size) + "\r\n\r\n";
  };
  std::vector<std::unique_ptr<http::testing::Conn>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<http::testing::Conn>(h.Port()));
    slow.back()->Send(upload_head(1000) + "x");
  }
  EXPECT_TRUE(Eventually([&] {
    return h.Pool().streams == bound && h.Pool().left_pool == 128 && h.Pool().queued == 0;
  }, 30s)) << h.Pool().streams << " uploads held, " << h.Pool().left_pool << " left the pool, " << h.Pool().queued
           << " queued";
  size_t refused = 0;
  for (auto& c : slow) {
    const std::string got = c->ReadSome(20ms);
    if (got.empty()) continue;
    EXPECT_TRUE(got.starts_with("HTTP/1.1 503 ")) << got;
    EXPECT_NE(got.find("Retry-After: 1\r\n"), std::string::npos) << got;
    ++refused;
  }
  EXPECT_EQ(refused, kSlow - bound);
  for (auto& c : slow) c->Send("x");

  // One request on a fresh connection, its answer or the failure to get one within 10 s, and how
  // long it took.
  auto timed = [&](const std::string& request) {
    const auto t0 = std::chrono::steady_clock::now();
    http::testing::Response r;
    try {
      http::testing::Conn conn(h.Port());
      conn.Send(request);
      r = conn.ReadResponse(false, 10s);
    } catch (const std::exception& e) {
      r.status = 0;
      r.body = e.what();
    }
    return std::pair{r, std::chrono::steady_clock::now() - t0};
  };
  EXPECT_TRUE(HeartbeatAnswered(h.Port(), "slow uploads"));
  {
    auto [r, took] = timed("GET " + Harness::Path("/file/" + kept) + " HTTP/1.1\r\nHost: u\r\n" + h.SignHeader(kept) +
                           "\r\n");
    EXPECT_EQ(r.status, 200) << "the download: " << r.body;
    EXPECT_EQ(r.body, "abc");
    EXPECT_LT(took, 5s);
  }
  {
    auto [r, took] = timed("DELETE " + Harness::Path("/file/" + doomed) + " HTTP/1.1\r\nHost: u\r\n" +
                           h.SignHeader("deleteFile:" + doomed) + "\r\n");
    EXPECT_EQ(r.status, 204) << "the deletion: " << r.body;
    EXPECT_LT(took, 5s);
  }
  {
    auto [r, took] = timed(upload_head(5) + "hello");
    EXPECT_EQ(r.status, 503) << "the new upload: " << r.body;
    EXPECT_EQ(r.Get("retry-after"), "1");
    EXPECT_LT(took, 2s);
  }
  slow.clear();
  EXPECT_TRUE(Eventually([&] { return h.Pool().streams == 0 && h.Pool().left_pool == 0; }, 60s))
      << h.Pool().streams << " uploads still held, " << h.Pool().left_pool << " still out";
  auto after = h.Do("POST", UploadTarget(5, "after"), std::string(kOctet) + h.SignHeader("5"), "hello");
  EXPECT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(RowsOfType(h, "slow"), 0u);
}

// A streamed body whose framing breaks part-way (a chunk that is no chunk) is the client's to
// mend: the upload, whole, first part or further part, is answered 400 with the frame's text and
// leaves nothing stored; the open upload keeps what it had and completes once the part is sent
// well.
TEST_P(BothStores, ABodyWhoseChunksBreakIsTheClientsMistake) {
  const std::string part(5 * kMiB, 'p');
  const std::string size = std::to_string(part.size());
  // The first MiB in good chunks, then a line that is no chunk size.
  auto broken = [&] {
    std::string body;
    for (size_t at = 0; at < kMiB; at += 64 * 1024) {
      body += fmt::format("{:x}\r\n", 64 * 1024) + part.substr(at, 64 * 1024) + "\r\n";
    }
    return body + "zz\r\n";
  };
  auto send = [&](const std::string& method, const std::string& target) {
    http::testing::Conn conn(h_.Port());
    conn.Send(method + " " + target + " HTTP/1.1\r\nHost: uploader\r\n" + kOctet + h_.SignHeader(size) +
              "Transfer-Encoding: chunked\r\n\r\n" + broken());
    return conn.ReadResponse(false, 60s);
  };
  const std::string start = Harness::Path("/partial_file?fileSize=" + std::to_string(2 * part.size()) + "&partSize=" +
                                          size + "&mimeType=a%2Fb&name=n&type=chunks");
  for (const auto& target : {UploadTarget(part.size(), "chunks"), start}) {
    SCOPED_TRACE(target);
    auto r = send("POST", target);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.body.find("http: malformed request body: bad chunk\",\"inner\":null"), std::string::npos) << r.body;
  }
  EXPECT_EQ(RowsOfType(h_, "chunks"), 0u);

  auto started = h_.Do("POST", start, std::string(kOctet) + h_.SignHeader(size), part);
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string key = started.body.substr(8, 36);
  auto cut = send("PUT", Harness::Path("/partial_file/" + key + "?index=1&partSize=" + size));
  EXPECT_EQ(cut.status, 400) << cut.body;
  EXPECT_NE(cut.body.find("http: malformed request body: bad chunk"), std::string::npos) << cut.body;
  auto commit = [&] {
    return h_.Do("PUT", Harness::Path("/partial_file/" + key + "/commit"),
                 h_.SignHeader("commitPartialFileUpload:" + key));
  };
  EXPECT_EQ(commit().status, 400);
  ASSERT_EQ(h_.Do("PUT", Harness::Path("/partial_file/" + key + "?index=1&partSize=" + size),
                  std::string(kOctet) + h_.SignHeader(size), part).status, 204);
  ASSERT_EQ(commit().status, 204);
  auto got = h_.Do("GET", Harness::Path("/file/" + key), h_.SignHeader(key));
  ASSERT_EQ(got.status, 200);
  EXPECT_TRUE(got.body == part + part) << "the file joined after a broken part is not whole";
}

// What a streamed body's reads fail with when the client broke it is answered as the client's
// mistake, however the handler wrapped it; the store's own failures stay the server's. The client
// that went or stalled reads no answer: the status is what the request's log line and the
// metrics count.
TEST(UploaderErrors, AStreamedBodyTheClientBrokeIsAnsweredAsItsMistake) {
  struct Case {
    const char* name;
    Error err;
    int status;
  };
  const Case cases[] = {
      {"bad chunk", Errorf("failed to write part data: {}: bad chunk", http::ErrMalformedBody()), 400},
      {"client gone", Errorf("failed to write part data: {}", http::ErrBodyCutShort()), 400},
      {"client stalled", Errorf("failed to write part data: {}", http::ErrBodyStalled()), 408},
      {"the store's own", NewError("failed to write part data: disk quota exceeded"), 500},
      {"an answer of its own", model::NewHTTPError(404, "file not found"), 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::ResponseRecorder w;
    http::Request r;
    openapi::RequestContext ctx{w, r};
    ASSERT_FALSE(handler::ErrorResponse(ctx, c.err)->WriteResponse(w));
    EXPECT_EQ(w.Code(), c.status);
    EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
  }
}

// The ends of the signed numbers of a part: an index whose part number the parts' 32-bit column
// cannot hold is too big (it answered 500 from the database's "integer out of range"), and a part
// size that no sum of sizes can hold is too big; both are refused before anything is stored, and
// the last index that fits is taken.
TEST(UploaderParts, IndexAndSizeAtTheEndOfTheirRange) {
  Harness h({.queue = false});
  auto init = h.Do("POST", Harness::Path("/partial_file?fileSize=100&partSize=5&mimeType=a&name=n&type=x"),
                   std::string(kOctet) + h.SignHeader("5"), "hello");
  ASSERT_EQ(init.status, 200) << init.body;
  std::string key = init.body.substr(8, 36);
  const std::string max = "9223372036854775807";
  struct Case {
    const char* name;
    std::string index, size;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"largest index", max, "5", 400, R"({"description":"File part index is too big","inner":null,"stacktrace":""})" "\n"},
      {"part number past 32 bits", "2147483647", "5", 400, R"({"description":"File part index is too big","inner":null,"stacktrace":""})" "\n"},
      {"index past 32 bits", "2147483648", "5", 400, R"({"description":"File part index is too big","inner":null,"stacktrace":""})" "\n"},
      {"index of 11 digits", "99999999999", "5", 400, R"({"description":"File part index is too big","inner":null,"stacktrace":""})" "\n"},
      {"largest part size", "1", max, 400, R"({"description":"File part is too big","inner":null,"stacktrace":""})" "\n"},
      {"last index that fits", "2147483646", "5", 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = h.Do("PUT", Harness::Path("/partial_file/" + key + "?index=" + c.index + "&partSize=" + c.size),
                     std::string(kOctet) + h.SignHeader(c.size), "12345");
    EXPECT_EQ(resp.status, c.status) << resp.body;
    if (c.status == 400) EXPECT_EQ(resp.body, c.answer);
  }
  model::UContext ctx = h.Service().CreateContext();
  auto file = h.Service().Repository().GetFileMetadataByKey(ctx, key);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Parts.size(), 2u) << "the first part and the last that fits";
}

// A start in parts whose first part is larger than the whole it declares (or whose whole is below
// 0) could never be committed: it is refused as a too big further part is, and nothing is stored.
// A first part that is the whole file, or a whole not yet known (0), starts.
TEST(UploaderParts, AFirstPartLargerThanTheWholeIsRefused) {
  Harness h;
  const struct {
    std::string file_size;
    int status;
  } cases[] = {{"3", 400}, {"-3", 400}, {"5", 200}, {"0", 200}};
  size_t started = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("fileSize " + c.file_size);
    const std::string query = "?fileSize=" + c.file_size + "&partSize=5&mimeType=a&name=n&type=first";
    auto r = h.Do("POST", Harness::Path("/partial_file" + query), std::string(kOctet) + h.SignHeader("5"), "hello");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.body, R"({"description":"File part is too big","inner":null,"stacktrace":""})" "\n");
    } else {
      ++started;
      const std::string key = r.body.substr(8, 36);
      auto done = h.Do("PUT", Harness::Path("/partial_file/" + key + "/commit"),
                       h.SignHeader("commitPartialFileUpload:" + key));
      EXPECT_EQ(done.status, 204) << done.body;
    }
    EXPECT_EQ(RowsOfType(h, "first"), started);
  }
  size_t stored = 0;
  for (const auto& e : fs::recursive_directory_iterator(h.Dir() / "files")) stored += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(stored, started) << "a refused start left a file";
}

// ---- signs and the authorizer ---------------------------------------------------------------------

// The sign as Python's hmac module makes it.
std::string PythonSign(const std::string& secret, const std::string& text) {
  process::Command cmd;
  cmd.path = "python3";
  cmd.args = {"-c",
              "import base64,hashlib,hmac,sys\n"
              "sys.stdout.write(base64.urlsafe_b64encode(hmac.new(sys.argv[1].encode(),sys.argv[2].encode(),"
              "hashlib.sha256).digest()).decode())",
              secret, text};
  cmd.capture_stdout = true;
  auto out = process::Run(Context(), cmd);
  return out ? out->out : "";
}

std::string FlipOneLetter(std::string s) {
  for (auto& c : s) {
    if (std::isalpha(static_cast<unsigned char>(c))) {
      c = std::islower(static_cast<unsigned char>(c)) ? static_cast<char>(std::toupper(c)) : static_cast<char>(std::tolower(c));
      break;
    }
  }
  return s;
}

TEST(UploaderSigns, EveryRouteChecksItsSign) {
  Harness h({.queue = false});
  const std::string secret = h.Cfg().RequestsSignSecret;
  std::string body = "hello";
  std::string py = PythonSign(secret, "5");
  ASSERT_EQ(py, h.Sign("5"));
  auto upload = [&](const std::string& headers, const std::string& query = "") {
    return h.Do("POST", Harness::Path("/file?fileSize=5&mimeType=text%2Fplain&name=a.txt&type=x" + query),
                std::string(kOctet) + headers, body);
  };
  EXPECT_EQ(upload("X-Uploader-Sign: " + py + "\r\n").status, 200);
  auto flipped = upload("X-Uploader-Sign: " + FlipOneLetter(py) + "\r\n");
  EXPECT_EQ(flipped.status, 403);
  EXPECT_EQ(flipped.body, "{\"description\":\"invalid request sign\",\"inner\":null,\"stacktrace\":\"\"}\n");
  // The header counts before the query; an empty header leaves the query's.
  EXPECT_EQ(upload("X-Uploader-Sign: " + py + "\r\n", "&uploaderSign=wrong").status, 200);
  EXPECT_EQ(upload("X-Uploader-Sign: \r\n", "&uploaderSign=" + py).status, 200);
  EXPECT_EQ(upload("X-Uploader-Sign: " + py.substr(0, 43) + "\r\n").status, 403);
  // The "test" kind refuses requests that carry no sign.
  EXPECT_EQ(upload("").status, 403);
  // The last of a repeated parameter is bound, and it is what the sign covers.
  auto repeated = h.Do("POST", Harness::Path("/file?fileSize=4&fileSize=5&mimeType=text%2Fplain&name=a&type=x"),
                       std::string(kOctet) + h.SignHeader("5"), body);
  EXPECT_EQ(repeated.status, 200) << repeated.body;

  std::string key = h.Upload("bytes", "text/plain", "k.txt");
  std::string link = PythonSign(secret, key);
  struct Case {
    std::string method, path, headers;
    int want;
    std::string why;
  };
  for (const auto& c : std::vector<Case>{
           {"GET", "/file/" + key + "?uploaderSign=" + link, "", 200, "a link reads"},
           {"GET", "/file/" + key + "?uploaderSign=" + FlipOneLetter(link), "", 403, "a link with a letter changed"},
           {"GET", "/file/" + key, "", 403, "no sign under the test kind"},
           {"DELETE", "/file/" + key + "?uploaderSign=" + link, "", 403, "a link's sign never deletes"},
           {"DELETE", "/file/" + key, "X-Uploader-Sign: " + link + "\r\n", 403, "nor the key's sign in the header"},
           {"DELETE", "/file/" + key + "/thumbnail", h.SignHeader("deleteFile:" + key), 403,
            "another operation's sign"},
           {"PUT", "/partial_file/" + key + "/commit", h.SignHeader(key), 403, "commit with the key's sign"},
           {"GET", "/move_backups", "", 403, "moving backups unsigned"},
           {"GET", "/move_backups", "X-Uploader-Sign: " + link + "\r\n", 403, "moving backups with another sign"},
           {"GET", "/move_backups", h.SignHeader("move_backups"), 200, "moving backups signed"},
           {"GET", "/heartbeat", "", 200, "the heartbeat takes no sign"},
           {"DELETE", "/file/" + key + "/thumbnail", h.SignHeader("removeFile:" + key), 204, "the back end removes"},
       }) {
    auto resp = h.Do(c.method, Harness::Path(c.path), c.headers);
    EXPECT_EQ(resp.status, c.want) << c.why << ": " << resp.body;
  }
}

TEST(UploaderSigns, UnsignedRequestsAskTheBackEnd) {
  // The back end's call-back is another program, not built here: a loopback peer answers for it.
  std::atomic<int> status{204};
  zc::testing::LoopbackPeer backend([&](http::ResponseWriter& w, http::Request& r) {
    if (r.path != "/internal/uploader/auth") {
      w.WriteHeader(404);
      return;
    }
    w.WriteHeader(status.load());
    if (status.load() == 403) (void)w.Write(R"({"error":"no access to this file","result":"x"})");
  });
  Harness h({.authorizer = "default", .authorizer_url = backend.URL() + "/internal", .queue = false});
  std::string key = h.Upload("bytes", "text/plain", "k.txt");
  EXPECT_EQ(h.Do("GET", Harness::Path("/file/" + key)).status, 200);
  status = 403;
  auto refused = h.Do("GET", Harness::Path("/file/" + key), "Accept: application/json\r\n");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "{\"description\":\"no access to this file\",\"inner\":null,\"stacktrace\":\"\"}\n");
  status = 401;
  auto failed = h.Do("GET", Harness::Path("/file/" + key));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "[POST /uploader/auth] authorizeRequest (status 401)");
}

// ---- the frame ------------------------------------------------------------------------------------

TEST(UploaderFrame, BindingAndContentTypeAnswers) {
  Harness h({.queue = false});
  std::string ok_sign = h.SignHeader("5");
  struct Case {
    std::string method, target, headers, body;
    int status;
    std::string answer;
  };
  const std::string q = "&mimeType=a&name=n&type=x";
  for (const auto& c : std::vector<Case>{
           {"POST", "/file?fileSize=0" + q, kOctet, "x", 400,
            R"({"description":"File size parameter is not specified","inner":null,"stacktrace":""})" "\n"},
           {"POST", "/file?fileSize=" + q, kOctet, "x", 422, R"({"code":602,"message":"fileSize in query is required"})"},
           {"POST", "/file?fileSize=abc" + q, kOctet, "x", 422,
            R"({"code":601,"message":"fileSize in query must be of type int64: \"abc\""})"},
           {"POST", "/file?fileSize=5", kOctet, "", 422, R"({"code":602,"message":"file in body is required"})"},
           {"POST", "/file?fileSize=5" + q, "Content-Type: text/plain\r\n", "hello", 415,
            R"({"code":415,"message":"unsupported media type \"text/plain\", only [application/octet-stream application/json] are allowed"})"},
           {"POST", "/file?fileSize=5" + q, "Content-Type: application/json\r\n", "{}", 415,
            R"({"code":415,"message":"no consumer registered for application/json"})"},
           {"PUT", "/partial_file/k?index=0&partSize=5", kOctet, "hello", 422,
            R"({"code":609,"message":"index in query should be greater than or equal to 1"})"},
           {"PUT", "/partial_file/k?index=1&partSize=0", kOctet, "hello", 400,
            R"({"description":"File part size parameter is not specified","inner":null,"stacktrace":""})" "\n"},
           {"POST", "/partial_file?fileSize=0&partSize=5" + q, kOctet, "hello", 400,
            R"({"description":"full file size not specified","inner":null,"stacktrace":""})" "\n"},
           {"POST", "/move_backups", "", "", 405, R"({"code":405,"message":"method POST is not allowed, but [GET] are"})"},
           {"GET", "/nothing", "", "", 404, R"({"code":404,"message":"path /api/v1/uploader/nothing was not found"})"},
           {"GET", "/file/k", "Accept: text/html\r\n", "", 406,
            R"({"code":406,"message":"unsupported media type requested, only [application/octet-stream application/json] are available"})"},
           {"GET", "/swagger", "", "", 404, ""},
       }) {
    auto resp = h.Do(c.method, Harness::Path(c.target), c.headers, c.body);
    EXPECT_EQ(resp.status, c.status) << c.target;
    EXPECT_EQ(resp.body, c.answer) << c.target;
  }
  auto blocked = h.Do("GET", "/swagger.json");
  EXPECT_EQ(blocked.status, 404);
  EXPECT_EQ(blocked.body, "");
  auto docs = h.Do("GET", Harness::Path("/docs"));
  EXPECT_EQ(docs.status, 200);
  EXPECT_EQ(docs.Get("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(docs.body.find("<title>Uploader files storage</title>"), std::string::npos);

  auto beat = h.Do("GET", Harness::Path("/heartbeat"), "X-Request-Id: rid-1\r\n");
  EXPECT_EQ(beat.status, 200);
  EXPECT_EQ(beat.body, "");
  EXPECT_FALSE(beat.Has("content-type"));
  EXPECT_EQ(beat.Get("x-request-id"), "rid-1");
  EXPECT_EQ(h.Do("GET", Harness::Path("/heartbeat")).Get("x-request-id").size(), 20u);
}

// Texts that a file's record cannot hold (a NUL byte; bytes that are not UTF-8, which the name is
// cleaned of) are the client's to mend: an upload that carries one is refused with a 400 naming
// it before any of it is stored, and a key that holds one names no file.
TEST(UploaderTexts, WhatTheRecordCannotHoldIsRefusedBeforeAnythingIsStored) {
  Harness h;
  const std::string whole = "/file?fileSize=3&";
  const std::string start = "/partial_file?fileSize=6&partSize=3&";
  const struct {
    std::string query;
    std::string description;
  } cases[] = {
      {"mimeType=text%2Fplain&name=a%00b.txt&type=t", "query parameter name holds a NUL byte"},
      {"mimeType=text%2Fplain&name=a.txt&type=t%00", "query parameter type holds a NUL byte"},
      {"mimeType=text%2Fplain%00&name=a.txt&type=t", "query parameter mimeType holds a NUL byte"},
      {"mimeType=text%2Fplain&name=a.txt&type=%FF", "query parameter type is not valid UTF-8"},
      {"mimeType=%C3%28&name=a.txt&type=t", "query parameter mimeType is not valid UTF-8"},
      // The MIME type goes into the headers of its object and of its downloads as it is.
      {"mimeType=text%2Fplain%0D%0Ax-amz-meta-evil%3A%201&name=a.txt&type=t", "query parameter mimeType holds a control character"},
      {"mimeType=text%2Fplain%0Ax-amz-copy-source%3A%20%2Fmedia%2Fk&name=a.txt&type=t", "query parameter mimeType holds a control character"},
      {"mimeType=text%2Fplain%7F&name=a.txt&type=t", "query parameter mimeType holds a control character"},
  };
  for (const auto& c : cases) {
    for (const auto& route : {whole, start}) {
      SCOPED_TRACE(route + c.query);
      auto r = h.Do("POST", Harness::Path(route + c.query), std::string(kOctet) + h.SignHeader("3"), "abc");
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(r.body, "{\"description\":\"" + c.description + "\",\"inner\":null,\"stacktrace\":\"\"}\n");
    }
  }
  EXPECT_EQ(RowsOfType(h, "t"), 0u);
  size_t stored = 0;
  for (const auto& e : fs::recursive_directory_iterator(h.Dir() / "files")) stored += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(stored, 0u) << "a refused upload left a file";
  EXPECT_EQ(h.ServiceLog().find("file metadata creation in the database failed"), std::string::npos);

  // A name's stray bytes are dropped as before, and the upload is stored.
  auto kept = h.Do("POST", Harness::Path(whole + "mimeType=text%2Fplain&name=a%FFb.txt&type=t"),
                   std::string(kOctet) + h.SignHeader("3"), "abc");
  ASSERT_EQ(kept.status, 200) << kept.body;
  const std::string key = kept.body.substr(8, 36);
  EXPECT_EQ(h.Do("GET", Harness::Path("/file/" + key), h.SignHeader(key)).Get("content-disposition"),
            "attachment; filename*=utf-8''ab.txt");

  // Keys, signed as the back end signs them, on every route that takes one.
  for (const std::string raw : {std::string("a\0b", 3), std::string("\xff")}) {
    const std::string in_path = raw[0] == 'a' ? "a%00b" : "%FF";
    SCOPED_TRACE(in_path);
    const struct {
      std::string method, path, sign;
    } routes[] = {
        {"GET", "/file/" + in_path, raw},
        {"GET", "/file/" + in_path + "/thumbnail", raw},
        {"DELETE", "/file/" + in_path, "deleteFile:" + raw},
        {"DELETE", "/file/" + in_path + "/thumbnail", "removeFile:" + raw},
        {"PUT", "/partial_file/" + in_path + "/commit", "commitPartialFileUpload:" + raw},
        {"PUT", "/partial_file/" + in_path + "?index=1&partSize=3", "3"},
    };
    for (const auto& route : routes) {
      SCOPED_TRACE(route.method + " " + route.path);
      auto r = h.Do(route.method, Harness::Path(route.path),
                    std::string(route.method == "PUT" ? kOctet : "") + h.SignHeader(route.sign),
                    route.method == "PUT" && route.sign == "3" ? "abc" : "");
      EXPECT_EQ(r.status, 404) << r.body;
      EXPECT_NE(r.body.find("file metadata not found by key="), std::string::npos) << r.body;
    }
  }
}

TEST(UploaderFrame, OneRequestPerConnection) {
  Harness h({.queue = false});
  http::testing::Conn conn(h.Port());
  std::string get = "GET /api/v1/uploader/heartbeat HTTP/1.1\r\nHost: u\r\n\r\n";
  conn.Send(get + get);
  auto first = conn.ReadResponse();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.Get("connection"), "close");
  EXPECT_TRUE(conn.WaitClosed(5s));
}

TEST(UploaderFrame, TheDocumentWhenShown) {
  Harness h({.queue = false, .show_swagger = true});
  auto doc = h.Do("GET", Harness::Path("/swagger"));
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(doc.Get("content-type"), "application/json");
  EXPECT_NE(doc.body.find("\"title\":\"Uploader files storage\""), std::string::npos) << doc.body.substr(0, 300);
  EXPECT_NE(doc.body.find("\"basePath\":\"/api/v1/uploader\""), std::string::npos);
}

TEST(UploaderFrame, FaceLimitAndMetrics) {
  Harness h({.queue = false});
  auto metrics = [&] { return h.Do("GET", Harness::Path("/metrics")).body; };
  EXPECT_NE(metrics().find("\nbytes_sent_total 0\n"), std::string::npos);
  EXPECT_EQ(metrics().find("total_processed_files"), std::string::npos);

  const int64_t limit = h.Cfg().FaceFileMaximumSizeBytes;
  auto face = [&](int64_t size) {
    std::string s = std::to_string(size);
    return h.Do("POST", Harness::Path("/file?fileSize=" + s + "&mimeType=application%2Foctet-stream&name=f&type=face"),
                std::string(kOctet) + h.SignHeader(s), Bytes(static_cast<size_t>(size)));
  };
  EXPECT_EQ(face(limit).status, 200);
  auto over = face(limit + 1);
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, R"({"description":"Face file size is bigger than limit 4194304","inner":null,"stacktrace":""})" "\n");
  // A start in parts of a face checks the first part's size.
  auto parts = h.Do("POST",
                    Harness::Path("/partial_file?fileSize=99999999&partSize=" + std::to_string(limit + 1) +
                                  "&mimeType=a&name=f&type=face"),
                    std::string(kOctet) + h.SignHeader(std::to_string(limit + 1)), "x");
  EXPECT_EQ(parts.status, 400);

  std::string small = h.Upload("12345", "text/plain", "small.txt", "other");
  ASSERT_FALSE(small.empty());
  // A look at the file (HEAD) moves no bytes and counts as no download.
  EXPECT_EQ(h.Do("HEAD", Harness::Path("/file/" + small), h.SignHeader(small)).status, 200);
  EXPECT_EQ(h.Do("GET", Harness::Path("/file/" + small), h.SignHeader(small)).status, 200);
  std::string m = metrics();
  EXPECT_NE(m.find("total_processed_files{mode=\"uploaded\",entityType=\"face\"} 1\n"), std::string::npos) << m;
  EXPECT_NE(m.find("total_processed_file_bytes{mode=\"uploaded\",entityType=\"face\"} 4.194304e+06\n"), std::string::npos);
  EXPECT_NE(m.find("total_processed_files{mode=\"downloaded\",entityType=\"any\"} 1\n"), std::string::npos);
  EXPECT_NE(m.find("total_processed_file_bytes{mode=\"downloaded\",entityType=\"any\"} 5\n"), std::string::npos);
}

// ---- thumbnails -----------------------------------------------------------------------------------

class Thumbnails : public ::testing::Test {
 protected:
  struct Size {
    int64_t w = 0, h = 0;
    friend bool operator==(const Size&, const Size&) = default;
  };
  Size SizeOfThumbnail(Harness& h, const std::string& key) {
    auto t = h.Do("GET", Harness::Path("/file/" + key + "/thumbnail"), h.SignHeader(key));
    EXPECT_EQ(t.status, 200) << t.body;
    if (t.status != 200) return {};
    EXPECT_EQ(t.Get("content-type"), "image/jpeg");
    EXPECT_EQ(t.Get("cache-control"), "public, max-age=31536000");
    EXPECT_FALSE(t.Has("content-disposition"));
    auto s = thumbnailer::ImageSize(t.body);
    return s ? Size{s->width, s->height} : Size{};
  }
  fs::path Media() {
    auto d = fs::temp_directory_path() / ("zc-media-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }
};

TEST_F(Thumbnails, OfAJPEGAPNGAndAVideoAtOnce) {
  Harness h({.queue = false});
  auto media = Media();
  std::string jpeg = testing::MakeImage(media, 3000, 2000, "jpg");
  std::string png = testing::MakeImage(media, 1000, 4000, "png");
  std::string video = testing::ReadFile(testing::MakeVideo(media, "2"));
  struct Case {
    std::string bytes, mime;
    Size want;
  };
  for (const auto& c : std::vector<Case>{{jpeg, "image/jpeg", {300, 200}},
                                         {png, "image/png", {100, 400}},
                                         {video, "video/mp4", {300, 225}}}) {
    std::string key = h.Upload(c.bytes, c.mime, "m");
    ASSERT_FALSE(key.empty()) << c.mime;
    EXPECT_EQ(SizeOfThumbnail(h, key), c.want) << c.mime;
  }
  // Undecodable image bytes: the upload is refused as the sender's mistake and nothing of it stays.
  std::string size = "100";
  auto broken = h.Do("POST", Harness::Path("/file?fileSize=100&mimeType=image%2Fpng&name=b&type=x"),
                     std::string(kOctet) + h.SignHeader(size), Bytes(100));
  EXPECT_EQ(broken.status, 400);
  EXPECT_NE(broken.body.find("image: unknown format"), std::string::npos) << broken.body;
  fs::path files = h.Dir() / "files";
  size_t stored = 0;
  for (const auto& e : fs::directory_iterator(files)) stored += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(stored, 6u);  // three files and their three thumbnails
  fs::remove_all(media);
}

// Files that name other inputs, labelled as videos: ffmpeg reads each with the demuxer of its
// stored type and follows nothing, so no other stored file and no address is read.
TEST_F(Thumbnails, FFmpegReadsOnlyTheStoredFileAsItsType) {
  auto media = Media();
  std::string video = testing::ReadFile(testing::MakeVideo(media, "2"));
  std::atomic<int> fetched{0};
  zc::testing::LoopbackPeer peer([&](http::ResponseWriter& w, http::Request&) {
    ++fetched;
    w.Header().Set("Content-Type", "video/mp4");
    (void)w.Write(video);
  });
  for (const std::string store : {"local", "aws"}) {
    SCOPED_TRACE(store);
    Harness h({.storage = store, .queue = false});
    std::string other = h.Upload(video, "video/mp4", "other.mp4");
    ASSERT_FALSE(other.empty());
    const std::string concat = "ffconcat version 1.0\nfile " + other + "\n";
    const std::string playlist = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n" + other +
                                 "\n#EXT-X-ENDLIST\n";
    const std::string remote_concat = "ffconcat version 1.0\nfile " + peer.URL() + "/v.mp4\n";
    const std::string remote_playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n" + peer.URL() +
                                        "/v.ts\n#EXT-X-ENDLIST\n";
    struct Case {
      std::string name, bytes, mime;
      bool video;  // a type ffmpeg reads: on disk the frame is tried and fails
    };
    for (const auto& c : std::vector<Case>{{"concat list of another stored file", concat, "video/mp4", true},
                                           {"HLS playlist of another stored file", playlist, "video/mp4", true},
                                           {"HLS playlist as a transport stream", playlist, "video/mp2t", true},
                                           {"concat list of an address", remote_concat, "video/x-matroska", true},
                                           {"HLS playlist of an address", remote_playlist, "video/quicktime", true},
                                           {"HLS playlist as what it is", remote_playlist, "application/vnd.apple.mpegurl", false},
                                           {"a video type ffmpeg has no reader for", remote_concat, "video/x-unknown", false}}) {
      SCOPED_TRACE(c.name);
      std::string size = std::to_string(c.bytes.size());
      auto resp = h.Do("POST", Harness::Path("/file?fileSize=" + size + "&mimeType=" + http::QueryEscape(c.mime) + "&name=v&type=x"),
                       std::string(kOctet) + h.SignHeader(size), c.bytes);
      if (store == "local" && c.video) {
        // Not a file of its type: no frame, and the upload is refused as the sender's mistake and
        // undone.
        EXPECT_EQ(resp.status, 400) << resp.body;
        EXPECT_NE(resp.body.find("is not a readable"), std::string::npos) << resp.body;
        continue;
      }
      // Kept without a thumbnail: no reader for the type, or a video on object storage.
      ASSERT_EQ(resp.status, 200) << resp.body;
      std::string key = resp.body.substr(8, 36);
      EXPECT_EQ(h.Do("GET", Harness::Path("/file/" + key + "/thumbnail"), h.SignHeader(key)).status, 404);
    }
    if (store == "local") {
      // The other video and its thumbnail, nothing else.
      size_t stored = 0;
      for (const auto& e : fs::directory_iterator(h.Dir() / "files")) stored += e.is_regular_file() ? 1 : 0;
      EXPECT_EQ(stored, 4u);  // the video, its thumbnail, and the two files kept without one
    }
  }
  EXPECT_EQ(fetched.load(), 0) << "ffmpeg fetched an address named in a stored file";
  fs::remove_all(media);
}

// Bytes labelled as a video that ffmpeg cannot read as their type are the sender's mistake, as
// undecodable image bytes are: refused with a text that says so, and nothing of the upload stays,
// where it answered 500. A Windows executable labelled as a video (a VMS export's self-playing
// player) is no video ffmpeg reads: it is kept without a thumbnail.
TEST_F(Thumbnails, AVideoFFmpegCannotReadIsRefusedAndAPlayerIsKept) {
  Harness h({.queue = false});
  // Letters only: no start code, sync byte or header of any container.
  std::string junk(200000, 'a');
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>('a' + (i * 7919 + i / 3) % 26);
  struct Case {
    std::string mime, demuxer;
  };
  for (const auto& c : std::vector<Case>{{"video/mp4", "mp4"},
                                         {"video/x-matroska", "matroska"},
                                         {"video/x-msvideo", "avi"},
                                         {"video/mp2t", "mpegts"},
                                         {"video/h264", "h264"},
                                         {"video/x-motion-jpeg", "mjpeg"}}) {
    SCOPED_TRACE(c.mime);
    std::string size = std::to_string(junk.size());
    auto r = h.Do("POST", Harness::Path("/file?fileSize=" + size + "&mimeType=" + http::QueryEscape(c.mime) + "&name=j&type=mmexport"),
                  std::string(kOctet) + h.SignHeader(size), junk);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.body, model::HTTPErrorBody("video: the content is not a readable " + c.demuxer + " video"));
  }
  // A real MP4 whose moov atom (written first, as for streaming) was cut short: ffmpeg meets the
  // end of the header, streams of no known kind or none at all, and says so in words of its own
  // ("error reading header", "Could not find codec parameters", "does not contain any stream").
  auto media = Media();
  const auto whole = media / "faststart.mp4";
  testing::FFmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-t", "3", "-pix_fmt", "yuv420p", "-movflags",
                   "+faststart", whole.string()});
  const std::string mp4 = testing::ReadFile(whole);
  for (size_t cut : {40, 100, 200, 400, 600, 800, 1100}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    ASSERT_LT(cut, mp4.size());
    const std::string part = mp4.substr(0, cut);
    std::string size = std::to_string(part.size());
    auto r = h.Do("POST", Harness::Path("/file?fileSize=" + size + "&mimeType=video/mp4&name=cut.mp4&type=mmexport"),
                  std::string(kOctet) + h.SignHeader(size), part);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.body, model::HTTPErrorBody("video: the content is not a readable mp4 video"));
  }
  // Whole files of another container or an image, typed as a video whose demuxer then finds no
  // header ("<input>: End of file") or no parameters of the streams it thinks it found.
  const std::string jpeg = testing::MakeImage(media, 64, 48, "jpg");
  for (const auto& c : std::vector<Case>{{"video/ogg", "ogg"}, {"video/mpeg", "mpeg"}}) {
    for (const std::string* bytes : {&mp4, &jpeg}) {
      SCOPED_TRACE(c.mime + (bytes == &mp4 ? " given an MP4" : " given a JPEG"));
      std::string size = std::to_string(bytes->size());
      auto r = h.Do("POST", Harness::Path("/file?fileSize=" + size + "&mimeType=" + http::QueryEscape(c.mime) + "&name=v&type=mmexport"),
                    std::string(kOctet) + h.SignHeader(size), *bytes);
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(r.body, model::HTTPErrorBody("video: the content is not a readable " + c.demuxer + " video"));
    }
  }
  // Sound alone in a video's container is a file of that type: kept, without a thumbnail.
  const auto sound = media / "sound.mp4";
  testing::FFmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:a", "aac", sound.string()});
  const std::string audio = testing::ReadFile(sound);
  const std::string audio_key = h.Upload(audio, "video/mp4", "sound.mp4");
  ASSERT_FALSE(audio_key.empty());
  EXPECT_EQ(h.Do("GET", Harness::Path("/file/" + audio_key + "/thumbnail"), h.SignHeader(audio_key)).status, 404);
  fs::remove_all(media);

  const std::string player = "MZ" + junk.substr(0, 5000);
  const std::string key = h.Upload(player, "video/x-msvideo", "clip.exe");
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(h.Do("GET", Harness::Path("/file/" + key + "/thumbnail"), h.SignHeader(key)).status, 404);
  auto got = h.Do("GET", Harness::Path("/file/" + key), h.SignHeader(key));
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.body == player) << "downloaded bytes differ";
  size_t stored = 0;
  for (const auto& e : fs::recursive_directory_iterator(h.Dir() / "files")) stored += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(stored, 2u) << "only the player and the sound are stored";
}

// A clip shorter than a second has no frame at 1 s to show: it is a video like any other, stored
// as sent without a thumbnail, where its upload was undone and answered 500. A clip a little
// longer gets its thumbnail as before.
TEST_F(Thumbnails, AClipShorterThanASecondIsKeptWithoutAThumbnail) {
  Harness h({.queue = false});
  auto media = Media();
  auto clip = [&](const std::string& seconds, const std::string& ext) {
    auto path = media / ("clip-" + seconds + "." + ext);
    testing::FFmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", seconds, "-c:v", "mpeg4", path.string()});
    return testing::ReadFile(path);
  };
  struct Case {
    std::string name, bytes, mime;
    bool thumbnail;
  };
  size_t want_files = 0;
  for (const auto& c : std::vector<Case>{{"half a second of MP4", clip("0.5", "mp4"), "video/mp4", false},
                                         {"one frame of MP4", clip("0.04", "mp4"), "video/mp4", false},
                                         {"half a second of Matroska", clip("0.5", "mkv"), "video/x-matroska", false},
                                         {"a second and a half of MP4", clip("1.5", "mp4"), "video/mp4", true}}) {
    SCOPED_TRACE(c.name);
    std::string size = std::to_string(c.bytes.size());
    auto r = h.Do("POST", Harness::Path("/file?fileSize=" + size + "&mimeType=" + http::QueryEscape(c.mime) + "&name=c&type=mmexport"),
                  std::string(kOctet) + h.SignHeader(size), c.bytes);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string key = r.body.substr(8, 36);
    auto got = h.Do("GET", Harness::Path("/file/" + key), h.SignHeader(key));
    EXPECT_EQ(got.status, 200);
    EXPECT_TRUE(got.body == c.bytes) << "downloaded bytes differ";
    if (c.thumbnail) {
      EXPECT_EQ(SizeOfThumbnail(h, key), (Size{300, 225}));
    } else {
      EXPECT_EQ(h.Do("GET", Harness::Path("/file/" + key + "/thumbnail"), h.SignHeader(key)).status, 404);
    }
    want_files += c.thumbnail ? 2 : 1;
  }
  size_t stored = 0;
  for (const auto& e : fs::recursive_directory_iterator(h.Dir() / "files")) stored += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(stored, want_files) << "each clip, and the one thumbnail";
  fs::remove_all(media);
}

// A store that hands every call to another: what a test's store changes a few calls of.
class ForwardingStore : public storage::Storage {
 public:
  explicit ForwardingStore(std::shared_ptr<storage::Storage> inner) : inner_(std::move(inner)) {}

  Error AbortMultipartFile(const Context& c, const model::File& f) override { return inner_->AbortMultipartFile(c, f); }
  Error CommitMultipartFile(const Context& c, const model::File& f) override { return inner_->CommitMultipartFile(c, f); }
  Result<std::string> GenerateDownloadLink(const Context& c, const model::File& f) override {
    return inner_->GenerateDownloadLink(c, f);
  }
  Result<std::string> GetFile(const Context& c, const model::File& f) override { return inner_->GetFile(c, f); }
  std::string GetFilePath(std::string_view key) const override { return inner_->GetFilePath(key); }
  Result<std::unique_ptr<io::Reader>> GetFileStream(const Context& c, const model::File& f) override {
    return inner_->GetFileStream(c, f);
  }
  Result<std::unique_ptr<io::Reader>> GetFileStreamAt(const Context& c, const model::File& f, int64_t offset) override {
    return inner_->GetFileStreamAt(c, f, offset);
  }
  Result<std::string> InitMultipartFileWrite(const Context& c, const model::File& f) override {
    return inner_->InitMultipartFileWrite(c, f);
  }
  Error MoveFilesToOwnBucket(const Context& c, const std::vector<model::File>& f) override {
    return inner_->MoveFilesToOwnBucket(c, f);
  }
  Error RemoveFile(const Context& c, const model::File& f) override { return inner_->RemoveFile(c, f); }
  Error WriteFile(const Context& c, const model::File& f, std::string_view b) override { return inner_->WriteFile(c, f, b); }
  Error WriteFileFromStream(const Context& c, const model::File& f, io::Reader& b) override {
    return inner_->WriteFileFromStream(c, f, b);
  }
  Result<model::FilePart> WriteMultipartFile(const Context& c, const model::File& f, int64_t n, io::Reader& b,
                                             int64_t size) override {
    return inner_->WriteMultipartFile(c, f, n, b, size);
  }

 protected:
  std::shared_ptr<storage::Storage> inner_;
};

// A store whose reads of file contents wait until released, as a store that stops answering.
class StallingStore final : public ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool WaitStalled(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return stalled_ > 0; });
  }

  Result<std::unique_ptr<io::Reader>> GetFileStream(const Context& c, const model::File& f) override {
    return GetFileStreamAt(c, f, 0);
  }
  Result<std::unique_ptr<io::Reader>> GetFileStreamAt(const Context& c, const model::File& f, int64_t offset) override {
    std::unique_lock lock(mu_);
    ++stalled_;
    cv_.notify_all();
    while (!released_) {
      if (auto err = c.Err(); err) return Fail(err);
      cv_.wait_for(lock, 20ms);
    }
    lock.unlock();
    return inner_->GetFileStreamAt(c, f, offset);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int stalled_ = 0;
};

// A pool of two; the one place at image work is held by a thumbnail whose store does not answer.
// Uploads with a conversion that have to wait for that place give their threads' places up
// before they wait, as many as the bound lets, so another client's plain upload is served
// meanwhile; once the store answers, every upload ends whole. Past the bound, the waiting upload
// that found a thread keeps it, and the plain upload waits until the place at image work is free.
TEST_P(SmallPool, UploadsWaitingForImageWorkLeaveThePoolToOthers) {
  constexpr size_t kConversions = 3;
  struct Case {
    std::string name;
    size_t room;        // http::ServerOptions::max_threads_waiting_on_clients
    bool plain_served;  // while the conversions wait
  };
  const Case cases[] = {{"room for every waiting upload", 128, true}, {"room for one: the plain one waits", 1, false}};
  const fs::path media = fs::temp_directory_path() / ("zc-media-pool-" + std::to_string(::getpid()));
  fs::create_directories(media);
  const std::string png = testing::MakeImage(media, 320, 240, "png");
  fs::remove_all(media);
  const std::string png_size = std::to_string(png.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<StallingStore> store;
    Harness h(HarnessOptions{.storage = GetParam(),
                             .queue = false,
                             .tweak = [](config::Config& cfg) { cfg.MediaThumbnailsAtOnce = 1; },
                             .tweak_server =
                                 [&](http::ServerOptions& o) {
                                   o.handler_threads = 2;
                                   o.max_threads_waiting_on_clients = c.room;
                                 },
                             .wrap_storage =
                                 [&](std::shared_ptr<storage::Storage> inner) {
                                   store = std::make_shared<StallingStore>(std::move(inner));
                                   return std::static_pointer_cast<storage::Storage>(store);
                                 },
                             .thumbnails_from_wrapped_storage = true});
    ASSERT_TRUE(store);
    auto image_upload = [&](const std::string& extra) {
      return "POST " + Harness::Path("/file?fileSize=" + png_size + "&mimeType=image%2Fpng&name=p.png&type=photo" + extra) +
             " HTTP/1.1\r\nHost: u\r\n" + kOctet + h.SignHeader(png_size) + "Content-Length: " + png_size + "\r\n\r\n" + png;
    };
    // The holder's thumbnail takes the place at image work and waits on the store.
    std::string held_answer;
    std::thread holder([&] {
      try {
        http::testing::Conn conn(h.Port());
        conn.Send(image_upload(""));
        held_answer = conn.ReadResponse(false, 60s).body;
      } catch (const std::exception& e) {
        held_answer = e.what();
      }
    });
    // The store answers and the holder ends before the harness does, also when a look fails.
    struct Release {
      StallingStore& store;
      std::thread& holder;
      ~Release() {
        store.Release();
        if (holder.joinable()) holder.join();
      }
    } release{*store, holder};
    ASSERT_TRUE(store->WaitStalled(30s)) << "the holder's thumbnail did not read the store";

    std::vector<std::unique_ptr<http::testing::Conn>> converting;
    for (size_t i = 0; i < kConversions; ++i) {
      converting.push_back(std::make_unique<http::testing::Conn>(h.Port()));
      converting.back()->Send(image_upload("&convert=image%2Fjpeg"));
    }
    // The holder keeps its thread; as many of the waiting conversions as the bound lets give
    // their places up, and past the bound one keeps the other thread and the rest queue.
    const size_t left = std::min(kConversions, c.room);
    const size_t queued = kConversions - left - (left < kConversions ? 1 : 0);
    EXPECT_TRUE(Eventually([&] { return h.Pool().left_pool == left && h.Pool().queued == queued; }, 30s))
        << h.Pool().left_pool << " left the pool, " << h.Pool().queued << " queued";

    const std::string plain_body = Bytes(100 << 10, 7);
    http::testing::Conn other(h.Port());
    other.Send("POST " + UploadTarget(plain_body.size(), "plain") + " HTTP/1.1\r\nHost: u\r\n" + kOctet +
               h.SignHeader(std::to_string(plain_body.size())) + "Content-Length: " +
               std::to_string(plain_body.size()) + "\r\n\r\n" + plain_body);
    http::testing::Response plain;
    if (c.plain_served) {
      plain = other.ReadResponse(false, 60s);
      EXPECT_EQ(plain.status, 200) << plain.body;
      // Served while every conversion still waits.
      EXPECT_EQ(h.Pool().left_pool, left);
    } else {
      EXPECT_TRUE(Eventually([&] { return h.Pool().queued == queued + 1; }, 30s));
      EXPECT_EQ(other.ReadSome(1s), "");
      EXPECT_EQ(h.Pool().left_pool, left);
    }
    store->Release();
    if (!c.plain_served) {
      plain = other.ReadResponse(false, 60s);
      EXPECT_EQ(plain.status, 200) << plain.body;
    }
    std::vector<std::string> converted;
    for (auto& conn : converting) converted.push_back(conn->ReadResponse(false, 60s).body);
    holder.join();
    EXPECT_TRUE(Eventually([&] { return h.Pool().left_pool == 0; }, 30s)) << h.Pool().left_pool << " still out";

    // What an answer names, downloaded: "whole" when it is the bytes sent (or, converted, a JPEG
    // of the same size).
    auto stored = [&](const std::string& answered, const std::string* bytes) {
      if (answered.size() < 44 || answered.compare(0, 8, "{\"key\":\"") != 0) return "answered " + answered;
      const std::string key = answered.substr(8, 36);
      auto got = h.Do("GET", Harness::Path("/file/" + key), h.SignHeader(key));
      if (got.status != 200) return "download answered " + std::to_string(got.status);
      if (bytes != nullptr) return std::string(got.body == *bytes ? "whole" : "other bytes");
      auto size = thumbnailer::ImageSize(got.body);
      if (got.Get("content-type") != "image/jpeg" || !size || size->width != 320 || size->height != 240) {
        return "not the JPEG: " + got.Get("content-type");
      }
      return std::string("whole");
    };
    for (size_t i = 0; i < kConversions; ++i) EXPECT_EQ(stored(converted[i], nullptr), "whole") << "conversion " << i;
    EXPECT_EQ(stored(held_answer, &png), "whole") << "the holder";
    EXPECT_EQ(stored(plain.body, &plain_body), "whole") << "the plain upload";
  }
}

// A store that counts the bytes its readers of file contents hand out.
class CountingStore final : public ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  int64_t Read() const { return read_->load(); }
  void Reset() { read_->store(0); }

  Result<std::unique_ptr<io::Reader>> GetFileStream(const Context& c, const model::File& f) override {
    auto in = inner_->GetFileStream(c, f);
    if (!in) return in;
    return std::unique_ptr<io::Reader>(std::make_unique<Counted>(std::move(*in), read_));
  }

 private:
  class Counted final : public io::Reader {
   public:
    Counted(std::unique_ptr<io::Reader> in, std::shared_ptr<std::atomic<int64_t>> n) : in_(std::move(in)), n_(std::move(n)) {}
    Result<size_t> Read(char* buf, size_t size) override {
      auto got = in_->Read(buf, size);
      if (got) *n_ += static_cast<int64_t>(*got);
      return got;
    }

   private:
    std::unique_ptr<io::Reader> in_;
    std::shared_ptr<std::atomic<int64_t>> n_;
  };
  std::shared_ptr<std::atomic<int64_t>> read_ = std::make_shared<std::atomic<int64_t>>(0);
};

// A look at a file (HEAD) answers as its download would, without its bytes, with the file's size
// as its length: the store is read only as far as the download reads before it answers, whatever
// the file's size, and the download that follows is whole.
class UploaderLooks : public ::testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(Uploader, UploaderLooks, ::testing::Values("local", "aws"));

TEST_P(UploaderLooks, AHeadReadsNoMoreThanTheStartOfTheFile) {
  std::shared_ptr<CountingStore> counting;
  Harness h({.storage = GetParam(), .queue = false, .wrap_storage = [&](std::shared_ptr<storage::Storage> inner) {
               counting = std::make_shared<CountingStore>(std::move(inner));
               return std::static_pointer_cast<storage::Storage>(counting);
             }});
  ASSERT_TRUE(counting);
  const std::string bytes = Bytes(24 * kMiB + 5, 41);
  const std::string key = h.Upload(bytes, "application/zip", "big look.zip");
  ASSERT_FALSE(key.empty());

  counting->Reset();
  auto look = h.Do("HEAD", Harness::Path("/file/" + key), h.SignHeader(key));
  ASSERT_EQ(look.status, 200) << look.body;
  EXPECT_EQ(look.body, "");
  EXPECT_EQ(look.Get("content-type"), "application/zip");
  EXPECT_EQ(look.Get("content-disposition"), "attachment; filename*=utf-8''big%20look.zip");
  EXPECT_EQ(look.Get("content-length"), std::to_string(bytes.size()));
  EXPECT_LE(counting->Read(), 2 * kMiB) << "a look read the file from the store";

  counting->Reset();
  auto got = h.Do("GET", Harness::Path("/file/" + key), h.SignHeader(key));
  ASSERT_EQ(got.status, 200);
  EXPECT_TRUE(got.body == bytes) << "downloaded bytes differ: " << got.body.size();
  EXPECT_EQ(counting->Read(), static_cast<int64_t>(bytes.size()));
}

// Image work takes a place of its own: with one place, a conversion and another thumbnail wait
// while a thumbnail is made, as long as their contexts let them.
TEST_F(Thumbnails, ImageWorkWaitsForAPlace) {
  Harness h({.queue = false});
  config::Config cfg = h.Cfg();
  cfg.MediaThumbnailsAtOnce = 1;
  auto store = std::make_shared<StallingStore>(std::make_shared<storage::LocalFileStore>(cfg.LocalStorageDir));
  log::Logger quiet(log::StderrSink(), log::Level::Panic);
  auto repo = repository::New(cfg, quiet);
  ASSERT_TRUE(repo) << repo.error().Message();
  auto made = thumbnailer::NewThumbnailer(quiet, cfg, {.storage = store, .repository = *repo,
                                                       .metrics = metrics::InitUploaderMetrics()});
  ASSERT_TRUE(made) << made.error().Message();
  thumbnailer::Thumbnailer& thumbs = **made;

  auto media = Media();
  std::string jpeg = testing::MakeImage(media, 640, 480, "jpg");
  model::File f;
  f.Key = *authorizer::GenerateFileKey();
  f.Type = "photo";
  f.MimeType = "image/jpeg";
  f.Size = static_cast<int64_t>(jpeg.size());
  f.State = model::kStateReady;
  ASSERT_FALSE(store->WriteFile(Context(), f, jpeg));
  model::UContext ctx = h.Service().CreateContext();
  ASSERT_FALSE((*repo)->CreateFileMetadata(ctx, f));

  Error first;
  std::thread holder([&] {
    model::UContext c = h.Service().CreateContext();
    first = thumbs.Thumbnail(c, f.ID);
  });
  ASSERT_TRUE(store->WaitStalled(10s));
  for (const std::string what : {"conversion", "thumbnail"}) {
    SCOPED_TRACE(what);
    auto [limited, cancel] = WithTimeout(Context(), 300ms);
    model::UContext waiting = h.Service().CreateContext(limited);
    auto start = std::chrono::steady_clock::now();
    Error err = what == "conversion" ? thumbs.Convert(waiting, jpeg, "image/png", std::nullopt).error()
                                     : thumbs.Thumbnail(waiting, f.ID);
    cancel();
    EXPECT_TRUE(Is(err, ErrDeadlineExceeded())) << err.Message();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  }
  store->Release();
  holder.join();
  EXPECT_FALSE(first) << first.Message();
  // The place is free again.
  model::UContext free_ctx = h.Service().CreateContext();
  EXPECT_TRUE(thumbs.Convert(free_ctx, jpeg, "image/png", std::nullopt));
  fs::remove_all(media);
}

TEST_F(Thumbnails, ConversionsBeforeStoring) {
  Harness h({.queue = false});
  auto media = Media();
  std::string jpeg = testing::MakeImage(media, 1024, 768, "jpg");
  std::string size = std::to_string(jpeg.size());
  auto upload = [&](const std::string& extra) {
    return h.Do("POST", Harness::Path("/file?fileSize=" + size + "&mimeType=image%2Fjpeg&name=p.jpg&type=avatar" + extra),
                std::string(kOctet) + h.SignHeader(size), jpeg);
  };
  auto png = upload("&convert=image%2Fpng&scaleTo=256");
  ASSERT_EQ(png.status, 200) << png.body;
  std::string key = png.body.substr(8, 36);
  auto got = h.Do("GET", Harness::Path("/file/" + key), h.SignHeader(key));
  EXPECT_EQ(got.Get("content-type"), "image/png");
  EXPECT_TRUE(testing::IsPNG(got.body));
  EXPECT_EQ(thumbnailer::ImageSize(got.body)->width, 341);
  auto scaled = upload("&scaleTo=256");
  ASSERT_EQ(scaled.status, 200);
  key = scaled.body.substr(8, 36);
  EXPECT_EQ(h.Do("GET", Harness::Path("/file/" + key), h.SignHeader(key)).Get("content-type"), "image/jpeg");
  auto gif = upload("&convert=image%2Fgif");
  EXPECT_EQ(gif.status, 400);
  EXPECT_EQ(gif.body, R"({"description":"unsupported mime type","inner":null,"stacktrace":""})" "\n");
  // An image whose bytes cannot be decoded (a JPEG cut after its first bytes, a PNG whose data
  // is noise) is the sender's to mend, and nothing of it is stored.
  {
    std::string png = testing::MakeImage(media, 64, 48, "png");
    // A grey TIFF of one uncompressed strip whose header counts the bytes that follow, fewer than
    // its rows hold: libtiff reads the header and fails on the rows, however far it goes.
    auto short_strip_tiff = [](uint32_t w, uint32_t h, size_t strip) {
      auto le = [](std::string& out, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
      };
      const std::vector<std::array<uint32_t, 3>> entries = {
          {256, 4, w}, {257, 4, h}, {258, 3, 8}, {259, 3, 1}, {262, 3, 1}, {273, 4, 0}, {277, 3, 1}, {278, 4, h},
          {279, 4, static_cast<uint32_t>(strip)}};
      std::string out = std::string("II*\0", 4);
      le(out, 8, 4);
      le(out, static_cast<uint32_t>(entries.size()), 2);
      const uint32_t data_at = 8 + 2 + static_cast<uint32_t>(entries.size()) * 12 + 4;
      for (auto [tag, type, value] : entries) {
        le(out, tag, 2);
        le(out, type, 2);
        le(out, 1, 4);
        le(out, tag == 273 ? data_at : value, type == 3 ? 2 : 4);
        if (type == 3) le(out, 0, 2);
      }
      le(out, 0, 4);
      return out + std::string(strip, '\x80');
    };
    const std::string short_tiff = short_strip_tiff(640, 480, 640 * 240);
    for (const auto& [what, bytes] : {std::pair<std::string, std::string>{"a cut JPEG", jpeg.substr(0, 100)},
                                      {"a PNG of noise", png.substr(0, 33) + std::string(500, '\x5a')},
                                      {"a TIFF whose strip is half its rows", short_tiff}}) {
      SCOPED_TRACE(what);
      const std::string n = std::to_string(bytes.size());
      auto refused = h.Do("POST", Harness::Path("/file?fileSize=" + n + "&mimeType=image%2Fjpeg&name=c.jpg&type=cut&scaleTo=64"),
                          std::string(kOctet) + h.SignHeader(n), bytes);
      EXPECT_EQ(refused.status, 400) << refused.body;
      EXPECT_NE(refused.body.find("image decoding failed"), std::string::npos) << refused.body;
    }
    EXPECT_EQ(RowsOfType(h, "cut"), 0u);
    // A progressive JPEG whose scans would decode its frame hundreds of times is refused from
    // its markers, converted or stored, before it takes a place of the image work for seconds.
    {
      const std::string bomb = testing::MakeJPEGScanBomb(4096, 63);
      const std::string n = std::to_string(bomb.size());
      for (const std::string query : {"mimeType=image%2Fjpeg&name=s.jpg&type=cut&scaleTo=64", "mimeType=image%2Fjpeg&name=s.jpg&type=cut"}) {
        SCOPED_TRACE(query);
        auto refused = h.Do("POST", Harness::Path("/file?fileSize=" + n + "&" + query), std::string(kOctet) + h.SignHeader(n), bomb);
        EXPECT_EQ(refused.status, 400) << refused.body;
        EXPECT_NE(refused.body.find("image: a progressive JPEG of 4096 x 4096 pixels"), std::string::npos) << refused.body;
      }
    }
    // Kept as it came, its thumbnail made as it is stored: refused the same way.
    for (const auto& tiff : {short_tiff, short_strip_tiff(11000, 11000, 4096)}) {
      const std::string n = std::to_string(tiff.size());
      auto refused = h.Do("POST", Harness::Path("/file?fileSize=" + n + "&mimeType=image%2Ftiff&name=c.tiff&type=cut"),
                          std::string(kOctet) + h.SignHeader(n), tiff);
      EXPECT_EQ(refused.status, 400) << refused.body;
      EXPECT_NE(refused.body.find("image decoding failed"), std::string::npos) << refused.body;
    }
    EXPECT_EQ(RowsOfType(h, "cut"), 0u);
  }
  // A conversion reads its image whole: one above the bound is refused before any of it is read.
  {
    std::string big = std::to_string(handler::kMaxConvertBytes + 1);
    http::testing::Conn conn(h.Port());
    conn.Send("POST " + Harness::Path("/file?fileSize=" + big + "&mimeType=image%2Fjpeg&name=p.jpg&type=avatar&scaleTo=9") +
              " HTTP/1.1\r\nHost: u\r\n" + kOctet + h.SignHeader(big) + "Content-Length: " + big + "\r\n\r\n");
    auto refused = conn.ReadResponse();
    EXPECT_EQ(refused.status, 400);
    EXPECT_NE(refused.body.find("File to convert is bigger than limit 1073741824"), std::string::npos) << refused.body;
  }
  // Noise to convert is refused from its first bytes: the rest is never waited for.
  {
    std::string big = std::to_string(512 << 20);
    http::testing::Conn conn(h.Port());
    conn.Send("POST " + Harness::Path("/file?fileSize=" + big + "&mimeType=image%2Fjpeg&name=n.jpg&type=avatar&scaleTo=9") +
              " HTTP/1.1\r\nHost: u\r\n" + kOctet + h.SignHeader(big) + "Content-Length: " + big + "\r\n\r\n");
    conn.Send(Bytes(64 << 10));
    auto refused = conn.ReadResponse();
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"({"description":"image: unknown format","inner":null,"stacktrace":""})" "\n");
  }
  // The bytes counted are the ones sent, not the converted ones.
  std::string m = h.Do("GET", Harness::Path("/metrics")).body;
  EXPECT_NE(m.find("total_processed_file_bytes{mode=\"uploaded\",entityType=\"avatar\"} " +
                   std::to_string(2 * jpeg.size()) + "\n"),
            std::string::npos)
      << m;
  fs::remove_all(media);
}

TEST_F(Thumbnails, VideosOnObjectStorageAreStoredWithout) {
  Harness h({.storage = "aws", .queue = false});
  auto media = Media();
  std::string video = testing::ReadFile(testing::MakeVideo(media, "2"));
  std::string key = h.Upload(video, "video/mp4", "v.mp4");
  ASSERT_FALSE(key.empty());
  auto t = h.Do("GET", Harness::Path("/file/" + key + "/thumbnail"), h.SignHeader(key));
  EXPECT_EQ(t.status, 404);
  EXPECT_EQ(h.Do("GET", Harness::Path("/file/" + key), h.SignHeader(key)).body.size(), video.size());
  fs::remove_all(media);
}

TEST_F(Thumbnails, QueuedForFilesAssembledFromParts) {
  Harness h;
  auto media = Media();
  std::string png = testing::MakeImage(media, 600, 900, "png");
  auto in_parts = [&](const std::string& bytes, const std::string& mime) {
    std::string half = std::to_string(bytes.size() / 2), rest = std::to_string(bytes.size() - bytes.size() / 2);
    auto init = h.Do("POST",
                     Harness::Path("/partial_file?fileSize=" + std::to_string(bytes.size()) + "&partSize=" + half +
                                   "&mimeType=" + http::QueryEscape(mime) + "&name=i&type=snapshot"),
                     std::string(kOctet) + h.SignHeader(half), bytes.substr(0, bytes.size() / 2));
    EXPECT_EQ(init.status, 200) << init.body;
    std::string key = init.body.substr(8, 36);
    EXPECT_EQ(h.Do("PUT", Harness::Path("/partial_file/" + key + "?index=1&partSize=" + rest),
                   std::string(kOctet) + h.SignHeader(rest), bytes.substr(bytes.size() / 2))
                  .status,
              204);
    auto commit = h.Do("PUT", Harness::Path("/partial_file/" + key + "/commit"),
                       h.SignHeader("commitPartialFileUpload:" + key));
    EXPECT_EQ(commit.status, 204) << commit.body;
    return key;
  };
  std::string key = in_parts(png, "image/png");
  EXPECT_TRUE(Eventually([&] {
    return h.Do("GET", Harness::Path("/file/" + key + "/thumbnail"), h.SignHeader(key)).status == 200;
  }));
  EXPECT_EQ(SizeOfThumbnail(h, key), (Size{266, 400}));

  // An image that never decodes: three attempts, then the work is dropped.
  in_parts(Bytes(4000), "image/png");
  EXPECT_TRUE(Eventually([&] { return h.ServiceLog().find("async thumbnail creation failed too many times") != std::string::npos; }));
  std::string log = h.ServiceLog();
  EXPECT_EQ(Occurrences(log, "\"msg\":\"async thumbnail creation failed\""), 3u) << log;
  EXPECT_EQ(Occurrences(log, "\"msg\":\"file requeue successful\""), 2u);
  EXPECT_NE(log.find("\"eventLost\":true"), std::string::npos);
  fs::remove_all(media);
}

// Queued work whose attempt failed is queued again from a message that is settled as its handler
// returns: when the nats-server went away meanwhile (stopped, or frozen with its connections
// open), the work is kept and queued once the server is back, and the thumbnail is made on the next
// attempt, never dropped as lost. The attempt is held at the file's row, locked by the test, until
// the server has gone; then its statement is cancelled, which fails it.
TEST_F(Thumbnails, WorkQueuedAgainWhileTheQueueIsAwayIsDoneOnceItIsBack) {
  const struct {
    const char* how;
    void (zc::testing::NatsServer::*leave)();
    bool (zc::testing::NatsServer::*back)();
  } ways[] = {{"stopped", &zc::testing::NatsServer::Stop, &zc::testing::NatsServer::Start},
              {"frozen", &zc::testing::NatsServer::Freeze, nullptr}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.how);
    Harness h;
    ASSERT_TRUE(h.Nats());
    auto media = Media();
    std::string key = h.Upload(testing::MakeImage(media, 600, 900, "png"), "image/png", "i.png", "snapshot");
    ASSERT_FALSE(key.empty());
    model::UContext ctx = h.Service().CreateContext();
    auto file = h.Service().Repository().GetFileMetadataByKey(ctx, key);
    ASSERT_TRUE(file) << file.error().Message();
    auto pool = pg::Pool::New(h.Cfg().DBURL, {.max_open = 2, .max_idle = 2});
    ASSERT_TRUE(pool);
    auto number = [&](const std::string& sql) -> int64_t {
      auto n = pg::Runner(**pool, Context()).Get<int64_t>(pg::Statement::Dynamic(sql));
      return n ? *n : -1;
    };
    // The file as an upload in parts leaves it at its commit: stored, its thumbnail still to come.
    ASSERT_FALSE(pg::Runner(**pool, Context()).ExecScript(fmt::format(
        "UPDATE files SET thumbnail_id = NULL WHERE id = {0}; DELETE FROM thumbnails WHERE file_id = {0}", file->ID)));
    auto lock = pg::Tx::Begin(*pool, Context());
    ASSERT_TRUE(lock) << lock.error().Message();
    ASSERT_FALSE((*lock)->RunScript(Context(), fmt::format("SELECT 1 FROM files WHERE id = {} FOR UPDATE", file->ID)));
    const std::string waiting =
        "FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database() AND pid <> pg_backend_pid()";

    ASSERT_FALSE(h.Service().Thumbnailer().ThumbnailAsync(ctx, file->ID));
    ASSERT_TRUE(Eventually([&] { return number("SELECT count(*) " + waiting) == 1; })) << h.ServiceLog();
    (h.Nats()->*way.leave)();
    EXPECT_EQ(number("SELECT count(*) FROM (SELECT pg_cancel_backend(pid) " + waiting + ") c"), 1);
    EXPECT_FALSE((*lock)->Rollback(Context()));
    // A frozen server takes a while to be given up: the publish is sent again while it waits.
    EXPECT_TRUE(Eventually([&] { return h.ServiceLog().find("file requeue") != std::string::npos; }, 60s)) << h.ServiceLog();
    if (way.back) {
      ASSERT_TRUE((h.Nats()->*way.back)());
    } else {
      h.Nats()->Thaw();
    }
    EXPECT_TRUE(Eventually([&] { return h.ServiceLog().find("thumbnail successfully created") != std::string::npos; }, 60s))
        << h.ServiceLog();
    EXPECT_EQ(h.Do("GET", Harness::Path("/file/" + key + "/thumbnail"), h.SignHeader(key)).status, 200);
    const std::string log = h.ServiceLog();
    EXPECT_EQ(Occurrences(log, "\"msg\":\"async thumbnail creation failed\""), 1u) << log;
    EXPECT_EQ(Occurrences(log, "\"msg\":\"thumbnail successfully created\""), 1u) << log;
    EXPECT_EQ(log.find("\"eventLost\":true"), std::string::npos) << log;
    fs::remove_all(media);
  }
}

// The nats-server comes back without its store (a lost disk): the thumbnails' stream and the
// service's consumer are gone. Work queued afterwards is still done: the queue makes both again.
TEST_F(Thumbnails, WorkQueuedAfterTheQueueServerLostItsStoreIsDone) {
  Harness h;
  ASSERT_TRUE(h.Nats());
  auto media = Media();
  auto pool = pg::Pool::New(h.Cfg().DBURL, {.max_open = 1, .max_idle = 1});
  ASSERT_TRUE(pool);
  model::UContext ctx = h.Service().CreateContext();
  // An uploaded file whose thumbnail is still to come, queued as the commit of an upload in parts
  // queues it.
  auto queued = [&](const std::string& name) {
    std::string key = h.Upload(testing::MakeImage(media, 600, 900, "png"), "image/png", name, "snapshot");
    EXPECT_FALSE(key.empty());
    auto file = h.Service().Repository().GetFileMetadataByKey(ctx, key);
    EXPECT_TRUE(file) << file.error().Message();
    if (!file) return std::string();
    EXPECT_FALSE(pg::Runner(**pool, Context()).ExecScript(fmt::format(
        "UPDATE files SET thumbnail_id = NULL WHERE id = {0}; DELETE FROM thumbnails WHERE file_id = {0}", file->ID)));
    Error err = h.Service().Thumbnailer().ThumbnailAsync(ctx, file->ID);
    EXPECT_FALSE(err) << err.Message();
    return key;
  };
  auto made = [&](const std::string& key) {
    return h.Do("GET", Harness::Path("/file/" + key + "/thumbnail"), h.SignHeader(key)).status == 200;
  };
  const std::string before = queued("before.png");
  ASSERT_TRUE(Eventually([&] { return made(before); })) << h.ServiceLog();

  h.Nats()->Stop();
  h.Nats()->WipeStore();
  ASSERT_TRUE(h.Nats()->Start());
  const std::string after = queued("after.png");
  EXPECT_TRUE(Eventually([&] { return made(after); }, 60s)) << h.ServiceLog();
  EXPECT_EQ(SizeOfThumbnail(h, after), (Size{266, 400}));
  fs::remove_all(media);
}

// A queued thumbnail whose file cannot be read because the database is away (stopped by an
// administrator, or killed) is not one of the file's attempts: it waits for the database and is
// made once the database is back, where three attempts in a row would all fail within a moment
// and drop the work. The work is queued as the commit of an upload in parts queues it.
TEST_F(Thumbnails, QueuedWorkWaitsForTheDatabase) {
  const struct {
    const char* how;
    void (zc::testing::PrivatePostgres::*down)();
  } ways[] = {{"stopped", &zc::testing::PrivatePostgres::ShutDown}, {"killed", &zc::testing::PrivatePostgres::Kill}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.how);
    zc::testing::PrivatePostgres db;
    ASSERT_FALSE(db.URL().empty());
    Harness h({.tweak = [&](config::Config& c) { c.DBURL = db.URL(); }});
    auto media = Media();
    std::string key = h.Upload(testing::MakeImage(media, 600, 900, "png"), "image/png", "i.png", "snapshot");
    ASSERT_FALSE(key.empty());
    auto pool = pg::Pool::New(db.URL(), {.max_open = 1, .max_idle = 0});
    ASSERT_TRUE(pool);
    auto number = [&](const std::string& sql) -> int64_t {
      auto n = pg::Runner(**pool, Context()).Get<int64_t>(pg::Statement::Dynamic(sql), key);
      return n ? *n : -1;
    };
    const std::string thumbnails = "SELECT count(*) FROM thumbnails t JOIN files f ON t.file_id = f.id WHERE f.key = $1";
    const int64_t id = number("SELECT id FROM files WHERE key = $1");
    ASSERT_GT(id, 0);
    // The file as an upload in parts leaves it at its commit: stored, its thumbnail still to come.
    ASSERT_FALSE(pg::Runner(**pool, Context()).ExecScript(fmt::format(
        "UPDATE files SET thumbnail_id = NULL WHERE id = {0}; DELETE FROM thumbnails WHERE file_id = {0}", id)));
    ASSERT_EQ(number(thumbnails), 0);

    (db.*way.down)();
    auto ctx = model::NewContext(Context(), log::Logger(log::StderrSink(), log::Level::Panic));
    ASSERT_FALSE(h.Service().Thumbnailer().ThumbnailAsync(ctx, id));
    EXPECT_TRUE(Eventually([&] { return h.ServiceLog().find("async thumbnail creation waits for the database") != std::string::npos; }))
        << h.ServiceLog();
    db.Start();
    EXPECT_TRUE(Eventually([&] { return h.ServiceLog().find("thumbnail successfully created") != std::string::npos; }))
        << h.ServiceLog();
    EXPECT_EQ(number(thumbnails), 1);
    EXPECT_EQ(number("SELECT count(*) FROM files WHERE key = $1 AND thumbnail_id IS NOT NULL"), 1);
    EXPECT_EQ(h.Do("GET", Harness::Path("/file/" + key + "/thumbnail"), h.SignHeader(key)).status, 200);
    const std::string log = h.ServiceLog();
    EXPECT_EQ(log.find("\"msg\":\"async thumbnail creation failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("\"eventLost\":true"), std::string::npos) << log;
    fs::remove_all(media);
  }
}

// The same for object storage that stops answering while queued work reads the image: the work
// waits for the store with its attempts unused, and the thumbnail is made once the store is back.
TEST_F(Thumbnails, QueuedWorkWaitsForTheStore) {
  zc::testing::MotoServer moto;
  ASSERT_TRUE(moto.Start()) << "the test's own moto_server did not start";
  Harness h({.storage = "aws", .tweak = [&](config::Config& c) {
               c.MinioEndpoint = moto.Endpoint();
               c.MinioAccessKey = "own";
               c.MinioSecretKey = "own-store-secret";
               c.MinioStallTimeoutSec = 1;
             }});
  auto media = Media();
  std::string key = h.Upload(testing::MakeImage(media, 600, 900, "png"), "image/png", "i.png", "snapshot");
  ASSERT_FALSE(key.empty());
  model::UContext ctx = h.Service().CreateContext();
  auto file = h.Service().Repository().GetFileMetadataByKey(ctx, key);
  ASSERT_TRUE(file) << file.error().Message();
  auto thumbnails = [&] {
    auto rows = h.Service().Repository().GetFileMetadataByKey(ctx, key);
    return rows && rows->ThumbnailID ? *rows->ThumbnailID : int64_t{0};
  };
  ASSERT_NE(thumbnails(), 0);
  // The file as an upload in parts leaves it at its commit: stored, its thumbnail still to come.
  auto pool = pg::Pool::New(h.Cfg().DBURL, {.max_open = 1, .max_idle = 0});
  ASSERT_TRUE(pool);
  ASSERT_FALSE(pg::Runner(**pool, Context()).ExecScript(fmt::format(
      "UPDATE files SET thumbnail_id = NULL WHERE id = {0}; DELETE FROM thumbnails WHERE file_id = {0}", file->ID)));
  ASSERT_EQ(thumbnails(), 0);

  moto.Freeze();
  ASSERT_FALSE(h.Service().Thumbnailer().ThumbnailAsync(ctx, file->ID));
  EXPECT_TRUE(Eventually([&] { return h.ServiceLog().find("async thumbnail creation waits for the storage") != std::string::npos; }))
      << h.ServiceLog();
  moto.Thaw();
  EXPECT_TRUE(Eventually([&] { return h.ServiceLog().find("thumbnail successfully created") != std::string::npos; }, 60s))
      << h.ServiceLog();
  EXPECT_NE(thumbnails(), 0);
  EXPECT_EQ(h.Do("GET", Harness::Path("/file/" + key + "/thumbnail"), h.SignHeader(key)).status, 200);
  const std::string log = h.ServiceLog();
  EXPECT_EQ(log.find("\"msg\":\"async thumbnail creation failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("\"eventLost\":true"), std::string::npos) << log;
  fs::remove_all(media);
}

// A front of the test's own before its moto_server: it passes each connection through, or, while
// it throttles, answers every request 503 SlowDown, as a store under load or still starting does,
// and passes nothing on. Throttling closes the connections it holds, so that a kept-alive
// connection does not slip by it.
class ThrottlingFront {
 public:
  explicit ThrottlingFront(uint16_t store_port) : store_port_(store_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "the front does not listen: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~ThrottlingFront() {
    closing_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    CloseAll();
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return running_ == 0; });
    ::close(listener_);
  }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  void Throttle(bool on) {
    throttling_ = on;
    if (on) CloseAll();
  }
  // Requests answered 503 so far.
  int Refused() const { return refused_; }

 private:
  void Accept() {
    while (!closing_) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (closing_) return;
        continue;
      }
      std::lock_guard lock(mu_);
      ++running_;
      open_.insert(fd);
      std::thread([this, fd] {
        if (throttling_) {
          Refuse(fd);
        } else {
          Pass(fd);
        }
        std::lock_guard done(mu_);
        open_.erase(fd);
        ::close(fd);
        if (--running_ == 0) idle_.notify_all();
      }).detach();
    }
  }
  // Reads the request's head and answers it, without waiting for the body.
  void Refuse(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    const std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>SlowDown</Code>"
        "<Message>Please reduce your request rate.</Message></Error>";
    const std::string answer = "HTTP/1.1 503 Slow Down\r\nContent-Type: application/xml\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    ++refused_;
    (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    // What the client still sends is read until it closes: closed with bytes unread, the
    // connection would be reset, and the answer could be lost with it.
    timeval patience{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }
  // Copies bytes both ways until either side closes.
  void Pass(int fd) {
    int store = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(store_port_);
    if (::connect(store, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(store);
      return;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {store, POLLIN, 0}};
    char buf[65536];
    while (::poll(fds, 2, -1) > 0) {
      bool ended = false;
      for (int i = 0; i < 2 && !ended; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        ended = n <= 0 || ::send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n;
      }
      if (ended) break;
    }
    ::close(store);
  }
  void CloseAll() {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }

  uint16_t store_port_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> throttling_{false}, closing_{false};
  std::atomic<int> refused_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::set<int> open_;  // connections taken, under mu_
  int running_ = 0;     // under mu_
};

// Queued thumbnail work that meets a store asking it to slow down (503 SlowDown, which a store
// under load or still starting answers, and which says the store took none of the work) does not
// spend the file's attempts on it: it waits for the store like work on a store that is away, and
// the thumbnail is made once the store takes requests again.
TEST_F(Thumbnails, QueuedWorkWaitsForAStoreThatAsksToSlowDown) {
  zc::testing::MotoServer moto;
  ASSERT_TRUE(moto.Start()) << "the test's own moto_server did not start";
  const std::string store = moto.Endpoint();
  ThrottlingFront front(static_cast<uint16_t>(std::stoi(store.substr(store.find(':') + 1))));
  Harness h({.storage = "aws", .tweak = [&](config::Config& c) {
               c.MinioEndpoint = front.Endpoint();
               c.MinioAccessKey = "own";
               c.MinioSecretKey = "own-store-secret";
             }});
  auto media = Media();
  std::string key = h.Upload(testing::MakeImage(media, 600, 900, "png"), "image/png", "i.png", "snapshot");
  fs::remove_all(media);
  ASSERT_FALSE(key.empty());
  model::UContext ctx = h.Service().CreateContext();
  auto file = h.Service().Repository().GetFileMetadataByKey(ctx, key);
  ASSERT_TRUE(file) << file.error().Message();
  auto thumbnail = [&] {
    auto row = h.Service().Repository().GetFileMetadataByKey(ctx, key);
    return row && row->ThumbnailID ? *row->ThumbnailID : int64_t{0};
  };
  // The file as an upload in parts leaves it at its commit: stored, its thumbnail still to come.
  auto pool = pg::Pool::New(h.Cfg().DBURL, {.max_open = 1, .max_idle = 0});
  ASSERT_TRUE(pool);
  ASSERT_FALSE(pg::Runner(**pool, Context()).ExecScript(fmt::format(
      "UPDATE files SET thumbnail_id = NULL WHERE id = {0}; DELETE FROM thumbnails WHERE file_id = {0}", file->ID)));
  ASSERT_EQ(thumbnail(), 0);

  front.Throttle(true);
  ASSERT_FALSE(h.Service().Thumbnailer().ThumbnailAsync(ctx, file->ID));
  EXPECT_TRUE(Eventually([&] { return h.ServiceLog().find("async thumbnail creation waits for the storage") != std::string::npos; }))
      << h.ServiceLog();
  EXPECT_GE(front.Refused(), 1);
  // Requests meanwhile are refused with a 5xx in the store's words, and store nothing.
  const std::string bytes = Bytes(4096, 31);
  auto refused =
      h.Do("POST", Harness::Path("/file?fileSize=4096&mimeType=application%2Fzip&name=s.zip&type=slowdown"),
           std::string(kOctet) + h.SignHeader("4096"), bytes);
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_NE(refused.body.find("Please reduce your request rate."), std::string::npos) << refused.body;
  EXPECT_EQ(RowsOfType(h, "slowdown"), 0u);
  EXPECT_EQ(h.Do("GET", Harness::Path("/file/" + key), h.SignHeader(key)).status, 500);
  front.Throttle(false);
  EXPECT_TRUE(Eventually([&] { return h.ServiceLog().find("thumbnail successfully created") != std::string::npos; }, 60s))
      << h.ServiceLog();
  EXPECT_NE(thumbnail(), 0);
  EXPECT_EQ(h.Do("GET", Harness::Path("/file/" + key + "/thumbnail"), h.SignHeader(key)).status, 200);
  EXPECT_FALSE(h.Upload(bytes, "application/zip", "s.zip", "slowdown").empty());
  const std::string log = h.ServiceLog();
  EXPECT_EQ(log.find("\"msg\":\"async thumbnail creation failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("\"eventLost\":true"), std::string::npos) << log;
}

// Without thumbnail workers (UPLOADER_NATS_THUMBS_WORKERS_COUNT 0) an upload in parts is kept
// whole without a thumbnail, as none could ever be queued for it.
TEST(UploaderQueue, WithoutWorkersAFileInPartsIsKeptWithoutAThumbnail) {
  Harness h({.queue = false});
  auto init = h.Do("POST", Harness::Path("/partial_file?fileSize=5&partSize=5&mimeType=image%2Fjpeg&name=n.jpg&type=x"),
                   std::string(kOctet) + h.SignHeader("5"), "hello");
  ASSERT_EQ(init.status, 200);
  std::string key = init.body.substr(8, 36);
  auto commit = h.Do("PUT", Harness::Path("/partial_file/" + key + "/commit"),
                     h.SignHeader("commitPartialFileUpload:" + key));
  EXPECT_EQ(commit.status, 204) << commit.body;
  auto got = h.Do("GET", Harness::Path("/file/" + key), h.SignHeader(key));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "hello");
  auto thumb = h.Do("GET", Harness::Path("/file/" + key + "/thumbnail"), h.SignHeader(key));
  EXPECT_GE(thumb.status, 400) << thumb.body;
  EXPECT_LT(thumb.status, 500) << thumb.body;
  EXPECT_NE(h.ServiceLog().find("file stored without a thumbnail: the uploader has no thumbnail workers"), std::string::npos);
  EXPECT_EQ(h.Service().Shutdown(), Error());
}

}  // namespace
}  // namespace zc::uploader

namespace zc::uploader {
namespace {

// The uploader on object storage of the test's own, which stops answering, dies and comes back
// empty; a store that moves no byte for five seconds has stalled (a loaded machine keeps the
// stand-in store from sending the first bytes of a 64 MiB object for more than one).
class UploaderStoreOutage : public ::testing::Test {
 protected:
  UploaderStoreOutage()
      : started_(moto_.Start()),
        h_(HarnessOptions{.storage = "aws", .queue = false, .tweak = [this](config::Config& c) {
                            c.MinioEndpoint = moto_.Endpoint();
                            c.MinioAccessKey = "own";
                            c.MinioSecretKey = "own-store-secret";
                            c.MinioStallTimeoutSec = 5;
                          }}) {}

  struct Answer {
    int status = 0;
    std::string key;
    std::string body;
  };
  Answer TryUpload(const std::string& bytes) {
    std::string size = std::to_string(bytes.size());
    auto resp = h_.Do("POST", Harness::Path("/file?fileSize=" + size + "&mimeType=application%2Fzip&name=a.zip&type=outage"),
                      kOctet + h_.SignHeader(size), bytes);
    Answer a{resp.status, "", resp.body};
    auto at = resp.body.find("\"key\":\"");
    if (resp.status == 200 && at != std::string::npos) a.key = resp.body.substr(at + 7, 36);
    return a;
  }
  http::testing::Response Download(const std::string& key) {
    return h_.Do("GET", Harness::Path("/file/" + key), h_.SignHeader(key));
  }
  http::testing::Response Delete(const std::string& key) {
    return h_.Do("DELETE", Harness::Path("/file/" + key), h_.SignHeader("deleteFile:" + key));
  }

  zc::testing::MotoServer moto_;
  bool started_;
  Harness h_;
};

// Whatever the store does, an upload answered 200 with a key has its bytes stored and
// downloadable while the store keeps them; one it could not store is a 5xx and leaves no row. The
// uploader answers at every step and serves again once the store does, without a restart.
TEST_F(UploaderStoreOutage, AnUploadIsAcknowledgedOnlyWhenStoredAndServingGoesOn) {
  ASSERT_TRUE(started_) << "the test's own moto_server did not start";
  std::map<std::string, std::string> acknowledged;
  size_t rows = 0;
  // One upload: acknowledged and counted, or refused with a 5xx and no row.
  auto upload = [&](const std::string& bytes, const std::string& when) {
    Answer a = TryUpload(bytes);
    if (a.status == 200) {
      EXPECT_FALSE(a.key.empty()) << when << ": " << a.body;
      acknowledged[a.key] = bytes;
      ++rows;
    } else {
      EXPECT_GE(a.status, 500) << when << ": " << a.body;
      EXPECT_FALSE(a.body.empty()) << when;
    }
    EXPECT_EQ(RowsOfType(h_, "outage"), rows) << when;
    return a.status;
  };
  auto all_downloadable = [&](const std::string& when) {
    for (const auto& [key, bytes] : acknowledged) {
      auto got = Download(key);
      EXPECT_EQ(got.status, 200) << when << ": " << got.body.substr(0, 200);
      EXPECT_TRUE(got.body == bytes) << when << ": the bytes of " << key << " differ";
    }
  };

  EXPECT_EQ(upload(Bytes(2 * kMiB, 1), "store up"), 200);
  std::string first = acknowledged.begin()->first;
  all_downloadable("store up");

  moto_.Freeze();
  EXPECT_NE(upload(Bytes(2 * kMiB, 2), "store frozen"), 200);
  auto stalled = Download(first);
  EXPECT_GE(stalled.status, 500) << stalled.body;
  auto kept = Delete(first);
  EXPECT_GE(kept.status, 500) << kept.body;
  EXPECT_EQ(RowsOfType(h_, "outage"), rows) << "a deletion that failed removed the row";
  // What needs no store is answered meanwhile.
  EXPECT_EQ(Download("00000000-0000-4000-8000-000000000000").status, 404);
  moto_.Thaw();

  // The deletion the frozen store never answered may still be applied by it once it thaws (it had
  // the request): the client that was told it failed sends it again, and that completes it.
  EXPECT_EQ(Delete(first).status, 204);
  acknowledged.erase(first);
  --rows;
  EXPECT_EQ(RowsOfType(h_, "outage"), rows);
  EXPECT_EQ(upload(Bytes(kMiB, 3), "store thawed"), 200);
  EXPECT_EQ(upload(Bytes(kMiB, 6), "store thawed"), 200);
  all_downloadable("store thawed");

  moto_.Kill();
  EXPECT_NE(upload(Bytes(kMiB, 4), "store dead"), 200);
  for (const auto& [key, bytes] : acknowledged) EXPECT_GE(Download(key).status, 500) << "store dead";

  // Back, but empty: what it held is gone with it, and a download says so rather than handing out
  // a short or empty file.
  ASSERT_TRUE(moto_.Start());
  for (const auto& [key, bytes] : acknowledged) {
    auto lost = Download(key);
    EXPECT_GE(lost.status, 500) << "store empty: " << lost.body;
  }
  upload(Bytes(kMiB, 5), "store back empty");
}

// A download whose store stops answering part-way ends unfinished, so that the client sees a
// broken transfer rather than a shorter file that looks whole: the answer names the recorded size
// as its length, and the connection closes before it is reached. An HTTP/1.0 client, whose body
// would otherwise end with the connection, and one of HTTP/1.1 alike.
TEST_F(UploaderStoreOutage, ADownloadCutByTheStoreEndsUnfinished) {
  ASSERT_TRUE(started_) << "the test's own moto_server did not start";
  // Far more than the uploader queues ahead and the sockets hold between them.
  std::string bytes = Bytes(64 * kMiB, 9);
  Answer a = TryUpload(bytes);
  ASSERT_EQ(a.status, 200) << a.body;

  for (const std::string version : {"HTTP/1.1", "HTTP/1.0"}) {
    SCOPED_TRACE(version);
    http::testing::Conn conn(h_.Port());
    conn.Send("GET " + Harness::Path("/file/" + a.key) + " " + version + "\r\nHost: uploader\r\n" +
              h_.SignHeader(a.key) + "\r\n");
    std::string raw;
    while (raw.size() < 2 * kMiB) {
      bool closed = false;
      std::string got = conn.ReadSome(30s, &closed);
      ASSERT_FALSE(closed || got.empty()) << "the download ended after " << raw.size() << " bytes";
      raw += got;
    }
    moto_.Freeze();
    while (true) {
      bool closed = false;
      std::string got = conn.ReadSome(30s, &closed);
      if (closed) break;
      ASSERT_FALSE(got.empty()) << "the download neither went on nor ended";
      raw += got;
    }
    moto_.Thaw();
    const size_t end = raw.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    std::string head = raw.substr(0, end);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(lower.find("\r\ncontent-length: " + std::to_string(bytes.size())), std::string::npos) << head;
    EXPECT_EQ(lower.find("transfer-encoding"), std::string::npos) << head;
    EXPECT_LT(raw.size() - end - 4, bytes.size()) << "a cut download ended as a whole one";
  }
  EXPECT_NE(h_.ServiceLog().find("\"msg\":\"file stream interrupted\""), std::string::npos);
  // Whole once the store answers again, with its length.
  auto whole = Download(a.key);
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == bytes) << "the thawed download differs";
}

// The uploader with its thumbnail queue on object storage of the test's own, which stops
// answering, dies and comes back empty; a store that moves no byte for a second has stalled. The
// requests of each road, signed.
class UploaderStoreFaults : public ::testing::Test {
 protected:
  static constexpr int64_t kPart = 5 * kMiB;  // object storage's least part but the last

  UploaderStoreFaults()
      : started_(moto_.Start()), h_(HarnessOptions{.storage = "aws", .tweak = [this](config::Config& c) {
                                                   c.MinioEndpoint = moto_.Endpoint();
                                                   c.MinioAccessKey = "own";
                                                   c.MinioSecretKey = "own-store-secret";
                                                   c.MinioStallTimeoutSec = 1;
                                                 }}) {}

  http::testing::Response UploadAs(const std::string& type, const std::string& bytes) {
    std::string size = std::to_string(bytes.size());
    return h_.Do("POST", Harness::Path("/file?fileSize=" + size + "&mimeType=application%2Fzip&name=b.zip&type=" + type),
                 kOctet + h_.SignHeader(size), bytes);
  }
  // A start in parts of a file of two parts of kPart bytes, with its first part.
  http::testing::Response StartParts(const std::string& type, const std::string& first) {
    return h_.Do("POST",
                 Harness::Path("/partial_file?fileSize=" + std::to_string(2 * kPart) + "&partSize=" +
                               std::to_string(kPart) + "&mimeType=application%2Fzip&name=p.zip&type=" + type),
                 kOctet + h_.SignHeader(std::to_string(kPart)), first);
  }
  // The second part.
  http::testing::Response Part(const std::string& key, const std::string& bytes) {
    return h_.Do("PUT", Harness::Path("/partial_file/" + key + "?index=1&partSize=" + std::to_string(bytes.size())),
                 kOctet + h_.SignHeader(std::to_string(bytes.size())), bytes);
  }
  http::testing::Response Commit(const std::string& key) {
    return h_.Do("PUT", Harness::Path("/partial_file/" + key + "/commit"),
                 h_.SignHeader("commitPartialFileUpload:" + key));
  }
  http::testing::Response Download(const std::string& key) {
    return h_.Do("GET", Harness::Path("/file/" + key), h_.SignHeader(key));
  }
  http::testing::Response Delete(const std::string& key) {
    return h_.Do("DELETE", Harness::Path("/file/" + key), h_.SignHeader("deleteFile:" + key));
  }
  static std::string KeyOf(const http::testing::Response& r) {
    auto at = r.body.find("\"key\":\"");
    return r.status == 200 && at != std::string::npos ? r.body.substr(at + 7, 36) : std::string();
  }

  zc::testing::MotoServer moto_;
  bool started_;
  Harness h_;
};

// A store that comes back empty has lost its buckets with its objects. The uploader serves again
// without a restart: the request that finds its bucket missing makes it again and is stored, and
// so are the uploads of each bucket after it (whole, in parts, backup archives); the rows of the
// files the store lost can be deleted.
TEST_F(UploaderStoreFaults, AStoreBackEmptyHasItsBucketsMadeAgain) {
  ASSERT_TRUE(started_) << "the test's own moto_server did not start";
  const std::string lost = KeyOf(UploadAs("outage", Bytes(kMiB, 1)));
  ASSERT_FALSE(lost.empty());
  auto open = StartParts("outage", Bytes(kPart, 2));
  ASSERT_EQ(open.status, 200) << open.body;
  const std::string open_key = open.body.substr(8, 36);

  moto_.Kill();
  ASSERT_TRUE(moto_.Start());

  // The first request of each bucket finds it missing.
  for (const std::string type : {"outage", "backupZip"}) {
    SCOPED_TRACE(type);
    auto first = UploadAs(type, Bytes(kMiB, 3));
    ASSERT_EQ(first.status, 200) << "refused once the store was back: " << first.body;
    auto got = Download(KeyOf(first));
    EXPECT_EQ(got.status, 200) << got.body.substr(0, 200);
    EXPECT_TRUE(got.body == Bytes(kMiB, 3));
  }

  // Uploads in parts in both buckets, begun after the store came back, complete whole.
  for (const std::string type : {"outage", "backupZip"}) {
    SCOPED_TRACE(type);
    const std::string one = Bytes(kPart, 5), two = Bytes(kPart, 6);
    auto started = StartParts(type, one);
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string key = started.body.substr(8, 36);
    ASSERT_EQ(Part(key, two).status, 204);
    auto done = Commit(key);
    ASSERT_EQ(done.status, 204) << done.body;
    auto got = Download(key);
    ASSERT_EQ(got.status, 200);
    EXPECT_TRUE(got.body == one + two) << "the file joined after the store came back is not whole";
  }

  // What the store lost: the upload in parts it forgot cannot go on and the file it forgot cannot
  // be read, but both are deleted, rows and all.
  EXPECT_GE(Part(open_key, Bytes(kPart, 7)).status, 500);
  EXPECT_GE(Download(lost).status, 500);
  const size_t before = RowsOfType(h_, "outage");
  for (const auto& key : {open_key, lost}) {
    auto gone = Delete(key);
    EXPECT_EQ(gone.status, 204) << gone.body;
    EXPECT_EQ(Delete(key).status, 404);
  }
  EXPECT_EQ(RowsOfType(h_, "outage"), before - 2);
}

// Each first request after the store came back empty finds the default bucket missing: it is
// made again and the request succeeds, whatever the request. Only a whole upload larger than the
// uploader keeps while sending (4 MiB) cannot be sent again: it is refused with a 5xx and leaves
// no row, and the same upload sent again is stored.
TEST_F(UploaderStoreFaults, TheRequestThatFindsItsBucketMissingSucceeds) {
  ASSERT_TRUE(started_) << "the test's own moto_server did not start";
  auto lose_everything = [&] {
    moto_.Kill();
    ASSERT_TRUE(moto_.Start());
  };
  auto stored_whole = [&](const std::string& key, const std::string& bytes) {
    auto got = Download(key);
    EXPECT_EQ(got.status, 200) << got.body.substr(0, 200);
    EXPECT_TRUE(got.body == bytes) << "the stored bytes of " << key << " differ";
  };

  {
    SCOPED_TRACE("a whole upload of at most 4 MiB");
    lose_everything();
    const std::string bytes = Bytes(4 * kMiB, 21);
    auto up = UploadAs("first", bytes);
    EXPECT_EQ(up.status, 200) << up.body;
    if (up.status == 200) stored_whole(KeyOf(up), bytes);
  }
  {
    SCOPED_TRACE("a start in parts");
    lose_everything();
    const std::string one = Bytes(kPart, 22), two = Bytes(kPart, 23);
    auto started = StartParts("first", one);
    EXPECT_EQ(started.status, 200) << started.body;
    if (started.status == 200) {
      const std::string key = KeyOf(started);
      EXPECT_EQ(Part(key, two).status, 204);
      EXPECT_EQ(Commit(key).status, 204);
      stored_whole(key, one + two);
    }
  }
  {
    SCOPED_TRACE("the deletion of a file the store lost");
    const std::string key = KeyOf(UploadAs("first", Bytes(kMiB, 24)));
    ASSERT_FALSE(key.empty());
    const size_t rows = RowsOfType(h_, "first");
    lose_everything();
    auto gone = Delete(key);
    EXPECT_EQ(gone.status, 204) << gone.body;
    EXPECT_EQ(RowsOfType(h_, "first"), gone.status == 204 ? rows - 1 : rows);
  }
  {
    SCOPED_TRACE("the move of backup archives the store lost");
    ASSERT_FALSE(KeyOf(UploadAs("backupZip", Bytes(kMiB, 26))).empty());
    lose_everything();
    auto moved = h_.Do("GET", Harness::Path("/move_backups"), h_.SignHeader("move_backups"));
    EXPECT_EQ(moved.status, 200) << moved.body;
  }
  {
    SCOPED_TRACE("a whole upload of more than 4 MiB");
    lose_everything();
    const size_t rows = RowsOfType(h_, "first");
    const std::string bytes = Bytes(4 * kMiB + 1, 25);
    auto refused = UploadAs("first", bytes);
    EXPECT_GE(refused.status, 500) << refused.body;
    EXPECT_NE(refused.body.find("The specified bucket does not exist"), std::string::npos) << refused.body;
    EXPECT_EQ(RowsOfType(h_, "first"), rows);
    auto again = UploadAs("first", bytes);
    ASSERT_EQ(again.status, 200) << again.body;
    stored_whole(KeyOf(again), bytes);
  }
}

// An upload in parts whose store freezes at each of its steps: the step is refused with a 5xx
// within the stall time and the upload stays open with what it had; once the store answers again
// the client sends the step again and the same upload completes whole, also when the store applied
// the completion it never answered.
TEST_F(UploaderStoreFaults, AnUploadInPartsGoesOnAfterEachStepTheStoreFailed) {
  ASSERT_TRUE(started_) << "the test's own moto_server did not start";
  const std::string one = Bytes(kPart, 11), two = Bytes(kPart, 12);
  // The start: refused with no row, and taken once the store answers.
  moto_.Freeze();
  auto refused = StartParts("parts", one);
  moto_.Thaw();
  EXPECT_GE(refused.status, 500) << refused.body;
  EXPECT_EQ(RowsOfType(h_, "parts"), 0u);
  auto started = StartParts("parts", one);
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string key = started.body.substr(8, 36);

  moto_.Freeze();
  auto part = Part(key, two);
  moto_.Thaw();
  EXPECT_GE(part.status, 500) << part.body;
  ASSERT_EQ(Part(key, two).status, 204);

  moto_.Freeze();
  auto commit = Commit(key);
  moto_.Thaw();
  EXPECT_GE(commit.status, 500) << commit.body;
  EXPECT_EQ(Download(key).status, 400) << "an upload whose commit was refused is downloadable";
  // The thawed store has the completion it never answered, and applies it: the upload is gone at
  // the store, and its object whole.
  ASSERT_TRUE(Eventually([&] { return ObjectExists(h_, key); })) << "the store did not apply the completion";
  auto done = Commit(key);
  ASSERT_EQ(done.status, 204) << done.body;
  auto got = Download(key);
  ASSERT_EQ(got.status, 200) << got.body.substr(0, 200);
  EXPECT_TRUE(got.body == one + two) << "the file is not whole: " << got.body.size() << " bytes";
  EXPECT_EQ(Delete(key).status, 204);
  EXPECT_EQ(RowsOfType(h_, "parts"), 0u);
}


// ---- a full disk ----------------------------------------------------------------------------------

// A small tmpfs of its own mounted over the store's folder, so that the disk fills up; Fill takes
// what is left with a file of its own, Free gives it back. Mounting needs the right to mount
// (root, or a user namespace that allows it): without it the tests that need one are skipped.
class SmallDisk {
 public:
  explicit SmallDisk(int64_t bytes) : bytes_(bytes) {}
  ~SmallDisk() {
    if (!mounted_) return;
    if (::umount2(at_.c_str(), 0) != 0) ::umount2(at_.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(at_.parent_path(), ec);
  }
  // Mounts over folder (made when missing); false and the reason in Why() when not allowed.
  bool Mount(const fs::path& folder) {
    fs::create_directories(folder);
    std::string options = fmt::format("size={},mode=0750", bytes_);
    if (::mount("zc-small-disk", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      why_ = fmt::format("mounting a tmpfs over {} is not allowed here: {}", folder.string(), std::strerror(errno));
      return false;
    }
    at_ = folder;
    mounted_ = true;
    return true;
  }
  bool Mounted() const { return mounted_; }
  const std::string& Why() const { return why_; }
  // Writes a filler file until the disk is full, then gives back keep bytes of it.
  void Fill(int64_t keep = 0) {
    int fd = ::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::string chunk(64 * 1024, 'f');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    ::close(fd);
    std::error_code ec;
    auto size = static_cast<int64_t>(fs::file_size(at_ / "filler", ec));
    ASSERT_FALSE(ec);
    ASSERT_GE(size, keep);
    fs::resize_file(at_ / "filler", static_cast<uintmax_t>(size - keep), ec);
    ASSERT_FALSE(ec);
  }
  void Free() { ::unlink((at_ / "filler").c_str()); }
  // Mounts the disk again read-only (the writes of every user refused with EROFS), or writable.
  void ReadOnly(bool on) {
    std::string options = fmt::format("size={},mode=0750", bytes_);
    unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (on ? MS_RDONLY : 0);
    ASSERT_EQ(::mount("zc-small-disk", at_.c_str(), "tmpfs", flags, options.c_str()), 0) << std::strerror(errno);
  }
  // The regular files on the disk other than the filler, with their sizes.
  std::map<std::string, int64_t> Files() const {
    std::map<std::string, int64_t> out;
    for (const auto& e : fs::recursive_directory_iterator(at_)) {
      if (e.is_regular_file() && e.path().filename() != "filler") {
        out[fs::relative(e.path(), at_).string()] = static_cast<int64_t>(e.file_size());
      }
    }
    return out;
  }

 private:
  int64_t bytes_;
  fs::path at_;
  bool mounted_ = false;
  std::string why_;
};

class UploaderFullDisk : public ::testing::Test {
 protected:
  // disk_ first: it outlives the service that writes to it.
  void SetUp() override {
    h_ = std::make_unique<Harness>(HarnessOptions{.tweak = [&](config::Config& c) { disk_.Mount(c.LocalStorageDir); }});
    if (!disk_.Mounted()) GTEST_SKIP() << "needs a tmpfs: " << disk_.Why();
  }
  void TearDown() override { h_.reset(); }

  http::testing::Response UploadAnswer(const std::string& bytes, const std::string& mime = "application/zip",
                                       const std::string& type = "diskfull") {
    std::string size = std::to_string(bytes.size());
    return h_->Do("POST",
                  Harness::Path("/file?fileSize=" + size + "&mimeType=" + http::QueryEscape(mime) + "&name=d&type=" + type),
                  std::string(kOctet) + h_->SignHeader(size), bytes);
  }
  static std::string KeyOf(const http::testing::Response& r) {
    auto at = r.body.find("\"key\":\"");
    return r.status == 200 && at != std::string::npos ? r.body.substr(at + 7, 36) : "";
  }
  http::testing::Response Download(const std::string& key) {
    return h_->Do("GET", Harness::Path("/file/" + key), h_->SignHeader(key));
  }
  // A refusal for lack of space: a 5xx that names no folder of the server.
  void ExpectRefused(const http::testing::Response& r, const std::string& what) {
    EXPECT_GE(r.status, 500) << what << ": " << r.body;
    EXPECT_LT(r.status, 600) << what;
    EXPECT_EQ(r.body.find(h_->Dir().string()), std::string::npos) << what << ": " << r.body;
  }

  SmallDisk disk_{4 * kMiB};
  std::unique_ptr<Harness> h_;
};

// A whole upload that fills the disk halfway through its bytes is refused and leaves neither a
// file nor a row; files stored before are served meanwhile, and uploads are taken again once
// space is back, without a restart.
TEST_F(UploaderFullDisk, AWholeUploadIsAcknowledgedOnlyWhenStoredWhole) {
  const std::string before = Bytes(kMiB, 1);
  const std::string kept = KeyOf(UploadAnswer(before));
  ASSERT_FALSE(kept.empty());
  disk_.Fill(256 * 1024);
  const auto stored = disk_.Files();

  auto cut = UploadAnswer(Bytes(kMiB, 2));
  ExpectRefused(cut, "an upload beyond the space left");
  EXPECT_EQ(disk_.Files(), stored) << "a partial file stayed";
  EXPECT_EQ(RowsOfType(*h_, "diskfull"), 1u);
  auto got = Download(kept);
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.body == before) << "a stored file changed";
  // What still fits is taken, and whole.
  const std::string small = Bytes(100 * 1024, 3);
  const std::string fits = KeyOf(UploadAnswer(small));
  ASSERT_FALSE(fits.empty());
  EXPECT_TRUE(Download(fits).body == small);

  disk_.Free();
  const std::string after = Bytes(2 * kMiB, 4);
  const std::string again = KeyOf(UploadAnswer(after));
  ASSERT_FALSE(again.empty()) << "no upload taken once space was back";
  EXPECT_TRUE(Download(again).body == after);
  EXPECT_EQ(RowsOfType(*h_, "diskfull"), 3u);
}

// An image whose bytes fit but whose thumbnail does not: the upload is refused and undone, with
// neither the image nor a row left behind.
TEST_F(UploaderFullDisk, AnImageWhoseThumbnailCannotBeWrittenIsRefusedWhole) {
  auto media = fs::temp_directory_path() / ("zc-media-full-" + *NewUUIDv4());
  fs::create_directories(media);
  std::string png = testing::MakeImage(media, 600, 900, "png");
  fs::remove_all(media);
  // Room for the image's pages and not one page more.
  const int64_t page = ::sysconf(_SC_PAGESIZE);
  disk_.Fill((static_cast<int64_t>(png.size()) + page - 1) / page * page);
  const auto stored = disk_.Files();
  auto r = UploadAnswer(png, "image/png", "snapshot");
  ExpectRefused(r, "an image without room for its thumbnail");
  EXPECT_EQ(disk_.Files(), stored);
  EXPECT_EQ(RowsOfType(*h_, "snapshot"), 0u);
  disk_.Free();
  const std::string key = KeyOf(UploadAnswer(png, "image/png", "snapshot"));
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(h_->Do("GET", Harness::Path("/file/" + key + "/thumbnail"), h_->SignHeader(key)).status, 200);
}

// An upload in parts on a full disk: a part that cannot be written is refused and the parts
// stored stay; a commit that cannot join them is refused and keeps them for another commit; once
// space is back the same upload completes whole.
TEST_F(UploaderFullDisk, AnUploadInPartsKeepsWhatWasStoredAndCompletesLater) {
  const int64_t p = 768 * 1024;
  const std::string one = Bytes(p, 5), two = Bytes(p, 6);
  auto part = [&](const std::string& key, int index, const std::string& bytes) {
    return h_->Do("PUT", Harness::Path("/partial_file/" + key + "?index=" + std::to_string(index) + "&partSize=" + std::to_string(p)),
                  std::string(kOctet) + h_->SignHeader(std::to_string(p)), bytes);
  };
  auto commit = [&](const std::string& key) {
    return h_->Do("PUT", Harness::Path("/partial_file/" + key + "/commit"), h_->SignHeader("commitPartialFileUpload:" + key));
  };
  auto init = [&] {
    return h_->Do("POST",
                  Harness::Path("/partial_file?fileSize=" + std::to_string(2 * p) + "&partSize=" + std::to_string(p) +
                                "&mimeType=application%2Fzip&name=p.zip&type=diskparts"),
                  std::string(kOctet) + h_->SignHeader(std::to_string(p)), one);
  };

  // No room for the first part: refused, no row, nothing left in the write's folder.
  disk_.Fill();
  ExpectRefused(init(), "a first part without room");
  EXPECT_TRUE(disk_.Files().empty());
  EXPECT_EQ(RowsOfType(*h_, "diskparts"), 0u);
  disk_.Free();

  auto started = init();
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string key = started.body.substr(8, 36);
  disk_.Fill(256 * 1024);
  ExpectRefused(part(key, 1, two), "a part without room");
  auto stored = disk_.Files();
  EXPECT_EQ(stored.size(), 1u) << "a partial part stayed";
  disk_.Free();
  ASSERT_EQ(part(key, 1, two).status, 204);

  // Both parts stored, no room to join them.
  disk_.Fill(256 * 1024);
  stored = disk_.Files();
  ExpectRefused(commit(key), "a commit without room");
  EXPECT_EQ(disk_.Files(), stored) << "a failed commit left a joined file or lost a part";
  EXPECT_EQ(Download(key).status, 400) << "an upload whose commit failed is downloadable";
  disk_.Free();
  auto done = commit(key);
  ASSERT_EQ(done.status, 204) << done.body;
  auto got = Download(key);
  ASSERT_EQ(got.status, 200);
  EXPECT_TRUE(got.body == one + two) << "the file joined after the disk filled is not whole";
}

// Queued thumbnail work whose thumbnail cannot be written for lack of space is not one of the
// file's attempts: it waits for space and the thumbnail is made once there is room, where three
// attempts in a row would all fail within a moment and drop the work.
TEST_F(UploaderFullDisk, QueuedThumbnailWorkWaitsForSpace) {
  auto media = fs::temp_directory_path() / ("zc-media-full-" + *NewUUIDv4());
  fs::create_directories(media);
  const std::string key = h_->Upload(testing::MakeImage(media, 600, 900, "png"), "image/png", "i.png", "snapshot");
  fs::remove_all(media);
  ASSERT_FALSE(key.empty());
  model::UContext ctx = h_->Service().CreateContext();
  auto file = h_->Service().Repository().GetFileMetadataByKey(ctx, key);
  ASSERT_TRUE(file) << file.error().Message();
  // The file as an upload in parts leaves it at its commit: stored, its thumbnail still to come.
  auto pool = pg::Pool::New(h_->Cfg().DBURL, {.max_open = 1, .max_idle = 0});
  ASSERT_TRUE(pool);
  ASSERT_FALSE(pg::Runner(**pool, Context()).ExecScript(fmt::format(
      "UPDATE files SET thumbnail_id = NULL WHERE id = {0}; DELETE FROM thumbnails WHERE file_id = {0}", file->ID)));
  auto thumbnail = [&] {
    auto row = h_->Service().Repository().GetFileMetadataByKey(ctx, key);
    return row && row->ThumbnailID ? *row->ThumbnailID : int64_t{0};
  };
  ASSERT_EQ(thumbnail(), 0);

  disk_.Fill();
  ASSERT_FALSE(h_->Service().Thumbnailer().ThumbnailAsync(ctx, file->ID));
  EXPECT_TRUE(Eventually([&] { return h_->ServiceLog().find("async thumbnail creation waits for the storage") != std::string::npos; }))
      << h_->ServiceLog();
  disk_.Free();
  EXPECT_TRUE(Eventually([&] { return h_->ServiceLog().find("thumbnail successfully created") != std::string::npos; }, 60s))
      << h_->ServiceLog();
  EXPECT_NE(thumbnail(), 0);
  EXPECT_EQ(h_->Do("GET", Harness::Path("/file/" + key + "/thumbnail"), h_->SignHeader(key)).status, 200);
  const std::string log = h_->ServiceLog();
  EXPECT_EQ(log.find("\"msg\":\"async thumbnail creation failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("\"eventLost\":true"), std::string::npos) << log;
}

// The store's folder made unwritable (its disk mounted again read-only, which binds root as well):
// every change is refused with a 5xx that names no folder, and leaves the rows as they were: no
// upload is acknowledged, an upload in parts keeps its parts, a file refused its deletion stays
// whole and downloadable. Reads are served meanwhile, and once the folder is writable again the
// refused steps succeed when sent again, without a restart.
using UploaderReadOnlyDisk = UploaderFullDisk;

TEST_F(UploaderReadOnlyDisk, ChangesAreRefusedAndSucceedOnceItIsWritable) {
  const int64_t p = 256 * 1024;
  const std::string one = Bytes(p, 21), two = Bytes(p, 22), kept = Bytes(300 * 1024, 23);
  auto part = [&](const std::string& key, int index, const std::string& bytes) {
    return h_->Do("PUT",
                  Harness::Path("/partial_file/" + key + "?index=" + std::to_string(index) +
                                "&partSize=" + std::to_string(p)),
                  std::string(kOctet) + h_->SignHeader(std::to_string(p)), bytes);
  };
  auto commit = [&](const std::string& key) {
    return h_->Do("PUT", Harness::Path("/partial_file/" + key + "/commit"),
                  h_->SignHeader("commitPartialFileUpload:" + key));
  };
  auto init = [&] {
    return h_->Do("POST",
                  Harness::Path("/partial_file?fileSize=" + std::to_string(2 * p) + "&partSize=" + std::to_string(p) +
                                "&mimeType=application%2Fzip&name=p.zip&type=diskfull"),
                  std::string(kOctet) + h_->SignHeader(std::to_string(p)), one);
  };
  auto remove = [&](const std::string& key) {
    return h_->Do("DELETE", Harness::Path("/file/" + key), h_->SignHeader("deleteFile:" + key));
  };
  const std::string key = KeyOf(UploadAnswer(kept));
  ASSERT_FALSE(key.empty());
  auto started = init();
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string parted = started.body.substr(8, 36);
  ASSERT_EQ(part(parted, 1, two).status, 204);
  const auto stored = disk_.Files();

  disk_.ReadOnly(true);
  ExpectRefused(UploadAnswer(Bytes(1000, 24)), "a whole upload");
  ExpectRefused(init(), "a start in parts");
  ExpectRefused(part(parted, 1, Bytes(p, 25)), "a part sent again");
  ExpectRefused(commit(parted), "a commit");
  ExpectRefused(remove(key), "a deletion");
  EXPECT_EQ(RowsOfType(*h_, "diskfull"), 2u);
  auto got = Download(key);
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.body == kept) << "a file refused its deletion changed";
  EXPECT_EQ(Download(parted).status, 400) << "an upload whose commit was refused is downloadable";
  EXPECT_EQ(disk_.Files(), stored);
  disk_.ReadOnly(false);

  auto done = commit(parted);
  ASSERT_EQ(done.status, 204) << done.body;
  auto whole = Download(parted);
  ASSERT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == one + two) << "the file joined once the folder was writable is not whole";
  EXPECT_EQ(remove(key).status, 204);
  EXPECT_EQ(Download(key).status, 404);
  const std::string again = Bytes(2000, 26);
  const std::string made = KeyOf(UploadAnswer(again));
  ASSERT_FALSE(made.empty()) << "no upload taken once the folder was writable";
  EXPECT_TRUE(Download(made).body == again);
  EXPECT_EQ(RowsOfType(*h_, "diskfull"), 2u);
  for (const auto& [name, size] : disk_.Files()) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

// ---- files removed underneath ---------------------------------------------------------------------

// Files of the local store removed by someone else (an operator, a clean-up) while their rows
// stay: a download says so with a 5xx that names no folder of the server, and a deletion by either
// route completes, rows and all, as on object storage, where a deletion passes over a missing
// object. A deletion that failed part-way (its object removed, its rows not, when the database
// failed) leaves the same state, and completes when it is sent again.
TEST(UploaderLocalFilesGone, DownloadsSaySoAndDeletionsComplete) {
  Harness h({.queue = false});
  auto media = fs::temp_directory_path() / ("zc-media-gone-" + *NewUUIDv4());
  fs::create_directories(media);
  const std::string png = testing::MakeImage(media, 600, 900, "png");
  fs::remove_all(media);
  const fs::path files = h.Dir() / "files";
  struct Case {
    std::string name;
    bool file_gone;
    bool thumbnail_gone;
    std::string op;  // the route's sign: "deleteFile" (DELETE /file/{key}), "removeFile" (…/thumbnail)
  };
  const Case cases[] = {
      {"the file", true, false, "deleteFile"},
      {"the thumbnail", false, true, "deleteFile"},
      {"both", true, true, "deleteFile"},
      {"the file, removed by the route that keeps no thumbnail", true, false, "removeFile"},
      {"both, removed by the route that keeps no thumbnail", true, true, "removeFile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = h.Upload(png, "image/png", "i.png", "gone");
    ASSERT_FALSE(key.empty());
    model::UContext ctx = h.Service().CreateContext();
    auto file = h.Service().Repository().GetFileMetadataByKey(ctx, key);
    ASSERT_TRUE(file) << file.error().Message();
    auto thumb = h.Service().Repository().GetThumbnail(ctx, file->ThumbnailID.value_or(0));
    ASSERT_TRUE(thumb) << thumb.error().Message();
    if (c.file_gone) ASSERT_TRUE(fs::remove(files / key));
    if (c.thumbnail_gone) ASSERT_TRUE(fs::remove(files / thumb->Key.value_or("")));

    const std::pair<std::string, bool> reads[] = {{"/file/" + key, c.file_gone},
                                                  {"/file/" + key + "/thumbnail", c.thumbnail_gone}};
    for (const auto& [target, gone] : reads) {
      auto got = h.Do("GET", Harness::Path(target), h.SignHeader(key));
      if (!gone) {
        EXPECT_EQ(got.status, 200) << target;
        continue;
      }
      EXPECT_EQ(got.status, 500) << target << ": " << got.body;
      EXPECT_NE(got.body.find("no such file or directory"), std::string::npos) << got.body;
      EXPECT_EQ(got.body.find(h.Dir().string()), std::string::npos) << got.body;
    }

    const std::string route = c.op == "deleteFile" ? "/file/" + key : "/file/" + key + "/thumbnail";
    auto deleted = h.Do("DELETE", Harness::Path(route), h.SignHeader(c.op + ":" + key));
    EXPECT_EQ(deleted.status, 204) << deleted.body;
    EXPECT_EQ(h.Do("GET", Harness::Path("/file/" + key), h.SignHeader(key)).status, 404);
    EXPECT_EQ(h.Do("DELETE", Harness::Path(route), h.SignHeader(c.op + ":" + key)).status, 404);
  }
  EXPECT_EQ(RowsOfType(h, "gone"), 0u);
  EXPECT_TRUE(FilesUnder(files).empty()) << "a file of a deleted row stayed";
}

// A stored file on disk that is no longer the size its row records (cut short by a crash before
// the disk had all of it, truncated or grown underneath) is never answered as if whole: with no
// bytes at all the download is a 5xx, otherwise the answer ends unfinished (no last chunk) once
// the difference shows, so that the client sees a broken transfer.
TEST(UploaderLocalFilesGone, AFileThatIsNotItsRecordedSizeIsNotServedAsWhole) {
  Harness h({.queue = false});
  const fs::path files = h.Dir() / "files";
  const int64_t size = 5 * kMiB + 17;  // more than one 2 MiB read of the download
  struct Case {
    std::string name;
    int64_t length;  // of the file on disk
  };
  const Case cases[] = {{"cut short", 3 * kMiB + 5}, {"emptied", 0}, {"grown", size + 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = Bytes(static_cast<size_t>(size), 41);
    const std::string key = h.Upload(bytes, "application/zip", "z.zip", "resized");
    ASSERT_FALSE(key.empty());
    std::error_code ec;
    if (c.length > size) {
      std::ofstream(files / key, std::ios::binary | std::ios::app) << std::string(static_cast<size_t>(c.length - size), 'x');
    } else {
      fs::resize_file(files / key, static_cast<uintmax_t>(c.length), ec);
    }
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(static_cast<int64_t>(fs::file_size(files / key)), c.length);

    http::testing::Conn conn(h.Port());
    conn.Send("GET " + Harness::Path("/file/" + key) + " HTTP/1.1\r\nHost: uploader\r\n" + h.SignHeader(key) + "\r\n");
    std::string raw;
    while (true) {
      bool closed = false;
      std::string got = conn.ReadSome(30s, &closed);
      if (closed) break;
      ASSERT_FALSE(got.empty()) << "the download neither went on nor ended";
      raw += got;
    }
    const std::string head = raw.substr(0, raw.find("\r\n\r\n"));
    if (c.length == 0) {
      EXPECT_TRUE(head.starts_with("HTTP/1.1 500")) << head;
      EXPECT_NE(raw.find(fmt::format("stored file holds 0 bytes, {} recorded", size)), std::string::npos) << raw;
      continue;
    }
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    EXPECT_LT(raw.size() - head.size(), static_cast<size_t>(size)) << "more than the recorded size was sent";
    EXPECT_FALSE(raw.ends_with("\r\n0\r\n\r\n")) << "a file of another size was answered as whole";
  }
  // A file of its size is served whole, as before.
  const std::string bytes = Bytes(static_cast<size_t>(size), 42);
  const std::string key = h.Upload(bytes, "application/zip", "z.zip", "resized");
  auto got = h.Do("GET", Harness::Path("/file/" + key), h.SignHeader(key));
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.body == bytes);
}

// ---- a database that restarts --------------------------------------------------------------------

// The database (the test's own) restarts under the running service in each way an operator or a
// crash restarts it: each time, a file stored before is downloaded whole and a new one is stored
// and downloaded. While it is away the upload and the download are asked to come again (503 with
// Retry-After: nothing of them was done). While it is away, or when it restarts under an upload,
// the upload is refused and leaves nothing behind, neither a row nor a stored file (unless its row was written just before,
// when it is stored); while it is frozen an upload waits and is stored once it goes on.
TEST(UploaderDatabaseRestart, FilesAreStoredAndServedAgainAfterEachRestart) {
  zc::testing::PrivatePostgres db;
  ASSERT_FALSE(db.URL().empty());
  Harness h({.tweak = [&](config::Config& c) { c.DBURL = db.URL(); }});
  const std::string first = Bytes(kMiB + 3, 1);
  const std::string key = h.Upload(first, "application/zip", "first.zip");
  ASSERT_FALSE(key.empty());
  auto files_on_disk = [&] {
    size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(h.Dir() / "files")) n += e.is_regular_file();
    return n;
  };
  int stored = 1;
  auto serves = [&](std::string_view phase) {
    SCOPED_TRACE(phase);
    auto got = h.Do("GET", Harness::Path("/file/" + key), h.SignHeader(key));
    EXPECT_EQ(got.status, 200) << got.body.substr(0, 200);
    EXPECT_TRUE(got.body == first) << "downloaded bytes differ";
    const std::string bytes = Bytes(4096, ++stored);
    const std::string made = h.Upload(bytes, "application/zip", "next.zip");
    ASSERT_FALSE(made.empty());
    auto again = h.Do("GET", Harness::Path("/file/" + made), h.SignHeader(made));
    EXPECT_EQ(again.status, 200);
    EXPECT_TRUE(again.body == bytes) << "downloaded bytes differ";
  };
  auto refused = [&](std::string_view phase) {
    SCOPED_TRACE(phase);
    const size_t before = files_on_disk();
    const std::string bytes = Bytes(4096, 99);
    auto r = h.Do("POST", Harness::Path("/file?fileSize=4096&mimeType=application%2Fzip&name=lost.zip&type=mmexport"),
                  std::string(kOctet) + h.SignHeader("4096"), bytes);
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.Get("retry-after"), "1");
    EXPECT_EQ(files_on_disk(), before) << "a file was stored without its row";
    auto got = h.Do("GET", Harness::Path("/file/" + key), h.SignHeader(key));
    EXPECT_EQ(got.status, 503) << got.body.substr(0, 200);
    EXPECT_EQ(got.Get("retry-after"), "1");
  };

  ASSERT_NO_FATAL_FAILURE(zc::testing::ThroughEachRestart(db, serves, refused));
  db.Kill();
  refused("killed");
  db.Start();
  serves("started after the kill");

  // An upload under way when the server restarts (its statement waits on a lock the test holds):
  // refused, and nothing of it is left.
  int kept = 0, left = 0;
  {
    auto own = pg::Pool::New(db.URL(), {.max_open = 2, .max_idle = 0});
    ASSERT_TRUE(own);
    auto holder = (*own)->Acquire(Context());
    ASSERT_TRUE(holder);
    ASSERT_FALSE((*holder)->RunScript(Context(), "BEGIN; LOCK TABLE files IN SHARE MODE"));
    const size_t before = files_on_disk();
    auto cut = std::async(std::launch::async, [&] {
      return h.Do("POST", Harness::Path("/file?fileSize=4096&mimeType=application%2Fzip&name=cut.zip&type=mmexport"),
                  std::string(kOctet) + h.SignHeader("4096"), Bytes(4096, 77));
    });
    const pg::Statement waiting("SELECT count(*)::int8 FROM pg_locks WHERE NOT granted");
    ASSERT_TRUE(Eventually([&] { return pg::Runner(**own, Context()).Get<int64_t>(waiting).value_or(0) >= 1; }))
        << "the upload never waited on the lock";
    ASSERT_TRUE(db.Restart());
    holder->Reset();
    auto r = cut.get();
    // Its INSERT may have been applied just before the server went, its answer lost: the upload
    // is then stored and answered so. Else it is refused, and nothing of it is left, unless its
    // row was written and a later step failed while the server came back: then its undoing could
    // not delete the row either, and the row keeps its file. Rows and files are counted at the end.
    if (r.status == 200) {
      ++kept;
      EXPECT_EQ(files_on_disk(), before + 1);
    } else {
      EXPECT_EQ(r.status, 500) << r.body;
      left = static_cast<int>(files_on_disk() - before);
      EXPECT_LE(left, 1);
    }
  }
  serves("after a restart under an upload");
  db.Stop();
  auto waiting = std::async(std::launch::async, [&] { return h.Upload(Bytes(4096, 50), "application/zip", "frozen.zip"); });
  std::this_thread::sleep_for(300ms);  // the upload's statements wait on the frozen server meanwhile
  db.Continue();
  const std::string frozen = waiting.get();
  ASSERT_FALSE(frozen.empty());
  EXPECT_EQ(h.Do("GET", Harness::Path("/file/" + frozen), h.SignHeader(frozen)).status, 200);
  serves("going on after a freeze");

  auto pool = pg::Pool::New(db.URL(), {.max_open = 1, .max_idle = 0});
  ASSERT_TRUE(pool);
  auto rows = pg::Runner(**pool, Context()).Get<int64_t>(pg::Statement::Dynamic("SELECT count(*) FROM files"));
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, stored + 1 + kept + left) << "every stored file has its row, and no refused one has";
  EXPECT_EQ(files_on_disk(), static_cast<size_t>(stored + 1 + kept + left)) << "a file was stored without its row";
}

// A database that stops answering (frozen) holds a request no longer than
// UPLOADER_DB_REQUEST_TIMEOUT_SEC (made short here) at each step: a download, a deletion and the
// uploads are answered with the database's failure while it stays frozen (come again, 503, where
// nothing of the request can have been done: a read, a transaction before its COMMIT, a session
// never had; 500 for a write that went out unanswered, which may yet be applied), no stored file is left
// without its row but the one whose row may have been written, and once it goes on the same
// service serves them all.
TEST(UploaderDatabaseRestart, AFrozenDatabaseHoldsARequestNoLongerThanItsBound) {
  zc::testing::PrivatePostgres db;
  ASSERT_FALSE(db.URL().empty());
  Harness h({.tweak = [&](config::Config& c) {
    c.DBURL = db.URL();
    c.DBRequestTimeoutSec = 1;
  }});
  const std::string bytes = Bytes(4096, 5);
  const std::string key = h.Upload(bytes, "application/zip", "kept.zip");
  ASSERT_FALSE(key.empty());
  auto files_on_disk = [&] {
    size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(h.Dir() / "files")) n += e.is_regular_file();
    return n;
  };
  const size_t before = files_on_disk();

  db.Stop();
  const struct {
    const char* what;
    std::function<http::testing::Response()> call;
    bool maybe_applied;  // a write that may have gone out before its session was given up
  } cases[] = {
      {"a download", [&] { return h.Do("GET", Harness::Path("/file/" + key), h.SignHeader(key)); }, false},
      {"a deletion", [&] { return h.Do("DELETE", Harness::Path("/file/" + key), h.SignHeader("deleteFile:" + key)); },
       false},
      {"an upload in parts",
       [&] {
         return h.Do("POST",
                     Harness::Path("/partial_file?fileSize=8192&partSize=4096&mimeType=application%2Fzip&name=p.zip"
                                   "&type=mmexport"),
                     std::string(kOctet) + h.SignHeader("4096"), Bytes(4096, 6));
       },
       false},
      {"an upload",
       [&] {
         return h.Do("POST",
                     Harness::Path("/file?fileSize=4096&mimeType=application%2Fzip&name=frozen.zip&type=mmexport"),
                     std::string(kOctet) + h.SignHeader("4096"), Bytes(4096, 7));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = std::async(std::launch::async, c.call);
    if (answer.wait_for(zc::testing::kPatience) != std::future_status::ready) {
      db.Continue();
      ADD_FAILURE() << "the request still waits on the frozen database";
    }
    auto r = answer.get();
    if (c.maybe_applied && r.status == 500) {
      EXPECT_FALSE(r.Has("retry-after"));
    } else {
      EXPECT_EQ(r.status, 503) << r.body;
      EXPECT_EQ(r.Get("retry-after"), "1");
    }
    EXPECT_NE(r.body.find(": the database failed"), std::string::npos) << r.body;
  }
  // At most the upload's bytes stay: they do when its INSERT went out unanswered, as its row may
  // yet be written then.
  EXPECT_LE(files_on_disk(), before + 1) << "a refused upload left more than its bytes";
  db.Continue();

  auto got = h.Do("GET", Harness::Path("/file/" + key), h.SignHeader(key));
  EXPECT_EQ(got.status, 200) << got.body.substr(0, 200);
  EXPECT_TRUE(got.body == bytes) << "downloaded bytes differ";
  const std::string next = h.Upload(Bytes(4096, 8), "application/zip", "next.zip");
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(h.Do("GET", Harness::Path("/file/" + next), h.SignHeader(next)).status, 200);
  EXPECT_EQ(h.Do("DELETE", Harness::Path("/file/" + key), h.SignHeader("deleteFile:" + key)).status, 204);
}

// The database's own text (its address, libpq's and the server's messages) stays in the service's
// log: the client is told which step failed and that the database failed, on every route, while
// the server is down (503 with Retry-After: come again) and when a statement is refused (500),
// where the answers carried that text.
TEST(UploaderDatabaseFailures, AnswersTellTheStepNotTheDatabasesText) {
  zc::testing::PrivatePostgres db;
  ASSERT_FALSE(db.URL().empty());
  Harness h({.queue = false, .tweak = [&](config::Config& c) { c.DBURL = db.URL(); }});
  const std::string key = h.Upload(Bytes(4096, 3), "application/zip", "kept.zip");
  ASSERT_FALSE(key.empty());
  const std::string port = db.URL().substr(db.URL().find("127.0.0.1:") + 10, 5);
  auto told = [&](const http::testing::Response& r, int status) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.Get("retry-after"), status == 503 ? "1" : "");
    EXPECT_NE(r.body.find(": the database failed"), std::string::npos) << r.body;
    for (const std::string leak : {port, std::string("127.0.0.1"), std::string("pg: "), std::string("SQLSTATE"),
                                   std::string("postgres"), std::string("connection")}) {
      EXPECT_EQ(r.body.find(leak), std::string::npos) << leak << " in " << r.body;
    }
  };
  struct Case {
    std::string what, method, path, headers, body;
  };
  const std::vector<Case> routes = {
      {"upload", "POST", "/file?fileSize=4096&mimeType=application%2Fzip&name=lost.zip&type=mmexport",
       std::string(kOctet) + h.SignHeader("4096"), Bytes(4096, 4)},
      {"upload in parts", "POST", "/partial_file?fileSize=8192&partSize=4096&mimeType=application%2Fzip&name=p.zip&type=mmexport",
       std::string(kOctet) + h.SignHeader("4096"), Bytes(4096, 5)},
      {"download", "GET", "/file/" + key, h.SignHeader(key), ""},
      {"thumbnail", "GET", "/file/" + key + "/thumbnail", h.SignHeader(key), ""},
      {"deletion", "DELETE", "/file/" + key, h.SignHeader("deleteFile:" + key), ""},
  };
  db.ShutDown();
  for (const auto& c : routes) {
    SCOPED_TRACE("server down: " + c.what);
    told(h.Do(c.method, Harness::Path(c.path), c.headers, c.body), 503);
  }
  EXPECT_NE(h.ServiceLog().find(port), std::string::npos) << "the database's text is logged";
  db.Start();
  // A statement the server refuses (its table gone): the same form.
  {
    auto own = pg::Pool::New(db.URL(), {.max_open = 1, .max_idle = 0});
    ASSERT_TRUE(own);
    ASSERT_TRUE(pg::Runner(**own, Context()).Exec(pg::Statement::Dynamic("ALTER TABLE files RENAME TO files_away")));
    SCOPED_TRACE("statement refused");
    told(h.Do("GET", Harness::Path("/file/" + key), h.SignHeader(key)), 500);
    ASSERT_TRUE(pg::Runner(**own, Context()).Exec(pg::Statement::Dynamic("ALTER TABLE files_away RENAME TO files")));
  }
  // The texts of the service's own refusals stay as they are, and it serves again.
  auto missing = h.Do("GET", Harness::Path("/file/no-such-key"), h.SignHeader("no-such-key"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("file metadata not found by key=no-such-key"), std::string::npos) << missing.body;
  EXPECT_EQ(h.Do("GET", Harness::Path("/file/" + key), h.SignHeader(key)).status, 200);
}

// The metadata store as the service sees it when a session is lost under its writes: a file's row
// is written or not, and its answer lost either way; the reads after it fail for a while, as
// while the server restarts.
class LosingRepository final : public repository::Repository {
 public:
  LosingRepository(std::shared_ptr<repository::Repository> inner, bool writes, bool reachable, int failed_reads)
      : inner_(std::move(inner)), writes_(writes), reachable_(reachable), failed_reads_(failed_reads) {}

  Error CreateFileMetadata(model::UContext& ctx, model::File& file) override {
    if (after_row_) {
      auto err = inner_->CreateFileMetadata(ctx, file);
      after_row_();
      return err;
    }
    if (!armed_) return inner_->CreateFileMetadata(ctx, file);
    armed_ = false;
    if (!reachable_) {
      return model::DatabaseFailed(
          Error(std::make_shared<pg::ConnectionError>(pg::ConnectionError::kUnreachable, "pg: connect: refused")));
    }
    if (writes_) {
      model::File copy = file;
      if (auto err = inner_->CreateFileMetadata(ctx, copy); err) return err;
    }
    return Lost();
  }
  Result<model::File> GetFileMetadataByKey(model::UContext& ctx, std::string_view key) override {
    ++reads_;
    if (failed_reads_ > 0) {
      --failed_reads_;
      return Fail(Lost());
    }
    return inner_->GetFileMetadataByKey(ctx, key);
  }
  Error UpdateFileMetadata(model::UContext& ctx, model::File& file) override {
    if (before_update_) before_update_();
    return inner_->UpdateFileMetadata(ctx, file);
  }
  Error DeleteFileMetadata(model::UContext& ctx, const model::File& file) override { return inner_->DeleteFileMetadata(ctx, file); }
  Result<model::File> GetFileMetadataByID(model::UContext& ctx, int64_t id) override { return inner_->GetFileMetadataByID(ctx, id); }
  Result<std::vector<model::File>> GetFilesMetadataByCategory(model::UContext& ctx, std::string_view c) override {
    return inner_->GetFilesMetadataByCategory(ctx, c);
  }
  Error CreateThumbnail(model::UContext& ctx, model::Thumbnail& t) override { return inner_->CreateThumbnail(ctx, t); }
  Error DeleteThumbnail(model::UContext& ctx, const model::Thumbnail& t) override { return inner_->DeleteThumbnail(ctx, t); }
  Result<model::Thumbnail> GetThumbnail(model::UContext& ctx, int64_t id) override { return inner_->GetThumbnail(ctx, id); }

  void Arm() { armed_ = true; }
  // What happens once a file's row is written (the database goes away).
  void AfterTheRow(std::function<void()> fn) { after_row_ = std::move(fn); }
  // What happens before a file's row is written again (the database goes away).
  void BeforeTheUpdate(std::function<void()> fn) { before_update_ = std::move(fn); }
  int Reads() const { return reads_; }

 private:
  // Marked as the store marks what the database says.
  static Error Lost() {
    return model::DatabaseFailed(Error(std::make_shared<pg::ConnectionError>(
        pg::ConnectionError::kLost, "pg: receive: server closed the connection unexpectedly")));
  }
  std::shared_ptr<repository::Repository> inner_;
  bool writes_, reachable_;
  int failed_reads_;
  std::atomic<bool> armed_{false};
  std::function<void()> after_row_;
  std::function<void()> before_update_;
  std::atomic<int> reads_{0};
};

// An upload whose row went to the database but whose answer was lost is stored and answered so:
// removing its bytes would leave a row that names nothing. One whose row was not written, or whose
// database could not be reached, is refused and leaves nothing; the latter is asked to come again.
TEST(UploaderLostAnswers, AnUploadIsKeptExactlyWhenItsRowWasWritten) {
  struct Case {
    const char* name;
    bool writes, reachable;
    int failed_reads;  // reads that fail before the row is seen (the server restarting)
    int status;
  } cases[] = {
      {"written, its answer lost", true, true, 0, 200},
      {"written, its answer lost, the database back after a moment", true, true, 3, 200},
      {"not written, its answer lost", false, true, 0, 500},
      {"the database not reached", false, false, 0, 503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<LosingRepository> losing;
    Harness h({.queue = false, .wrap_repository = [&](std::shared_ptr<repository::Repository> inner) {
                 losing = std::make_shared<LosingRepository>(std::move(inner), c.writes, c.reachable, c.failed_reads);
                 return std::static_pointer_cast<repository::Repository>(losing);
               }});
    ASSERT_TRUE(losing);
    auto files_on_disk = [&] {
      size_t n = 0;
      for (const auto& e : fs::recursive_directory_iterator(h.Dir() / "files")) n += e.is_regular_file();
      return n;
    };
    const std::string bytes = Bytes(4096, 7);
    losing->Arm();
    auto r = h.Do("POST", Harness::Path("/file?fileSize=4096&mimeType=application%2Fzip&name=lost.zip&type=mmexport"),
                  std::string(kOctet) + h.SignHeader("4096"), bytes);
    EXPECT_EQ(r.status, c.status) << r.body;
    auto pool = pg::Pool::New(h.Cfg().DBURL, {.max_open = 1, .max_idle = 0});
    ASSERT_TRUE(pool);
    auto rows = pg::Runner(**pool, Context()).Get<int64_t>(pg::Statement::Dynamic("SELECT count(*) FROM files"));
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, c.writes ? 1 : 0);
    EXPECT_EQ(files_on_disk(), c.writes ? 1u : 0u) << "the stored bytes and the rows differ";
    if (c.status == 200) {
      auto at = r.body.find("\"key\":\"");
      ASSERT_NE(at, std::string::npos) << r.body;
      const std::string key = r.body.substr(at + 7, r.body.find('"', at + 7) - at - 7);
      auto got = h.Do("GET", Harness::Path("/file/" + key), h.SignHeader(key));
      EXPECT_EQ(got.status, 200);
      EXPECT_TRUE(got.body == bytes) << "downloaded bytes differ";
    }
    // A refusal the database gave before anything was sent needs no read to be sure.
    if (!c.reachable) EXPECT_EQ(losing->Reads(), 0);
  }
}

// An upload whose thumbnail cannot be recorded, the database stopped after its row was written, is
// refused; its row cannot be deleted then, so its stored file stays with it, and the row is served
// once the database is back. Removed first, the file left a row that was listed and answered 500.
// The refusal is 500, not a come-again, however unreachable the database was: the upload stays.
TEST(UploaderLostAnswers, ARowTheUndoingCannotDeleteKeepsItsFile) {
  zc::testing::PrivatePostgres db;
  ASSERT_FALSE(db.URL().empty());
  std::shared_ptr<LosingRepository> losing;
  Harness h({.queue = false,
             .tweak = [&](config::Config& c) { c.DBURL = db.URL(); },
             .wrap_repository = [&](std::shared_ptr<repository::Repository> inner) {
               losing = std::make_shared<LosingRepository>(std::move(inner), false, true, 0);
               return std::static_pointer_cast<repository::Repository>(losing);
             }});
  ASSERT_TRUE(losing);
  const std::string png = testing::MakeImage(h.Dir(), 64, 48, "png");
  losing->AfterTheRow([&] { db.ShutDown(); });
  auto r = h.Do("POST", Harness::Path("/file?fileSize=" + std::to_string(png.size()) + "&mimeType=image%2Fpng&name=p.png&type=mmexport"),
                std::string(kOctet) + h.SignHeader(std::to_string(png.size())), png);
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_FALSE(r.Has("retry-after"));
  losing->AfterTheRow(nullptr);
  db.Start();
  auto pool = pg::Pool::New(db.URL(), {.max_open = 1, .max_idle = 0});
  ASSERT_TRUE(pool);
  auto key = pg::Runner(**pool, Context()).Get<std::string>(pg::Statement::Dynamic("SELECT key FROM files"));
  ASSERT_TRUE(key) << "the file's row was not left";
  auto got = h.Do("GET", Harness::Path("/file/" + *key), h.SignHeader(*key));
  EXPECT_EQ(got.status, 200) << got.body.substr(0, 200);
  EXPECT_TRUE(got.body == png) << "downloaded bytes differ";
}

// A commit whose parts were joined but whose row could not be written (the database stopped
// between the two, and was still away when the commit was undone) leaves its row partial and the
// joined file in place. Once the database is back the commit sent again completes it, on disk as in
// object storage: the parts are gone with the joining, yet the file is whole.
class UploaderCommitAcrossADatabaseStop : public ::testing::TestWithParam<std::string> {
 protected:
  static constexpr int64_t kPart = 5 * kMiB;

  void SetUp() override {
    ASSERT_FALSE(db_.URL().empty());
    h_ = std::make_unique<Harness>(HarnessOptions{
        .storage = GetParam(),
        .tweak = [&](config::Config& c) { c.DBURL = db_.URL(); },
        .wrap_repository = [&](std::shared_ptr<repository::Repository> inner) {
          losing_ = std::make_shared<LosingRepository>(std::move(inner), false, true, 0);
          return std::static_pointer_cast<repository::Repository>(losing_);
        }});
    ASSERT_TRUE(losing_);
  }

  // An upload of the two parts `one` and `two` (of kPart bytes each) under `name`; its key.
  std::string UploadTwoParts(const std::string& one, const std::string& two, const std::string& name) {
    const std::string size = std::to_string(kPart);
    auto started = h_->Do("POST",
                          Harness::Path("/partial_file?fileSize=" + std::to_string(2 * kPart) + "&partSize=" + size +
                                        "&mimeType=application%2Fzip&name=" + name + "&type=mmexport"),
                          std::string(kOctet) + h_->SignHeader(size), one);
    EXPECT_EQ(started.status, 200) << started.body;
    const std::string key = started.body.substr(8, 36);
    EXPECT_EQ(h_->Do("PUT", Harness::Path("/partial_file/" + key + "?index=1&partSize=" + size),
                     std::string(kOctet) + h_->SignHeader(size), two).status, 204);
    return key;
  }

  http::testing::Response Commit(const std::string& key) {
    return h_->Do("PUT", Harness::Path("/partial_file/" + key + "/commit"),
                  h_->SignHeader("commitPartialFileUpload:" + key));
  }

  // The commit, with the database shut down between the joining of the parts and the row's
  // update: asked to come again (nothing of the row was written); the database is then started
  // again.
  void CommitCutByTheDatabase(const std::string& key) {
    losing_->BeforeTheUpdate([&] { db_.ShutDown(); });
    auto refused = Commit(key);
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_EQ(refused.Get("retry-after"), "1");
    losing_->BeforeTheUpdate(nullptr);
    db_.Start();
  }

  zc::testing::PrivatePostgres db_;
  std::shared_ptr<LosingRepository> losing_;
  std::unique_ptr<Harness> h_;
};

INSTANTIATE_TEST_SUITE_P(Uploader, UploaderCommitAcrossADatabaseStop, ::testing::Values("local", "aws"));

TEST_P(UploaderCommitAcrossADatabaseStop, TheCommitSentAgainCompletesIt) {
  const std::string one = Bytes(kPart, 31), two = Bytes(kPart, 32);
  const std::string key = UploadTwoParts(one, two, "c.zip");
  CommitCutByTheDatabase(key);
  Harness& h = *h_;
  auto pending = h.Do("GET", Harness::Path("/file/" + key), h.SignHeader(key));
  EXPECT_EQ(pending.status, 400) << "the row was not left partial: " << pending.body.substr(0, 200);
  auto done = Commit(key);
  ASSERT_EQ(done.status, 204) << done.body;
  auto got = h.Do("GET", Harness::Path("/file/" + key), h.SignHeader(key));
  ASSERT_EQ(got.status, 200) << got.body.substr(0, 200);
  EXPECT_TRUE(got.body == one + two) << "the file is not whole: " << got.body.size() << " bytes";
  EXPECT_EQ(h.Do("DELETE", Harness::Path("/file/" + key), h.SignHeader("deleteFile:" + key)).status, 204);
}

// The same file deleted in place of the commit sent again: its row is still partial, but its parts
// were joined, and the joined file goes with the row instead of staying in the store for good.
TEST_P(UploaderCommitAcrossADatabaseStop, ADeletionInsteadRemovesTheJoinedFile) {
  const std::string key = UploadTwoParts(Bytes(kPart, 33), Bytes(kPart, 34), "d.zip");
  CommitCutByTheDatabase(key);
  Harness& h = *h_;
  model::File stored;
  stored.Key = key;
  stored.Type = "mmexport";
  stored.Size = 2 * kPart;
  auto joined = h.Service().Storage().GetFile(Context(), stored);
  ASSERT_TRUE(joined) << "the parts were not joined: " << joined.error().Message();
  EXPECT_EQ(joined->size(), static_cast<size_t>(2 * kPart));

  auto deleted = h.Do("DELETE", Harness::Path("/file/" + key), h.SignHeader("deleteFile:" + key));
  ASSERT_EQ(deleted.status, 204) << deleted.body;
  EXPECT_EQ(h.Do("GET", Harness::Path("/file/" + key), h.SignHeader(key)).status, 404);
  auto left = h.Service().Storage().GetFile(Context(), stored);
  EXPECT_FALSE(left) << "the joined file stayed in the store: " << left->size() << " bytes";
}


// ---- requests of one file at once ------------------------------------------------------------------

// A store whose steps on the files of an upload in parts (a part's write, the joining, the
// abandoning, a removal) each wait a moment first: requests of one file sent at once all reach the
// step before any of them has taken it, unless they are taken one after the other.
class LingeringStore final : public ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;

  Error AbortMultipartFile(const Context& c, const model::File& f) override {
    Linger();
    return inner_->AbortMultipartFile(c, f);
  }
  Error CommitMultipartFile(const Context& c, const model::File& f) override {
    Linger();
    return inner_->CommitMultipartFile(c, f);
  }
  Error RemoveFile(const Context& c, const model::File& f) override {
    Linger();
    return inner_->RemoveFile(c, f);
  }
  Result<model::FilePart> WriteMultipartFile(const Context& c, const model::File& f, int64_t n, io::Reader& b,
                                             int64_t size) override {
    Linger();
    return inner_->WriteMultipartFile(c, f, n, b, size);
  }

 private:
  static void Linger() { std::this_thread::sleep_for(150ms); }
};

class UploaderOneFileAtOnce : public ::testing::TestWithParam<std::string> {
 protected:
  UploaderOneFileAtOnce()
      : h_(HarnessOptions{.storage = GetParam(), .wrap_storage = [](std::shared_ptr<storage::Storage> inner) {
             return std::static_pointer_cast<storage::Storage>(std::make_shared<LingeringStore>(std::move(inner)));
           }}) {}
  Harness h_;
};

INSTANTIATE_TEST_SUITE_P(Uploader, UploaderOneFileAtOnce, ::testing::Values("local", "aws"));

// Commits of one whole upload in parts sent at once (a client sending again after its time-out),
// commits against deletions, a part sent again against a commit or a deletion: each request finds
// the file as the one before it left it and says so truly. One commit joins the file, a commit
// after it finds the file no longer partial (400), a request after the deletion finds no file (404),
// and none answers 500 for work that was done; what is stored is whole, or gone with the deletion.
TEST_P(UploaderOneFileAtOnce, EachRequestFindsTheFileAsTheOneBeforeLeftIt) {
  enum Kind { kCommit, kDelete, kPart };
  struct Case {
    const char* name;
    std::vector<Kind> requests;
  };
  const std::vector<Case> cases = {
      {"eight commits", {kCommit, kCommit, kCommit, kCommit, kCommit, kCommit, kCommit, kCommit}},
      {"three commits, three deletions", {kDelete, kCommit, kDelete, kCommit, kDelete, kCommit}},
      {"commits and a part sent again", {kCommit, kPart, kCommit, kPart, kCommit}},
      {"a part sent again and deletions", {kPart, kDelete, kPart, kDelete}},
  };
  const int64_t p = 5 * kMiB;
  const std::string whole = Bytes(p + 1000, 41);
  const std::string first = whole.substr(0, p), second = whole.substr(p);
  const std::string second_size = std::to_string(second.size());
  for (const auto& c : cases) {
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(fmt::format("{}, round {}", c.name, round));
      auto init = h_.Do("POST",
                        Harness::Path("/partial_file?fileSize=" + std::to_string(whole.size()) + "&partSize=" +
                                      std::to_string(p) + "&mimeType=application%2Fzip&name=race.zip&type=mmexport"),
                        std::string(kOctet) + h_.SignHeader(std::to_string(p)), first);
      ASSERT_EQ(init.status, 200) << init.body;
      const std::string key = init.body.substr(8, 36);
      auto part = [&] {
        return h_.Do("PUT", Harness::Path("/partial_file/" + key + "?index=1&partSize=" + second_size),
                     std::string(kOctet) + h_.SignHeader(second_size), second);
      };
      ASSERT_EQ(part().status, 204);

      std::vector<std::future<http::testing::Response>> sent;
      for (Kind kind : c.requests) {
        sent.push_back(std::async(std::launch::async, [&, kind] {
          switch (kind) {
            case kCommit:
              return h_.Do("PUT", Harness::Path("/partial_file/" + key + "/commit"),
                           h_.SignHeader("commitPartialFileUpload:" + key));
            case kDelete:
              return h_.Do("DELETE", Harness::Path("/file/" + key), h_.SignHeader("deleteFile:" + key));
            case kPart:
              break;
          }
          return part();
        }));
      }
      const std::string not_partial = "\"Invalid file state: file is not partial\"";
      const std::string unknown = "\"file metadata not found by key=" + key + "\"";
      std::map<Kind, int> stored;
      bool deleting = false;
      for (size_t i = 0; i < sent.size(); ++i) {
        const Kind kind = c.requests[i];
        auto r = sent[i].get();
        deleting |= kind == kDelete;
        if (r.status == 204) {
          ++stored[kind];
          continue;
        }
        const bool truthful = (r.status == 404 && r.body.find(unknown) != std::string::npos) ||
                              (kind != kDelete && r.status == 400 && r.body.find(not_partial) != std::string::npos);
        EXPECT_TRUE(truthful) << "request " << i << " answered " << r.status << " " << r.body;
      }
      // A deletion may come before every commit.
      if (deleting) {
        EXPECT_LE(stored[kCommit], 1) << "commits answered as joining the file";
      } else {
        EXPECT_EQ(stored[kCommit], 1) << "commits answered as joining the file";
      }
      EXPECT_EQ(stored[kDelete], deleting ? 1 : 0) << "deletions answered as done";

      auto got = h_.Do("GET", Harness::Path("/file/" + key), h_.SignHeader(key));
      if (deleting) {
        EXPECT_EQ(got.status, 404) << got.body.substr(0, 200);
        EXPECT_FALSE(ObjectExists(h_, key)) << "the deleted file's bytes stayed";
        if (GetParam() == "local") EXPECT_FALSE(fs::exists(h_.Dir() / "files" / "temp" / key)) << "its parts stayed";
      } else {
        ASSERT_EQ(got.status, 200) << got.body.substr(0, 200);
        EXPECT_TRUE(got.body == whole) << "the stored file is not whole: " << got.body.size() << " bytes";
        EXPECT_EQ(h_.Do("DELETE", Harness::Path("/file/" + key), h_.SignHeader("deleteFile:" + key)).status, 204);
      }
    }
  }
}

}  // namespace
}  // namespace zc::uploader
