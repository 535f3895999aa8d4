#include "cloud/service/uploader/client.h"

#include <fmt/format.h>

#include <utility>

#include "common/crypto/encryption.h"
#include "common/http/http.h"
#include "common/httpclient/client.h"
#include "common/json/codec.h"
#include "common/unavailable.h"

namespace zc::service::uploader {

namespace {

// The upload service's answers: the new file's key, and an error ({code, description}, the
// code absent in most of its answers).
struct FileIDAnswer {
  std::string key;
};
struct ErrorAnswer {
  int64_t code = 0;
  std::string description;
};

}  // namespace
}  // namespace zc::service::uploader

template <>
struct zc::json::Describe<zc::service::uploader::FileIDAnswer> {
  using T = zc::service::uploader::FileIDAnswer;
  static constexpr auto fields = zc::Fields(zc::json::Field("key", &T::key));
};
template <>
struct zc::json::Describe<zc::service::uploader::ErrorAnswer> {
  using T = zc::service::uploader::ErrorAnswer;
  static constexpr auto fields =
      zc::Fields(zc::json::Field("code", &T::code), zc::json::Field("description", &T::description));
};
ZC_JSON_INSTANTIATE(zc::service::uploader::FileIDAnswer);
ZC_JSON_INSTANTIATE(zc::service::uploader::ErrorAnswer);

namespace zc::service::uploader {

namespace {

// The failure of a request that did not get through. An upload service that takes no connection
// (it is starting again) is away, which the callers answer "come again" rather than as a fault.
Error NotSent(std::string_view send, const Error& err) {
  Error wrapped = httpclient::WrapRequestErr(send, err);
  if (!Is(err, httpclient::ErrCouldNotConnect())) return wrapped;
  return WrapWithText(wrapped.Message(), {wrapped, ErrUnavailable()});
}

// The texts the two state-changing requests sign: "<operation>:<key>".
constexpr std::string_view kCommitOperation = "commitPartialFileUpload";
constexpr std::string_view kDeleteOperation = "deleteFile";

struct Messages {
  std::string_view send, read;
};
constexpr Messages kUpload{"failed exec upload file http request", "failed read and parse upload file http response"};
constexpr Messages kInit{"failed exec init partial file upload http request",
                         "failed read and parse init partial upload file http response"};
constexpr Messages kPart{"failed exec partial file upload http request",
                         "failed read and parse partial upload file http response"};
constexpr Messages kCommit{"failed exec partial upload commit http request",
                           "failed read and parse partial upload commit http response"};
constexpr Messages kDownload{"failed exec download file http request",
                             "failed read and parse download file http response"};
constexpr Messages kDelete{"failed exec remove file http request", "failed read and parse remove file http response"};

// The upload service's 503 (its database could not be reached) did none of the request: the
// callers answer "come again", as for an upload service that takes no connection.
Error AwayWhen503(int status, Error err) {
  if (status != 503) return err;
  return WrapWithText(err.Message(), {err, ErrUnavailable()});
}

// "status code <code> key: <description>" of the first error record of an upload-start answer.
Error RecordError(const ErrorAnswer& e) {
  return httpclient::WrapRequestErr("http response with error",
                                    Errorf("status code {} key: {}", e.code, e.description));
}

// What an upload-start answer says: the key, or the error record's error, or nothing decoded.
struct StartAnswer {
  std::optional<FileIDAnswer> id;
  Error recorded;
};

Result<StartAnswer> ParseStartAnswer(const httpclient::Response& resp) {
  StartAnswer out;
  if (resp.header.Get("Content-Type").find("json") == std::string::npos) return out;
  const int s = resp.status_code;
  if (s == 200) {
    FileIDAnswer id;
    if (Error err = json::UnmarshalInto(resp.body, id)) return Fail(err);
    out.id = std::move(id);
  } else if (s == 400 || s == 403 || s == 413 || s == 500 || s == 503) {
    ErrorAnswer e;
    if (Error err = json::UnmarshalInto(resp.body, e)) return Fail(err);
    out.recorded = AwayWhen503(s, RecordError(e));
    if (s == 400) out.recorded = WrapWithText(out.recorded.Message(), {out.recorded, ErrRefusedByUploadService()});
  }
  return out;
}

Error BadStatus(const httpclient::Response& resp) {
  return AwayWhen503(resp.status_code, Errorf("got bad http status code: {} with body: {}", resp.status_code, resp.body));
}

// The bad status of a part or a commit; a 400, or a 422 of parameters its API does not admit (a
// part index below 1), is the upload service's refusal of what was sent.
Error RefusedOrBadStatus(const httpclient::Response& resp) {
  Error err = BadStatus(resp);
  if (resp.status_code != 400 && resp.status_code != 422) return err;
  return WrapWithText(err.Message(), {err, ErrRefusedByUploadService()});
}

// A writer into memory.
class StringWriter final : public io::Writer {
 public:
  Error Write(std::string_view data) override {
    out.append(data);
    return {};
  }
  std::string out;
};

}  // namespace

const Error& ErrFileNotFoundInStorage() {
  static const Error& e = *new Error(NewError("file not found in storage"));
  return e;
}

const Error& ErrRefusedByUploadService() {
  static const Error& e = *new Error(NewError("the upload service refused the request"));
  return e;
}

Result<std::shared_ptr<UploaderHttpClient>> UploaderHttpClient::New(const std::string& address, const std::string& path,
                                                                     std::string secret,
                                                                     std::chrono::milliseconds timeout) {
  if (address.find_first_of("/?# ") != std::string::npos) {
    return Fail(Errorf("failed init uploader http cllient: {}", Errorf("bad upload service address \"{}\"", address)));
  }
  std::string base;
  if (!address.empty()) {
    base = fmt::format("{}://{}{}", "http", address, path);
    if (!base.ends_with('/')) base += '/';
  }
  return std::shared_ptr<UploaderHttpClient>(new UploaderHttpClient(std::move(base), std::move(secret), timeout));
}

UploaderHttpClient::UploaderHttpClient(std::string base, std::string secret, std::chrono::milliseconds timeout)
    : base_(std::move(base)),
      secret_(std::move(secret)),
      timeout_(timeout),
      http_(std::make_shared<httpclient::Client>(httpclient::ClientOptions{
          .timeout = timeout, .follow_redirects = false, .transport = httpclient::NewTransport({})})) {}

Error UploaderHttpClient::unconfigured() const {
  static const Error& no_address = *new Error(NewError("no upload service address is configured (UPLOADER_ADDR)"));
  static const Error& no_secret = *new Error(NewError("no request-sign secret of the upload service is configured"));
  if (base_.empty()) return no_address;
  if (secret_.empty()) return no_secret;
  return {};
}

namespace {

httpclient::Request Build(const Context& ctx, std::string method, std::string url, const std::string& sign) {
  httpclient::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.ctx = ctx;
  req.header.Set("X-Uploader-Sign", sign);
  return req;
}

// The body goes as it is read from the caller's stream; without one the request has no body.
void StreamBody(httpclient::Request& req, io::Reader* body, int64_t size) {
  req.header.Set("Content-Type", "application/octet-stream");
  req.body_reader = body;
  req.body_size = body ? size : 0;
}

// The query of an upload's start: the file's name, its category and MIME type, and its size.
http::Values StartQuery(const model::FileInfo& fi, const std::string& type, int64_t size) {
  http::Values q;
  q.Add("name", fi.OriginalName);
  q.Add("type", type);
  q.Add("mimeType", fi.MimeType);
  q.Add("fileSize", std::to_string(size));
  return q;
}

}  // namespace

Result<UploaderHttpClient::Started> UploaderHttpClient::start(const Context& ctx, const std::string& path,
                                                              const http::Values& q, io::Reader* body, int64_t size,
                                                              std::string_view send, std::string_view read) {
  auto req = Build(ctx, "POST", base_ + path + "?" + q.Encode(), encryption::HMACSHA256URLBase64(secret_, std::to_string(size)));
  StreamBody(req, body, size);
  auto resp = http_->Do(req);
  if (!resp) return Fail(NotSent(send, resp.error()));
  auto parsed = ParseStartAnswer(*resp);
  if (!parsed) return Fail(httpclient::WrapRequestErr(read, parsed.error()));
  if (parsed->recorded) return Fail(parsed->recorded);
  // Its frame refuses a start whose parameters or body it does not admit (no name, no body).
  if (resp->status_code == 422) return Fail(RefusedOrBadStatus(*resp));
  Started out{.status = resp->status_code, .body = std::move(resp->body)};
  if (parsed->id) out.key = std::move(parsed->id->key);
  return out;
}

Result<FileID> UploaderHttpClient::UploadFile(const Context& ctx, const UploadFileParams& p) {
  if (Error err = unconfigured()) return Fail(err);

  const auto& fi = p.FileInfo;
  http::Values q = StartQuery(fi, p.FileType, fi.UploadedSize);
  if (p.Convert) q.Add("convert", *p.Convert);
  if (p.ScaleTo) q.Add("scaleTo", std::to_string(*p.ScaleTo));
  auto r = start(ctx, "file", q, p.Body, fi.UploadedSize, kUpload.send, kUpload.read);
  if (!r) return Fail(r.error());
  if (r->status != 200 && r->status != 201) {
    return Fail(AwayWhen503(r->status, Errorf("got unregisted bad status code: {}", r->status)));
  }
  if (!r->key) return Fail(Errorf("got empty body with correct status code: {}", r->status));
  return FileID{.Key = std::move(*r->key)};
}

Result<FileID> UploaderHttpClient::InitPartialFileUpload(const Context& ctx, const InitPartialUploadParams& p) {
  if (Error err = unconfigured()) return Fail(err);

  const auto& fi = p.FileInfo;
  http::Values q = StartQuery(fi, p.FileType, fi.TargetSize);
  q.Add("partSize", std::to_string(fi.UploadedSize));
  auto r = start(ctx, "partial_file", q, p.Body, fi.UploadedSize, kInit.send, kInit.read);
  if (!r) return Fail(r.error());
  if (r->status != 200) return Fail(AwayWhen503(r->status, Errorf("got unregisted bad status code: {}", r->status)));
  if (!r->key) {
    return Fail(Errorf("got empty body object with correct status code: {} with raw body {}", r->status, r->body));
  }
  return FileID{.Key = std::move(*r->key)};
}

Error UploaderHttpClient::PartialFileUpload(const Context& ctx, const PartialFileUploadParams& p) {
  if (Error err = unconfigured()) return err;

  http::Values q;
  q.Add("index", std::to_string(p.Index));
  q.Add("partSize", std::to_string(p.PartSize));
  auto req = Build(ctx, "PUT", base_ + "partial_file/" + http::PathEscape(p.Key) + "?" + q.Encode(),
                   encryption::HMACSHA256URLBase64(secret_, std::to_string(p.PartSize)));
  StreamBody(req, p.Body, p.PartSize);
  auto resp = http_->Do(req);
  if (!resp) return NotSent(kPart.send, resp.error());
  if (resp->status_code != 204) return RefusedOrBadStatus(*resp);
  return {};
}

Error UploaderHttpClient::CommitPartialFileUpload(const Context& ctx, const std::string& key) {
  if (Error err = unconfigured()) return err;

  auto req = Build(ctx, "PUT", base_ + "partial_file/" + http::PathEscape(key) + "/commit",
                   encryption::HMACSHA256URLBase64(secret_, fmt::format("{}:{}", kCommitOperation, key)));
  auto resp = http_->Do(req);
  if (!resp) return NotSent(kCommit.send, resp.error());
  if (resp->status_code != 204) return RefusedOrBadStatus(*resp);
  return {};
}

Result<int64_t> UploaderHttpClient::DownloadFileTo(const Context& ctx, const std::string& key, io::Writer& dst) {
  return download(ctx, key, dst, true);
}

Result<int64_t> UploaderHttpClient::download(const Context& ctx, const std::string& key, io::Writer& dst,
                                             bool streamed) {
  if (Error err = unconfigured()) return Fail(err);

  // Counts what goes to dst.
  struct Counting final : io::Writer {
    explicit Counting(io::Writer& w) : w(w) {}
    Error Write(std::string_view data) override {
      n += static_cast<int64_t>(data.size());
      return w.Write(data);
    }
    io::Writer& w;
    int64_t n = 0;
  } counting(dst);
  auto req = Build(ctx, "GET", base_ + "file/" + http::PathEscape(key), encryption::HMACSHA256URLBase64(secret_, key));
  req.body_sink = &counting;
  // A file streamed on takes as long as its bytes keep coming: the limit bounds the wait for the
  // answer and each stall of it. One gathered in memory is bounded whole.
  if (streamed) req.stream_wait_limit = timeout_;
  auto resp = http_->Do(req);
  if (!resp) return Fail(NotSent(kDownload.send, resp.error()));
  if (resp->status_code == 404) {
    // A key the upload service does not know: ErrFileNotFoundInStorage among the causes.
    return Fail(WrapWithText(BadStatus(*resp).Message(), {ErrFileNotFoundInStorage()}));
  }
  if (resp->status_code != 200) return Fail(BadStatus(*resp));
  return counting.n;
}

Result<std::string> UploaderHttpClient::DownloadFile(const Context& ctx, const std::string& key) {
  StringWriter out;
  auto n = download(ctx, key, out, false);
  if (!n) return Fail(n.error());
  if (out.out.empty()) return Fail(Errorf("got empty body with correct status code: {}", 200));
  return std::move(out.out);
}

Error UploaderHttpClient::DeleteFile(const Context& ctx, const std::string& key) {
  if (Error err = unconfigured()) return err;

  auto req = Build(ctx, "DELETE", base_ + "file/" + http::PathEscape(key),
                   encryption::HMACSHA256URLBase64(secret_, fmt::format("{}:{}", kDeleteOperation, key)));
  auto resp = http_->Do(req);
  if (!resp) return NotSent(kDelete.send, resp.error());
  if (resp->status_code == 204) return {};
  if (resp->status_code == 404) return ErrFileNotFoundInStorage();
  return BadStatus(*resp);
}

}  // namespace zc::service::uploader
