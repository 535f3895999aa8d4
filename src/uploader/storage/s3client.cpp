#include "uploader/storage/s3client.h"

#include "common/http/texts.h"
#include "common/strings.h"
#include "common/unavailable.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "uploader/storage/storage.h"

namespace zc::uploader::storage {
namespace {

// Error bodies and small answers are kept up to this size.
constexpr size_t kMaxAnswerBody = 1 << 20;

void GlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_ALL);
    return true;
  }();
  (void)done;
}

std::string HexOf(const unsigned char* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

std::string SHA256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return HexOf(d, sizeof d);
}

std::string HMACRaw(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string TrimQuotes(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}


// The <Error> of an answer body, when it holds one.
std::optional<std::pair<std::string, std::string>> ParseErrorBody(std::string_view body) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return std::nullopt;
  pugi::xml_node e = doc.child("Error");
  if (!e) return std::nullopt;
  return std::make_pair(std::string(e.child_value("Code")), std::string(e.child_value("Message")));
}

Error ErrorOfAnswer(long status, std::string_view body) {
  if (auto parsed = ParseErrorBody(body)) {
    std::string message = parsed->second.empty() ? parsed->first : parsed->second;
    return Error(std::make_shared<S3Error>(static_cast<int>(status), parsed->first, message));
  }
  // Answers without a body (HEAD, some 404s) carry no code.
  std::string code;
  if (status == 404) code = "NoSuchKey";
  return Error(std::make_shared<S3Error>(static_cast<int>(status), code, fmt::format("{} {}", status, code.empty() ? "error" : code)));
}

struct Exchange {
  // Request.
  io::Reader* body = nullptr;
  int64_t body_size = 0;
  const Context* ctx = nullptr;
  // Upload progress.
  int64_t sent = 0;
  bool too_short = false;
  bool too_long = false;
  Error body_err;
  // Answer.
  std::string answer;
  std::vector<std::pair<std::string, std::string>> headers;

  std::string Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return v;
      }
    }
    return {};
  }
};

size_t OnAnswer(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  if (ex->answer.size() < kMaxAnswerBody) ex->answer.append(data, std::min(len, kMaxAnswerBody - ex->answer.size()));
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    ex->headers.clear();
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  ex->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return size * n;
}

// Hands curl the body, exactly body_size bytes. A body that ends early or has bytes beyond the
// size aborts the transfer before its last byte leaves, so the store keeps nothing.
size_t OnRead(char* buf, size_t size, size_t nitems, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  int64_t left = ex->body_size - ex->sent;
  if (left <= 0 || ex->body == nullptr) return 0;
  size_t want = std::min(size * nitems, static_cast<size_t>(left));
  auto n = ex->body->Read(buf, want);
  if (!n) {
    ex->body_err = n.error();
    return CURL_READFUNC_ABORT;
  }
  if (*n == 0) {
    ex->too_short = true;
    return CURL_READFUNC_ABORT;
  }
  ex->sent += static_cast<int64_t>(*n);
  if (ex->sent == ex->body_size) {
    char extra;
    auto m = ex->body->Read(&extra, 1);
    if (!m) {
      ex->body_err = m.error();
      return CURL_READFUNC_ABORT;
    }
    if (*m > 0) {
      ex->too_long = true;
      return CURL_READFUNC_ABORT;
    }
  }
  return *n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ctx = static_cast<const Context*>(user);
  return ctx != nullptr && ctx->Done() ? 1 : 0;
}

// Whether the exchange never reached the store: nothing was sent, so nothing changed there.
bool NotReached(CURLcode rc) {
  return rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY;
}

// Whether a read failed for the store's sake (not reached, stalled past the stall time, the
// connection lost): a read changes nothing, so such a failure says only that the store is away.
bool ReadLost(CURLcode rc) {
  return NotReached(rc) || rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR ||
         rc == CURLE_GOT_NOTHING || rc == CURLE_PARTIAL_FILE;
}

struct CurlSList {
  curl_slist* list = nullptr;
  ~CurlSList() { curl_slist_free_all(list); }
  void Add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

}  // namespace

std::string AWSURIEncode(std::string_view s, bool keep_slash) {
  return PercentEncode(s, keep_slash ? "-._~/" : "-._~");
}

std::vector<Error> S3Error::Causes() const {
  if (status_ == 503) return {ErrUnavailable()};
  return {};
}

std::string S3ErrorCode(const Error& err) {
  if (auto e = As<S3Error>(err)) return e->Code();
  return {};
}

struct S3Client::Impl {
  S3Options opts;
  std::string region;
  std::string sigv4;
  std::mutex mu;
  std::vector<CURL*> idle;

  ~Impl() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }

  CURL* Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  void Give(CURL* h) {
    curl_easy_reset(h);
    std::lock_guard lock(mu);
    idle.push_back(h);
  }

  std::string Base() const { return fmt::format("{}://{}", opts.secure ? "https" : "http", opts.endpoint); }

  // "/<bucket>" or "/<bucket>/<object>", encoded.
  static std::string Path(const std::string& bucket, const std::string& object) {
    std::string p = "/" + AWSURIEncode(bucket, false);
    if (!object.empty()) p += "/" + AWSURIEncode(object, true);
    return p;
  }

  // Query pairs sorted by name, each written "name=value" (also with an empty value), as the
  // canonical request wants them.
  static std::string Query(std::vector<std::pair<std::string, std::string>> q) {
    std::sort(q.begin(), q.end());
    std::string out;
    for (const auto& [k, v] : q) {
      if (!out.empty()) out += '&';
      out += AWSURIEncode(k, false) + "=" + AWSURIEncode(v, false);
    }
    return out;
  }

  void Setup(CURL* h, const std::string& method, const std::string& url, Exchange& ex, CurlSList& hdrs) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4.c_str());
    curl_easy_setopt(h, CURLOPT_USERNAME, opts.access_key.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, opts.secret_key.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
    // A store that takes the connection and then answers nothing (a frozen process, a lost
    // peer) would hold the exchange while its context lasts, which for a request may be for
    // ever: less than a byte a second over the stall time ends it.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<int64_t>(1, opts.stall_timeout.count())));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnAnswer);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, ex.ctx);
    // The payload is not hashed: bodies stream. (No header may be given to remove one of curl's,
    // such as "Expect:": curl would sign it, yet not send it.)
    hdrs.Add("x-amz-content-sha256: UNSIGNED-PAYLOAD");
    if (method == "PUT") {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(ex.body_size));
      curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
      curl_easy_setopt(h, CURLOPT_READDATA, &ex);
    } else if (method != "GET") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
  }

  // One exchange with a streamed or empty PUT body, or a text body for POST; fills ex. Fails on
  // transport errors and on answers of 300 and above (or an <Error> in a 200 answer).
  Error Do(const Context& ctx, const std::string& method, const std::string& path, const std::string& query,
           const S3Client::Headers& headers, Exchange& ex, const std::string* post_body = nullptr) {
    // A line break in a field would end it and start fields of the text's own (another object
    // copied in, metadata of a sender's choosing): such a request is not sent.
    for (const auto& [k, v] : headers) {
      if (!http::HeaderValueSafe(k) || !http::HeaderValueSafe(v)) {
        return NewError(fmt::format("{} \"{}\": the header {} holds a control character", method, path.substr(1),
                                    http::HeaderValueSafe(k) ? k : "named with one"));
      }
    }
    std::string url = Base() + path + (query.empty() ? "" : "?" + query);
    ex.ctx = &ctx;
    CURL* h = Take();
    if (h == nullptr) return NewError("curl_easy_init failed");
    CurlSList hdrs;
    Setup(h, method, url, ex, hdrs);
    for (const auto& [k, v] : headers) hdrs.Add(k + ": " + v);
    if (post_body != nullptr) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_body->c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
      if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs.list);
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    Give(h);
    if (ex.body_err) return ex.body_err;
    if (ex.too_short) return SizeMismatch(ex.sent, ex.body_size);
    if (ex.too_long) return SizeMismatch(ex.sent + 1, ex.body_size);
    if (rc != CURLE_OK) {
      if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err()) return ctx.Err();
      // The store's address stays out of the text, which may reach an answer.
      Error err = NewError(fmt::format("{} \"{}\": {}", method, path.substr(1), curl_easy_strerror(rc)));
      // A store that could not be reached took none of the work: callers may come again.
      if (NotReached(rc)) return WrapWithText(err.Message(), {err, ErrUnavailable()});
      return err;
    }
    if (status >= 300) return ErrorOfAnswer(status, ex.answer);
    if (auto parsed = ParseErrorBody(ex.answer)) {
      return Error(std::make_shared<S3Error>(static_cast<int>(status), parsed->first,
                                             parsed->second.empty() ? parsed->first : parsed->second));
    }
    return {};
  }
};

S3Client::S3Client(S3Options options) : impl_(std::make_shared<Impl>()) {
  GlobalInit();
  impl_->opts = std::move(options);
  impl_->region = impl_->opts.region.empty() ? "us-east-1" : impl_->opts.region;
  impl_->sigv4 = "aws:amz:" + impl_->region + ":s3";
}

S3Client::~S3Client() = default;

Error S3Client::CreateBucket(const Context& ctx, const std::string& bucket) {
  Exchange ex;
  std::string body;
  io::StringReader reader{""};
  if (impl_->region != "us-east-1") {
    body = "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><LocationConstraint>" +
           XMLEscape(impl_->region) + "</LocationConstraint></CreateBucketConfiguration>";
  }
  io::StringReader config{body};
  ex.body = &config;
  ex.body_size = static_cast<int64_t>(body.size());
  return impl_->Do(ctx, "PUT", Impl::Path(bucket, ""), "", {}, ex);
}

namespace {

// A body declared empty must be empty; curl reads nothing of it.
Error CheckEmptyBody(io::Reader& body) {
  char c;
  auto n = body.Read(&c, 1);
  if (!n) return n.error();
  if (*n > 0) return SizeMismatch(1, 0);
  return {};
}

}  // namespace

Error S3Client::PutObject(const Context& ctx, const std::string& bucket, const std::string& object, io::Reader& body,
                          int64_t size, const Headers& headers) {
  if (size < 0) return SizeMismatch(0, size);
  if (size == 0) {
    if (auto err = CheckEmptyBody(body); err) return err;
  }
  Exchange ex;
  ex.body = &body;
  ex.body_size = size;
  return impl_->Do(ctx, "PUT", Impl::Path(bucket, object), "", headers, ex);
}

Error S3Client::RemoveObject(const Context& ctx, const std::string& bucket, const std::string& object) {
  Exchange ex;
  return impl_->Do(ctx, "DELETE", Impl::Path(bucket, object), "", {}, ex);
}

Error S3Client::CopyObject(const Context& ctx, const std::string& src_bucket, const std::string& src_object,
                           const std::string& dst_bucket, const std::string& dst_object) {
  Exchange ex;
  io::StringReader empty{""};
  ex.body = &empty;
  return impl_->Do(ctx, "PUT", Impl::Path(dst_bucket, dst_object), "",
                   {{"x-amz-copy-source", Impl::Path(src_bucket, src_object)}}, ex);
}

Result<std::string> S3Client::CreateMultipartUpload(const Context& ctx, const std::string& bucket,
                                                    const std::string& object, const Headers& headers) {
  Exchange ex;
  if (auto err = impl_->Do(ctx, "POST", Impl::Path(bucket, object), Impl::Query({{"uploads", ""}}), headers, ex); err) {
    return Fail(err);
  }
  pugi::xml_document doc;
  if (!doc.load_buffer(ex.answer.data(), ex.answer.size())) {
    return Fail(NewError("failed to read the answer of a new multipart upload"));
  }
  std::string id = doc.child("InitiateMultipartUploadResult").child_value("UploadId");
  if (id.empty()) return Fail(NewError("the answer of a new multipart upload holds no upload id"));
  return id;
}

Result<std::string> S3Client::UploadPart(const Context& ctx, const std::string& bucket, const std::string& object,
                                         const std::string& upload_id, int64_t part_number, io::Reader& body,
                                         int64_t size) {
  if (size < 0) return Fail(SizeMismatch(0, size));
  if (size == 0) {
    if (auto err = CheckEmptyBody(body); err) return Fail(err);
  }
  Exchange ex;
  ex.body = &body;
  ex.body_size = size;
  std::string query = Impl::Query({{"partNumber", std::to_string(part_number)}, {"uploadId", upload_id}});
  if (auto err = impl_->Do(ctx, "PUT", Impl::Path(bucket, object), query, {}, ex); err) return Fail(err);
  return TrimQuotes(ex.Header("ETag"));
}

Error S3Client::CompleteMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                                        const std::string& upload_id, std::vector<CompletedPart> parts) {
  std::stable_sort(parts.begin(), parts.end(),
                   [](const CompletedPart& a, const CompletedPart& b) { return a.number < b.number; });
  std::string body = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  for (const auto& p : parts) {
    body += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>\"{}\"</ETag></Part>", p.number, XMLEscape(p.etag));
  }
  body += "</CompleteMultipartUpload>";
  Exchange ex;
  return impl_->Do(ctx, "POST", Impl::Path(bucket, object), Impl::Query({{"uploadId", upload_id}}),
                   {{"Content-Type", "application/xml"}}, ex, &body);
}

Error S3Client::AbortMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                                     const std::string& upload_id) {
  Exchange ex;
  Error err = impl_->Do(ctx, "DELETE", Impl::Path(bucket, object), Impl::Query({{"uploadId", upload_id}}), {}, ex);
  // Stores word an upload that is gone in different ways; it is told in one.
  if (auto e = As<S3Error>(err); e && e->Status() == 404) {
    return Error(std::make_shared<S3Error>(404, "NoSuchUpload", std::string(kNoSuchUploadMessage)));
  }
  return err;
}

std::string S3Client::PresignGet(const std::string& bucket, const std::string& object, std::chrono::seconds expires,
                                 std::chrono::system_clock::time_point now) const {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char date[9], stamp[17];
  std::strftime(date, sizeof date, "%Y%m%d", &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  const auto& o = impl_->opts;
  std::string scope = fmt::format("{}/{}/s3/aws4_request", date, impl_->region);
  std::string path = Impl::Path(bucket, object);
  std::string query = Impl::Query({{"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
                                   {"X-Amz-Credential", o.access_key + "/" + scope},
                                   {"X-Amz-Date", stamp},
                                   {"X-Amz-Expires", std::to_string(expires.count())},
                                   {"X-Amz-SignedHeaders", "host"}});
  std::string canonical =
      fmt::format("GET\n{}\n{}\nhost:{}\n\nhost\nUNSIGNED-PAYLOAD", path, query, o.endpoint);
  std::string to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", stamp, scope, SHA256Hex(canonical));
  std::string key = HMACRaw("AWS4" + o.secret_key, date);
  key = HMACRaw(key, impl_->region);
  key = HMACRaw(key, "s3");
  key = HMACRaw(key, "aws4_request");
  std::string sig = HMACRaw(key, to_sign);
  return impl_->Base() + path + "?" + query + "&X-Amz-Signature=" +
         HexOf(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
}

// ---- downloads -----------------------------------------------------------------------------------

namespace {

// What curl hands over at once while downloading (its receive buffer, which the handle keeps
// while it waits in the pool of idle handles).
constexpr long kDownloadChunk = 64 * 1024;
// The pieces of the queue, and how many of them a download taken in pieces (ReadPiece: one sent
// on to a client, who may take nothing for long) fills ahead of its reader: the transfer of a
// reader that takes nothing waits with that much in hand, and the socket holds the rest of what
// the store sends. A reader taking pieces mostly finds the next one full once it has sent one
// (with one piece ahead, a download through the uploader took a fifth longer).
constexpr size_t kQueuePiece = 256u << 10;
constexpr size_t kAheadPieces = 2;
// A reader that copies out (Read: a decoder on the service's own workers, which are bounded and
// read on) is filled further ahead: 8 MiB.
constexpr size_t kReadAheadPieces = 32;
// What a download holds besides the piece its reader has in hand: the queue, the spare buffer
// that a read piece gives back, curl's buffer.
constexpr size_t kDownloadHolds = (kAheadPieces + 1) * kQueuePiece + kDownloadChunk;

// Reads an object as the caller reads. The transfer runs on a thread of its own from the first
// read on, so the object keeps arriving while the caller handles what it read (sends it on,
// decodes it). While a read waits, what arrives is copied straight into the reader's buffer; what
// arrives while nobody waits goes into a queue of pieces of kQueuePiece bytes, and the transfer
// waits (taking nothing more from its socket) while the queue holds its bound of pieces
// (kAheadPieces for a reader of pieces, kReadAheadPieces for one that copies out) and what came
// would need another. A read returns when its buffer is full or the object has ended, so callers
// move large pieces. ReadPiece hands out a whole piece of the queue (and Recycle takes its buffer
// back): then nothing is copied on this side but out of curl.
class ObjectReader final : public io::Reader, public PieceReader {
 public:
  ObjectReader(std::shared_ptr<S3Client::Impl> impl, Context ctx, std::string url, std::string name, int64_t offset)
      : impl_(std::move(impl)), ctx_(std::move(ctx)), url_(std::move(url)), name_(std::move(name)), offset_(offset) {}

  ~ObjectReader() override {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (easy_ != nullptr) impl_->Give(easy_);
  }

  Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    if (!thread_.joinable() && !done_) {
      if (auto err = Start(kReadAheadPieces); err) return Fail(err);
    }
    std::unique_lock lock(mu_);
    size_t got = TakeQueued(buf, n);
    while (got < n && !done_ && !ctx_.Done()) {
      target_ = buf + got;
      room_ = n - got;
      if (producer_waiting_) cv_.notify_all();
      cv_.wait_for(lock, std::chrono::milliseconds(200), [&] { return room_ == 0 || done_ || !queue_.empty(); });
      got = n - room_;
      target_ = nullptr;
      room_ = 0;
      got += TakeQueued(buf + got, n - got);
    }
    if (got > 0) return got;
    if (!done_) return Fail(ctx_.Err());
    if (auto err = EndError(); err) return Fail(err);
    return size_t{0};
  }

  Result<std::string> ReadPiece(size_t max) override {
    if (max == 0) return std::string();
    if (!thread_.joinable() && !done_) {
      if (auto err = Start(kAheadPieces); err) return Fail(err);
    }
    std::unique_lock lock(mu_);
    while (!done_ && !PieceReadyLocked(max) && !ctx_.Done()) {
      piece_waiting_ = true;
      if (producer_waiting_) cv_.notify_all();
      cv_.wait_for(lock, std::chrono::milliseconds(200));
      piece_waiting_ = false;
    }
    if (!queue_.empty()) return TakePieceLocked(max);
    if (!done_) return Fail(ctx_.Err());
    if (auto err = EndError(); err) return Fail(err);
    return std::string();
  }

  std::optional<std::string> ReadyPiece(size_t max) override {
    if (max == 0 || !thread_.joinable()) return std::nullopt;
    std::lock_guard lock(mu_);
    if (!PieceReadyLocked(max)) return std::nullopt;
    return TakePieceLocked(max);
  }

  void Recycle(std::string buffer) override {
    std::lock_guard lock(mu_);
    if (buffer.capacity() >= kQueuePiece && spare_.capacity() < kQueuePiece) {
      buffer.clear();
      spare_ = std::move(buffer);
    }
  }

  size_t MostHeld() const override { return kDownloadHolds; }

 private:
  // How the transfer ended, once done_: nil for a whole object.
  Error EndError() const {
    if (status_ >= 300) return ErrorOfAnswer(status_, error_body_);
    if (result_ != CURLE_OK) {
      // Stopped because its context ended (by a callback of either kind): the context's error.
      if (auto err = ctx_.Err(); err) return err;
      Error err = NewError(fmt::format("GET \"{}\": {}", name_, curl_easy_strerror(result_)));
      if (ReadLost(result_)) return WrapWithText(err.Message(), {err, ErrUnavailable()});
      return err;
    }
    return {};
  }

  // Whether a piece of at most max bytes is to be taken: a full one (or one that the transfer
  // waits behind, as what came would not fit beside it), so that pieces stay large; under mu_.
  bool PieceReadyLocked(size_t max) const {
    return queue_.size() > 1 ||
           (!queue_.empty() && (producer_waiting_ || queue_.front().size() - front_pos_ >= std::min(max, kQueuePiece)));
  }

  // The front of the queue, at most max bytes of it, moved out when whole; under mu_.
  std::string TakePieceLocked(size_t max) {
    std::string& front = queue_.front();
    std::string piece;
    if (front_pos_ == 0 && front.size() <= max) {
      piece = std::move(front);
      queued_ -= piece.size();
      queue_.pop_front();
    } else {
      size_t k = std::min(max, front.size() - front_pos_);
      piece.assign(front, front_pos_, k);
      front_pos_ += k;
      queued_ -= k;
      if (front_pos_ == front.size()) {
        queue_.pop_front();
        front_pos_ = 0;
      }
    }
    if (producer_waiting_) cv_.notify_all();
    return piece;
  }

  // Copies queued bytes into buf, up to n; under mu_.
  size_t TakeQueued(char* buf, size_t n) {
    size_t got = 0;
    while (!queue_.empty() && got < n) {
      std::string& front = queue_.front();
      size_t k = std::min(n - got, front.size() - front_pos_);
      std::memcpy(buf + got, front.data() + front_pos_, k);
      got += k;
      front_pos_ += k;
      queued_ -= k;
      if (front_pos_ == front.size()) {
        front.clear();
        spare_ = std::move(front);
        queue_.pop_front();
        front_pos_ = 0;
      }
    }
    if (got > 0 && producer_waiting_) cv_.notify_all();
    return got;
  }

  // On the transfer's thread.
  static size_t OnData(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<ObjectReader*>(user);
    size_t len = size * n;
    if (self->status_ == 0) curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &self->status_);
    if (self->status_ >= 300) {
      if (self->error_body_.size() < kMaxAnswerBody) {
        self->error_body_.append(data, std::min(len, kMaxAnswerBody - self->error_body_.size()));
      }
      return len;
    }
    std::unique_lock lock(self->mu_);
    if (self->closing_ || self->ctx_.Done()) return 0;  // ends the transfer
    size_t off = 0;
    bool wake = false;
    // A read waits with nothing queued before: straight into its buffer.
    if (self->room_ > 0 && self->queue_.empty()) {
      off = std::min(len, self->room_);
      std::memcpy(self->target_, data, off);
      self->target_ += off;
      self->room_ -= off;
      wake = self->room_ == 0;
    }
    if (off < len) {
      while (!self->Fits(len - off) && !self->closing_ && !self->ctx_.Done()) {
        self->producer_waiting_ = true;
        if (self->piece_waiting_) self->cv_.notify_all();
        self->cv_.wait_for(lock, std::chrono::milliseconds(200));
        self->producer_waiting_ = false;
      }
      if (self->closing_ || self->ctx_.Done()) return 0;
      self->Queue(data + off, len - off);
      wake = wake || self->target_ != nullptr ||
             (self->piece_waiting_ && (self->queue_.size() > 1 || self->queue_.front().size() == kQueuePiece));
    }
    lock.unlock();
    if (wake) self->cv_.notify_all();
    return len;
  }

  // Whether len more bytes go into the queue without more than ahead_ pieces in it (an empty
  // queue takes whatever came); under mu_.
  bool Fits(size_t len) const {
    if (queue_.empty()) return true;
    const size_t room = kQueuePiece - queue_.back().size();
    const size_t more = len <= room ? 0 : (len - room + kQueuePiece - 1) / kQueuePiece;
    return queue_.size() + more <= ahead_;
  }

  // Appends bytes to the queue, filling its last piece first; under mu_.
  void Queue(const char* data, size_t len) {
    while (len > 0) {
      if (queue_.empty() || queue_.back().size() == kQueuePiece) {
        std::string piece = std::move(spare_);
        spare_ = std::string();
        piece.reserve(kQueuePiece);
        queue_.push_back(std::move(piece));
      }
      std::string& back = queue_.back();
      size_t k = std::min(len, kQueuePiece - back.size());
      back.append(data, k);
      queued_ += k;
      data += k;
      len -= k;
    }
  }

  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<ObjectReader*>(user);
    return self->closing_.load(std::memory_order_relaxed) || self->ctx_.Done() ? 1 : 0;
  }

  Error Start(size_t ahead) {
    ahead_ = ahead;
    easy_ = impl_->Take();
    if (easy_ == nullptr) return NewError("curl init failed");
    ex_.ctx = &ctx_;
    impl_->Setup(easy_, "GET", url_, ex_, hdrs_);
    if (offset_ > 0) hdrs_.Add(fmt::format("Range: bytes={}-", offset_));
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, hdrs_.list);
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, kDownloadChunk);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
    thread_ = std::thread([this] {
      CURLcode rc = curl_easy_perform(easy_);
      long status = 0;
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
      {
        std::lock_guard lock(mu_);
        done_ = true;
        result_ = rc;
        status_ = status;
      }
      cv_.notify_all();
    });
    return {};
  }

  std::shared_ptr<S3Client::Impl> impl_;
  Context ctx_;
  std::string url_;
  std::string name_;  // bucket and object, for error texts
  int64_t offset_;
  Exchange ex_;
  CurlSList hdrs_;
  CURL* easy_ = nullptr;
  std::thread thread_;
  size_t ahead_ = kAheadPieces;  // the pieces queued at most, set before the transfer starts

  std::mutex mu_;
  std::condition_variable cv_;
  // Under mu_:
  char* target_ = nullptr;         // the buffer of a waiting read, and its room
  size_t room_ = 0;
  std::deque<std::string> queue_;  // pieces not read yet
  size_t front_pos_ = 0;           // how much of the front piece was read
  size_t queued_ = 0;              // bytes in the queue not read yet
  std::string spare_;              // a read piece's buffer, for the next piece
  bool producer_waiting_ = false;
  bool piece_waiting_ = false;     // a ReadPiece waits for a full piece
  std::atomic<bool> closing_{false};  // (read without mu_ by the progress callback)
  bool done_ = false;              // (also read by Read after the thread ended)
  CURLcode result_ = CURLE_OK;     // once done_
  long status_ = 0;                // the transfer's thread; under mu_ once done_
  std::string error_body_;         // the transfer's thread until done_
};

}  // namespace

std::unique_ptr<io::Reader> S3Client::GetObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                                int64_t offset) {
  return std::make_unique<ObjectReader>(impl_, ctx, impl_->Base() + Impl::Path(bucket, object), bucket + "/" + object,
                                        offset);
}

}  // namespace zc::uploader::storage
