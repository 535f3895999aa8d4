// zarnexdata's clients for the mail delivery of scheduled reports: the report exporter, which
// renders reports, dashboards and monitoring pages into a zip archive (its answer is the Base64
// text of the archive), and the cloud's upload of that archive for a user, whose download link is
// signed with the upload sign secret.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/httpclient/client.h"
#include "data/client/operation.h"
#include "data/scheduler/delivery.h"

namespace zc::data::client::reroz {
class Client;
struct UploadFileResponse;
}

namespace zc::data::client {

// The most bytes of archive text one export answers (an archive of 192 MiB).
inline constexpr size_t kMaxArchiveTextBytes = 256u << 20;
// How long a firing's peer that is away for a moment (the exporter, the cloud) is asked again.
inline constexpr std::chrono::milliseconds kAwayLimit{30000};

class ExporterRestClient final : public scheduler::ExporterClient {
 public:
  // The exporter's address, the longest wait of one export, the most bytes of its answer (a
  // longer one fails) and how long an exporter that does not take the call (refused connections;
  // 502, 503, 504) is asked again, with pauses from 250 ms doubling up to 4 s. Error: "parse
  // exporter url: %w".
  static Result<std::shared_ptr<ExporterRestClient>> New(std::string_view url, std::chrono::seconds timeout,
                                                         std::shared_ptr<httpclient::Transport> transport = {},
                                                         size_t max_reply_bytes = kMaxArchiveTextBytes,
                                                         std::chrono::milliseconds away_limit = kAwayLimit);
  // POST /export with {"userId","userRerozId","teamId","timezone"?,"format","locale"?,"reportsIds",
  // "dashboardsIds","monitoringIds"}: the answer's text. An exporter away for a moment is asked
  // again (away_limit). Error: "export reports: %w".
  Result<std::string> ExportReports(const scheduler::ExportRequest& req) override;

 private:
  ExporterRestClient(std::string base, std::chrono::seconds timeout, std::shared_ptr<httpclient::Transport> transport,
                     size_t max_reply_bytes, std::chrono::milliseconds away_limit);
  std::string base_;
  std::chrono::seconds timeout_;
  size_t max_reply_bytes_;
  std::chrono::milliseconds away_limit_;
  httpclient::Client http_;
};

class ReportUploadClient final : public scheduler::ZnClient {
 public:
  struct Options {
    std::string service_token;  // X-Service-Token of the cloud's service routes
    std::optional<std::chrono::nanoseconds> file_lifetime;  // 24 hours when absent
    std::chrono::milliseconds call_limit{300000};
    size_t max_reply_bytes = kMaxReplyBytes;  // a longer answer fails
    std::shared_ptr<httpclient::Transport> transport;
    // How long a cloud that does not take the upload (refused connections; 502, 503, 504) is
    // asked again, with pauses from 250 ms doubling up to 4 s.
    std::chrono::milliseconds away_limit = kAwayLimit;
  };
  // The cloud's API address, its public address (the host of download links) and the secret that
  // signs them. Errors: "parse zarnexnet url: %w", "parse zarnexnet public url: %w".
  static Result<std::shared_ptr<ReportUploadClient>> New(std::string_view cloud_url, std::string_view public_url,
                                                         std::string sign_secret, Options opts);
  // POST /zc/v1/uploader/uploadReport with the bytes; the download link
  // "<public scheme and host>/api/v1/uploader/file/<escaped key>?uploaderSign=<sign>". A cloud
  // away for a moment is asked again (Options::away_limit). Error: "upload file: %w".
  Result<std::string> UploadFile(std::string_view user_reroz_id, std::string_view file_name,
                                 std::string_view bytes) override;

 private:
  ReportUploadClient(std::string base, std::string public_origin, std::string secret, Options opts);
  Result<std::string> Link(const reroz::UploadFileResponse& r) const;
  std::string base_;
  std::string public_origin_;
  std::string secret_;
  Options opts_;
  // The client generated from the cloud routes' description (null without a cloud URL).
  std::shared_ptr<reroz::Client> api_;
};

}  // namespace zc::data::client
