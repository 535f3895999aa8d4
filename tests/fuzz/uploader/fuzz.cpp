// The upload service as its clients meet it: a few requests per input, each on one of the API's
// routes (or a target of the input's own), with query texts, header fields, request signs and a
// body taken from the input, served by the service's own router and request entries over disk
// storage in a fresh folder and a metadata store in memory. The parameter binding of the
// generated frame, the sign checks, the key and name handling and the disk store all read outside
// bytes here.
//
// What must hold besides "no crash, no sanitizer report":
//   - every answer has a status between 200 and 599;
//   - a route that needs a sign succeeds only when the request carried the right one (a wrong or
//     missing sign, or a link's sign on a route that changes a file, is refused);
//   - a file stored whole reads back with the bytes that were sent, until it is changed;
//   - no answer names the storage folder (a path of the server) unless the request did.
// Each input starts from an empty store, so that a run repeats.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/http/http.h"
#include "common/http/router.h"
#include "common/http/target.h"
#include "common/strings.h"
#include "uploader/authorizer/authorizer.h"
#include "uploader/authorizer/sign.h"
#include "uploader/handler/api.h"
#include "uploader/handler/server.h"
#include "uploader/metrics/metrics.h"
#include "uploader/model/errors.h"
#include "uploader/repository/repository.h"
#include "uploader/service/uploader.h"
#include "uploader/storage/local.h"
#include "uploader/thumbnailer/thumbnailer.h"

namespace {

namespace fs = std::filesystem;
using namespace zc::uploader;

const std::string kSecret = "fuzz-sign-secret-of-the-uploader-target";

class NullSink : public zc::log::Sink {
 public:
  void Write(std::string_view) override {}
};

zc::log::Logger Quiet() { return zc::log::Logger(std::make_shared<NullSink>(), zc::log::Level::Debug); }

// The metadata store in memory, with the PostgreSQL store's semantics: ids from 1, the first row
// of a key, parts ordered by number, a part sent again replacing the row of its number.
class MemoryRepository final : public repository::Repository {
 public:
  void Clear() {
    files_.clear();
    parts_.clear();
    thumbs_.clear();
  }

  zc::Error CreateFileMetadata(model::UContext&, model::File& file) override {
    file.CreatedAt = zc::Time::Now();
    file.ID = ++next_;
    for (auto& p : file.Parts) {
      p.CreatedAt = file.CreatedAt;
      p.FileID = file.ID;
      p.ID = ++next_;
      parts_[file.ID].push_back(p);
    }
    model::File row = file;
    row.Parts.clear();
    files_[file.ID] = row;
    return {};
  }
  zc::Error UpdateFileMetadata(model::UContext&, model::File& file) override {
    auto it = files_.find(file.ID);
    if (it == files_.end()) return {};
    model::File row = file;
    row.Parts.clear();
    it->second = row;
    for (auto& p : file.Parts) {
      if (p.FileID.value_or(0) != 0) continue;
      p.FileID = file.ID;
      p.ID = ++next_;
      auto& list = parts_[file.ID];
      std::erase_if(list, [&](const model::FilePart& q) { return q.PartNumber == p.PartNumber; });
      list.push_back(p);
    }
    return {};
  }
  zc::Error DeleteFileMetadata(model::UContext&, const model::File& file) override {
    if (!file.Parts.empty()) parts_.erase(file.ID);
    files_.erase(file.ID);
    return {};
  }
  zc::Result<model::File> GetFileMetadataByID(model::UContext&, int64_t id) override {
    auto it = files_.find(id);
    if (it == files_.end()) return zc::Fail(model::NewHTTPError(404, "file metadata not found by id=" + std::to_string(id)));
    return it->second;
  }
  zc::Result<model::File> GetFileMetadataByKey(model::UContext&, std::string_view key) override {
    for (const auto& [id, f] : files_) {
      if (f.Key != std::string(key)) continue;
      model::File out = f;
      out.Parts = parts_[id];
      std::stable_sort(out.Parts.begin(), out.Parts.end(),
                       [](const model::FilePart& a, const model::FilePart& b) { return a.PartNumber < b.PartNumber; });
      return out;
    }
    return zc::Fail(model::NewHTTPError(404, "file metadata not found by key=" + std::string(key)));
  }
  zc::Result<std::vector<model::File>> GetFilesMetadataByCategory(model::UContext&, std::string_view category) override {
    std::vector<model::File> out;
    for (const auto& [id, f] : files_) {
      if (f.Type == std::string(category)) out.push_back(f);
    }
    return out;
  }
  zc::Error CreateThumbnail(model::UContext&, model::Thumbnail& t) override {
    auto it = files_.find(t.FileID.value_or(0));
    if (it == files_.end()) return model::NewHTTPError(404, "file metadata not found");
    t.CreatedAt = zc::Time::Now();
    t.ID = ++next_;
    thumbs_[t.ID] = t;
    it->second.ThumbnailID = t.ID;
    return {};
  }
  zc::Error DeleteThumbnail(model::UContext&, const model::Thumbnail& t) override {
    thumbs_.erase(t.ID);
    return {};
  }
  zc::Result<model::Thumbnail> GetThumbnail(model::UContext&, int64_t id) override {
    auto it = thumbs_.find(id);
    if (it == thumbs_.end()) return zc::Fail(model::NewHTTPError(404, "thumbnail not found by id=" + std::to_string(id)));
    return it->second;
  }

 private:
  int64_t next_ = 0;
  std::map<int64_t, model::File> files_;
  std::map<int64_t, std::vector<model::FilePart>> parts_;
  std::map<int64_t, model::Thumbnail> thumbs_;
};

// Image work is the image library's; here a conversion keeps the bytes, a thumbnail is the file's
// first bytes, stored as the real thumbnailer stores one, and queued work is taken as queued.
class CopyThumbnailer final : public thumbnailer::Thumbnailer {
 public:
  CopyThumbnailer(std::shared_ptr<storage::Storage> st, std::shared_ptr<repository::Repository> repo)
      : storage_(std::move(st)), repo_(std::move(repo)) {}
  zc::Error CloseThumbnailer() override { return {}; }
  zc::Result<std::string> Convert(model::UContext&, std::string_view image, std::string_view,
                                  std::optional<int64_t>) override {
    return std::string(image);
  }
  int64_t GetThumbnailHeight() const override { return 400; }
  int64_t GetThumbnailWidth() const override { return 300; }
  zc::Error Thumbnail(model::UContext& ctx, int64_t file_id) override {
    auto file = repo_->GetFileMetadataByID(ctx, file_id);
    if (!file) return file.error();
    if (!file->MimeTypeText().starts_with("image/")) return {};
    auto bytes = storage_->GetFile(ctx.GetContext(), *file);
    if (!bytes) return bytes.error();
    auto key = authorizer::GenerateFileKey();
    if (!key) return key.error();
    model::Thumbnail t;
    t.Key = *key;
    t.FileID = file_id;
    t.MimeType = "image/jpeg";
    std::string small = bytes->substr(0, 16);
    t.Size = static_cast<int64_t>(small.size());
    if (auto err = storage_->WriteFile(ctx.GetContext(), t.ConvertToFile(), small); err) return err;
    return repo_->CreateThumbnail(ctx, t);
  }
  // The queue's work is the workers'; the request only queues it.
  zc::Error ThumbnailAsync(model::UContext&, int64_t) override { return {}; }

 private:
  std::shared_ptr<storage::Storage> storage_;
  std::shared_ptr<repository::Repository> repo_;
};

struct World {
  std::string root;
  std::string folder_name;  // the last part of root, which a request can only name by chance
  std::shared_ptr<MemoryRepository> repo;
  std::shared_ptr<service::Uploader> svc;
  std::unique_ptr<handler::UploaderHandlers> handlers;
  std::unique_ptr<zc::http::Router> router;
};

void Abort(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

World& TheWorld() {
  static World* w = [] {
    auto* w = new World();
    char tmpl[] = "/tmp/zc-fuzz-uploader-XXXXXX";
    if (!mkdtemp(tmpl)) Abort("mkdtemp");
    w->root = tmpl;
    w->folder_name = fs::path(w->root).filename().string();
    std::atexit([] { std::error_code ec; fs::remove_all(TheWorld().root, ec); });
    config::Config cfg;
    cfg.StorageType = "local";
    cfg.LocalStorageDir = w->root + "/files";
    cfg.AuthorizerType = "test";
    cfg.RequestsSignSecret = kSecret;
    cfg.NatsThumbsWorkersCount = 0;
    cfg.FaceFileMaximumSizeBytes = 64;
    cfg.ShowSwaggerAPI = true;
    auto local = std::make_shared<storage::LocalFileStore>(cfg.LocalStorageDir);
    if (local->Prepare()) Abort("storage folder");
    auto auth = authorizer::NewAuthorizer(cfg);
    if (!auth) Abort(auth.error().Message());
    w->repo = std::make_shared<MemoryRepository>();
    service::Parts parts;
    parts.storage = local;
    parts.repository = w->repo;
    parts.thumbnailer = std::make_shared<CopyThumbnailer>(local, w->repo);
    parts.authorizer = *auth;
    parts.metrics = metrics::InitUploaderMetrics();
    parts.log = Quiet();
    parts.cfg = cfg;
    w->svc = std::make_shared<service::Uploader>(std::move(parts));
    w->handlers = std::make_unique<handler::UploaderHandlers>(*w->svc);
    w->router = std::make_unique<zc::http::Router>(handler::BindAPI(*w->handlers, Quiet()));
    return w;
  }();
  return *w;
}

// Whether a request says name anywhere (its target as sent or decoded, a header, its body): an
// answer may echo what it was told.
bool Mentions(const zc::http::Request& r, const std::string& body, const std::string& name) {
  auto has = [&](std::string_view s) { return s.find(name) != std::string_view::npos; };
  if (has(r.target) || has(body)) return true;
  if (auto decoded = zc::http::Unescape(r.target, true); decoded && has(*decoded)) return true;
  for (const auto& f : r.header.Fields()) {
    if (has(f.value) || has(f.name)) return true;
  }
  return false;
}

// The routes, with what their sign covers.
enum class Signs { None, Size, Key, Operation, Fixed };
struct Route {
  const char* method;
  const char* path;  // under the base path; {key} is the file key
  Signs signs;
  const char* operation;  // for Signs::Operation
  bool uploads;           // takes name, type and mimeType
};
constexpr Route kRoutes[] = {
    {"POST", "/file", Signs::Size, "", true},
    {"POST", "/partial_file", Signs::Size, "", true},
    {"PUT", "/partial_file/{key}", Signs::Size, "", false},
    {"PUT", "/partial_file/{key}/commit", Signs::Operation, "commitPartialFileUpload", false},
    {"GET", "/file/{key}", Signs::Key, "", false},
    {"GET", "/file/{key}/thumbnail", Signs::Key, "", false},
    {"DELETE", "/file/{key}", Signs::Operation, "deleteFile", false},
    {"DELETE", "/file/{key}/thumbnail", Signs::Operation, "removeFile", false},
    {"GET", "/move_backups", Signs::Fixed, "", false},
    {"GET", "/heartbeat", Signs::None, "", false},
    {"GET", "/metrics", Signs::None, "", false},
    {"GET", "/swagger", Signs::None, "", false},
};

// How a request is signed.
enum SignMode { kNoSign, kHeaderSign, kQuerySign, kWrongHeader, kWrongQuery, kOtherText, kSignModes };

std::string Escaped(const std::string& s) { return zc::http::QueryEscape(s); }

struct Request {
  zc::http::Request r;
  const Route* route = nullptr;
  bool rightly_signed = false;
  std::string key;
  bool convert = false;
  bool plain_query = false;  // no query text of the input's own: the parameters are as sent
  int64_t index = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& world = TheWorld();
  FuzzedDataProvider in(data, size);
  std::vector<std::string> keys;              // keys answered in this input
  std::map<std::string, std::string> stored;  // whole files as sent, until changed
  // The parts of uploads in parts by number, while every part's number is known.
  std::map<std::string, std::map<int64_t, std::string>> partial;

  for (int n = in.ConsumeIntegralInRange(1, 4); n > 0 && in.remaining_bytes() > 0; --n) {
    Request q;
    q.r.remote_addr = "127.0.0.1:40000";
    q.r.host = "uploader";
    const size_t pick = in.ConsumeIntegralInRange<size_t>(0, std::size(kRoutes));
    std::string body;
    if (pick == std::size(kRoutes)) {
      // A target of the input's own.
      q.r.method = in.PickValueInArray({"GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS", "PATCH"});
      q.r.target = in.ConsumeRandomLengthString(256);
      if (q.r.target.empty() || q.r.target[0] != '/') q.r.target = "/api/v1/uploader/" + q.r.target;
    } else {
      const Route& route = kRoutes[pick];
      q.route = &route;
      q.r.method = route.method;
      // A key answered earlier (maybe with blanks around it), or one of the input's own.
      const uint8_t k = in.ConsumeIntegral<uint8_t>();
      if (!keys.empty() && k < 192) {
        q.key = keys[k % keys.size()];
        if (k & 64) q.key = " " + q.key + "\t";
      } else {
        q.key = in.ConsumeRandomLengthString(48);
      }
      std::string path = std::string(handler::kBasePath) + route.path;
      if (auto at = path.find("{key}"); at != std::string::npos) path.replace(at, 5, zc::http::PathEscape(q.key));
      // The size sent: the body's, a number of the input's, or a text of its own.
      const uint8_t size_form = in.ConsumeIntegralInRange<uint8_t>(0, 2);
      const int64_t number = in.ConsumeIntegral<int64_t>();
      std::string size_text = in.ConsumeRandomLengthString(24);
      body = in.ConsumeRandomLengthString(in.remaining_bytes() > 0 && n > 1 ? 2048 : 1 << 20);
      if (size_form == 0) size_text = std::to_string(body.size());
      if (size_form == 1) size_text = std::to_string(number);
      std::string query;
      if (route.uploads) {
        query += "&name=" + Escaped(in.ConsumeRandomLengthString(32));
        query += "&type=" + Escaped(in.PickValueInArray({"mmexport", "face", "backupZip", "video", ""}));
        query += "&mimeType=" + Escaped(in.PickValueInArray({"image/png", "video/mp4", "application/zip", "text/plain", ""}));
      }
      if (pick == 0) query += "&fileSize=" + Escaped(size_text);
      if (pick == 1) query += "&partSize=" + Escaped(size_text) + "&fileSize=" + std::to_string(in.ConsumeIntegral<int32_t>());
      if (pick == 2) {
        q.index = in.ConsumeIntegral<int64_t>();
        query += "&partSize=" + Escaped(size_text) + "&index=" + std::to_string(q.index);
      }
      if (pick == 0 && in.ConsumeBool()) {
        q.convert = true;
        query += "&convert=image%2Fjpeg&scaleTo=" + std::to_string(in.ConsumeIntegral<int16_t>());
      }
      // What the right sign covers: the size, the trimmed key, "<operation>:<trimmed key>".
      std::string trimmed(zc::TrimSpace(q.key));
      std::string text;
      switch (route.signs) {
        case Signs::Size: text = size_text; break;
        case Signs::Key: text = trimmed; break;
        case Signs::Operation: text = authorizer::SignedOperationText(route.operation, trimmed); break;
        case Signs::Fixed: text = authorizer::kMoveBackupsSignText; break;
        case Signs::None: break;
      }
      const int mode = in.ConsumeIntegralInRange(0, kSignModes - 1);
      const std::string right = authorizer::HMACSign(kSecret, text);
      switch (mode) {
        case kHeaderSign: q.r.header.Add("X-Uploader-Sign", right); break;
        case kQuerySign: query += "&uploaderSign=" + Escaped(right); break;
        case kWrongHeader: q.r.header.Add("X-Uploader-Sign", in.ConsumeRandomLengthString(64)); break;
        case kWrongQuery: query += "&uploaderSign=" + Escaped(in.ConsumeRandomLengthString(64)); break;
        case kOtherText: q.r.header.Add("X-Uploader-Sign", authorizer::HMACSign(kSecret, text + "x")); break;
        default: break;
      }
      // A link's sign (in the query) only reads and uploads; a change needs the back end's header.
      const bool link_ok = route.signs == Signs::Size || route.signs == Signs::Key;
      q.rightly_signed = mode == kHeaderSign || (mode == kQuerySign && link_ok);
      // More of the query, raw, after the parameters (a repeated name wins: the last value counts).
      const std::string own = in.ConsumeRandomLengthString(64);
      q.plain_query = own.empty();
      query += own;
      q.r.target = path + (query.empty() ? "" : "?" + query.substr(query[0] == '&' ? 1 : 0));
    }
    for (int h = in.ConsumeIntegralInRange(0, 3); h > 0; --h) {
      q.r.header.Add(in.PickValueInArray({"Content-Type", "Accept", "X-Uploader-Sign", "Content-Length", "X-Request-Id"}),
                     in.ConsumeRandomLengthString(48));
    }
    if (q.route == nullptr) body = in.ConsumeRandomLengthString(4096);
    if (!body.empty() || q.r.method == "POST" || q.r.method == "PUT") {
      if (!q.r.header.Has("Content-Type")) q.r.header.Set("Content-Type", "application/octet-stream");
      q.r.header.Set("Content-Length", std::to_string(body.size()));
    }
    q.r.body = body;
    if (!zc::http::ReadTarget(q.r)) continue;  // the server refuses it before any route

    zc::http::ResponseRecorder w;
    world.router->ServeHTTP(w, q.r);
    const int code = w.Code();
    if (code < 200 || code > 599) Abort("answered with status " + std::to_string(code));
    if (w.Body().find(world.root) != std::string::npos && !Mentions(q.r, body, world.folder_name)) {
      Abort("an answer names a path of the server: " + w.Body());
    }
    if (q.route == nullptr) continue;
    const bool success = code >= 200 && code < 300;
    if (success && q.route->signs != Signs::None && !q.rightly_signed) {
      Abort(std::string(q.route->method) + " " + q.route->path + " succeeded (" + std::to_string(code) +
           ") without the right sign: " + q.r.target);
    }
    const std::string trimmed(zc::TrimSpace(q.key));
    if (!success) continue;
    if (q.route->uploads) {
      // {"key":"<key>"}
      const std::string& b = w.Body();
      auto at = b.find("\"key\":\"");
      if (at == std::string::npos) Abort("an upload answered without a key: " + b);
      std::string key = b.substr(at + 7, b.find('"', at + 7) - at - 7);
      keys.push_back(key);
      if (pick == 0 && !q.convert) stored[key] = body;
      if (pick == 1 && q.plain_query) partial[key] = {{1, body}};
      continue;
    }
    if (q.route->method != std::string_view("GET")) stored.erase(trimmed);
    if (pick == 2) {
      auto it = partial.find(trimmed);
      if (it != partial.end() && q.plain_query && q.index < INT64_MAX) {
        it->second[q.index + 1] = body;
      } else if (it != partial.end()) {
        partial.erase(it);
      }
    }
    if (pick == 3) {
      if (auto it = partial.find(trimmed); it != partial.end()) {
        std::string whole;
        for (const auto& [number, bytes] : it->second) whole += bytes;
        stored[trimmed] = whole;
        partial.erase(it);
      }
    }
    if (pick == 4) {
      auto it = stored.find(trimmed);
      if (it != stored.end() && w.Body() != it->second) {
        Abort("a file read back other bytes than were stored (" + std::to_string(w.Body().size()) + " for " +
              std::to_string(it->second.size()) + ")");
      }
    }
  }

  // Each input starts from an empty store.
  world.repo->Clear();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(world.root + "/files", ec)) fs::remove_all(e.path(), ec);
  return 0;
}
