#include "data/client/delivery.h"

#include <algorithm>
#include <functional>
#include <thread>

#include <boost/json.hpp>
#include <boost/url.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "common/crypto/encryption.h"
#include "common/http/http.h"
#include "common/json/codec.h"
#include "common/openapi/client.h"
#include "data/client/operation.h"
#include "data/client/reply.h"
#include "data/client/zarnexnet.h"
#include "data/client/zarnexnet/api_client.h"

// The body of one export.
template <>
struct zc::json::Describe<zc::data::scheduler::ExportRequest> {
  using T = zc::data::scheduler::ExportRequest;
  static constexpr auto fields = zc::Fields(
      zc::json::Field("userId", &T::UserID), zc::json::Field("userRerozId", &T::UserRerozID),
      zc::json::Field("teamId", &T::TeamID), zc::json::Field("timezone", &T::Timezone, zc::json::kOmitEmpty),
      zc::json::Field("format", &T::Format), zc::json::Field("locale", &T::Locale, zc::json::kOmitEmpty),
      zc::json::Field("reportsIds", &T::ReportsIDs), zc::json::Field("dashboardsIds", &T::DashboardsIDs),
      zc::json::Field("monitoringIds", &T::MonitoringIDs));
};

namespace zc::data::client {
namespace {

// The scheme and host (with port) of a URL, for download links.
Result<std::string> PublicOrigin(std::string_view url, std::string_view what) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return Fail(Errorf("{}: {}", what, NewError(u.error().message())));
  if (u->scheme() != "http" && u->scheme() != "https") return Fail(Errorf("{}: {}", what, NewError("scheme must be http or https")));
  return std::string(u->scheme()) + "://" + std::string(u->encoded_host_and_port());
}

// Calls attempt again while its failure says the peer is away for a moment (restarting: nothing
// listens on its port, or the proxy before it answers 502, 503 or 504), for up to limit from the
// first call, with pauses from 250 ms doubling up to 4 s; any other answer, and the last failure
// once the limit is reached, is the caller's. attempt sets status to the answer's status, and
// leaves 0 when none came. A firing is not made again: what it lost to a restart would not come.
template <class T>
Result<T> AskWhileAway(std::chrono::milliseconds limit, const std::function<Result<T>(int& status)>& attempt) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(250);
  for (;;) {
    int status = 0;
    auto r = attempt(status);
    const bool away = !r && (status == 0 ? Is(r.error(), httpclient::ErrCouldNotConnect())
                                         : status == 502 || status == 503 || status == 504);
    if (!away || std::chrono::steady_clock::now() + pause >= give_up) return r;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::seconds(4));
  }
}

}  // namespace

Result<std::shared_ptr<ExporterRestClient>> ExporterRestClient::New(std::string_view url, std::chrono::seconds timeout,
                                                                    std::shared_ptr<httpclient::Transport> transport,
                                                                    size_t max_reply_bytes,
                                                                    std::chrono::milliseconds away_limit) {
  auto base = CloudBaseURL(url, "parse exporter url");
  if (!base) return Fail(base.error());
  return std::shared_ptr<ExporterRestClient>(
      new ExporterRestClient(std::move(*base), timeout, std::move(transport), max_reply_bytes, away_limit));
}

ExporterRestClient::ExporterRestClient(std::string base, std::chrono::seconds timeout,
                                       std::shared_ptr<httpclient::Transport> transport, size_t max_reply_bytes,
                                       std::chrono::milliseconds away_limit)
    : base_(std::move(base)),
      timeout_(timeout),
      max_reply_bytes_(max_reply_bytes),
      away_limit_(away_limit),
      http_(httpclient::ClientOptions{.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout),
                                      .follow_redirects = false,
                                      .transport = std::move(transport)}) {}

Result<std::string> ExporterRestClient::ExportReports(const scheduler::ExportRequest& r) {
  if (base_.empty()) return Fail(Errorf("export reports: {}", NewError("no exporter URL is configured")));
  httpclient::Request req;
  req.method = "POST";
  req.url = base_ + "/export";
  req.header.Set("Content-Type", "application/json");
  req.body = json::Marshal(r);
  req.max_body_bytes = max_reply_bytes_;
  // The exporter away for a moment (restarting) is waited out, as the upload waits for the cloud:
  // the firing is not made again. A refusal of its own (a 500 with its record, a 4xx) ends it.
  return AskWhileAway<std::string>(away_limit_, [&](int& status) -> Result<std::string> {
    auto resp = http_.Do(req);
    if (!resp) return Fail(Errorf("export reports: {}", resp.error()));
    status = resp->status_code;
    // The exporter's 500 says why in its error record ({"err": ...}); any other status is the
    // operation's generic error. A 500 that is no JSON (a proxy's page) is an empty record, so
    // that the failure still names its status.
    static constexpr Operation kExport{"POST", "/export", "exportReports", {"err"}};
    if (resp->status_code != 200) {
      std::string_view body = resp->body;
      if (resp->status_code == 500 && !ParseReply(body)) body = {};
      return Fail(Errorf("export reports: {}", OperationError(kExport, {{500}}, resp->status_code, body)));
    }
    // The archive comes as text, or as a JSON string holding the text.
    std::string_view text = resp->body;
    if (text.starts_with("\"")) {
      auto v = ParseReply(text);
      if (v && v->is_string()) return std::string(v->as_string());
    }
    return std::string(text);
  });
}

Result<std::shared_ptr<ReportUploadClient>> ReportUploadClient::New(std::string_view cloud_url,
                                                                    std::string_view public_url,
                                                                    std::string sign_secret, Options opts) {
  auto base = CloudBaseURL(cloud_url, "parse zarnexnet url");
  if (!base) return Fail(base.error());
  std::string origin;
  if (!public_url.empty()) {
    auto o = PublicOrigin(public_url, "parse zarnexnet public url");
    if (!o) return Fail(o.error());
    origin = std::move(*o);
  }
  auto c = std::shared_ptr<ReportUploadClient>(
      new ReportUploadClient(std::move(*base), std::move(origin), std::move(sign_secret), std::move(opts)));
  if (!c->base_.empty()) {
    std::vector<openapi::ClientOption> options;
    options.push_back(openapi::WithHTTPClient(std::make_shared<const httpclient::Client>(httpclient::ClientOptions{
        .timeout = c->opts_.call_limit, .follow_redirects = false, .transport = c->opts_.transport})));
    if (!c->opts_.service_token.empty()) {
      options.push_back(
          openapi::WithRequestEditorFn([token = c->opts_.service_token](const Context&, httpclient::Request& r) {
            r.header.Set("X-Service-Token", token);
            return Error();
          }));
    }
    options.push_back(openapi::WithRequestEditorFn(ReplyBound(c->opts_.max_reply_bytes)));
    auto api = reroz::Client::New(c->base_ + "/", options);
    if (!api) return Fail(Errorf("parse zarnexnet url: {}", api.error()));
    c->api_ = std::move(*api);
  }
  return c;
}

ReportUploadClient::ReportUploadClient(std::string base, std::string public_origin, std::string secret, Options opts)
    : base_(std::move(base)),
      public_origin_(std::move(public_origin)),
      secret_(std::move(secret)),
      opts_(std::move(opts)) {}

Result<std::string> ReportUploadClient::UploadFile(std::string_view user_reroz_id, std::string_view file_name,
                                                   std::string_view bytes) {
  if (base_.empty()) return Fail(Errorf("upload file: {}", NewError("no cloud URL is configured")));
  if (public_origin_.empty()) return Fail(Errorf("upload file: {}", NewError("no public cloud URL is configured")));
  // A link without its signature would be refused by the upload service: store nothing.
  if (secret_.empty()) return Fail(Errorf("upload file: {}", NewError("no upload sign secret is configured")));
  const auto lifetime = opts_.file_lifetime.value_or(std::chrono::hours(24));
  const auto expire = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() +
                                                               std::chrono::duration_cast<std::chrono::seconds>(lifetime));
  static constexpr Operation kUpload{"POST", "/zc/v1/uploader/uploadReport", "uploadFile", {"result", "statusCode"}};
  reroz::UploadFileParams p;
  p.ExpireTime = fmt::format("{:%Y%m%dT%H%M%S}", expire);
  p.FileSize = static_cast<int64_t>(bytes.size());
  p.Name = std::string(file_name);
  p.UserId = std::string(user_reroz_id);
  // The cloud away for a moment (restarting: nothing listens, or the proxy before it answers 502,
  // 503 or 504) is waited out, for up to away_limit: the firing's report is exported already and
  // its mails are not made again if this store fails. A second store of one file after an answer
  // that was lost costs only a file that expires.
  auto r = AskWhileAway<reroz::UploadFileResponse>(opts_.away_limit, [&](int& status) {
    return Exchange(
        [&] {
          auto raw = api_->UploadFileWithBody(Context::Background(), &p, "application/octet-stream", std::string(bytes));
          if (raw) status = raw->status_code;
          return raw;
        },
        reroz::ParseUploadFileResponse, kUpload, {{400}, {500}});
  });
  if (!r) return Fail(Errorf("upload file: {}", r.error()));
  return Link(*r);
}

Result<std::string> ReportUploadClient::Link(const reroz::UploadFileResponse& r) const {
  const std::string key = r.JSON200 ? r.JSON200->FileKey : std::string();
  if (key.empty()) return Fail(Errorf("upload file: {}", NewError("the answer holds no file key")));
  return fmt::format("{}/api/v1/uploader/file/{}?uploaderSign={}", public_origin_, http::PathEscape(key),
                     encryption::HMACSHA256URLBase64(secret_, key));
}

}  // namespace zc::data::client
