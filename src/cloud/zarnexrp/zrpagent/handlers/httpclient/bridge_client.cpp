#include "cloud/zarnexrp/zrpagent/handlers/httpclient/bridge_client.h"

#include "common/httpclient/client.h"
#include "common/json/codec.h"

ZC_JSON_INSTANTIATE(zc::zrpagent::httpclient::UpdateDeviceFirmwareParams);

namespace zc::zrpagent::httpclient {

namespace hc = zc::httpclient;

const Error& ErrDeviceFailed() {
  static const Error& e = *new Error(NewError("the device failed the request"));
  return e;
}

namespace {
constexpr std::string_view kBridgePrefix = "/api/v1/bridge";
constexpr std::string_view kMaintainPrefix = "/maintain/api/v1/maintain";
constexpr std::string_view kAgentPrefix = "_zarnexcloud";
}  // namespace

std::string BridgeURLs::NTPPath() const { return fmt::format("{}/ntp", kBridgePrefix); }
std::string BridgeURLs::TimeZonePath() const { return fmt::format("{}/timezone", kBridgePrefix); }
std::string BridgeURLs::RebootDevicePath() const { return fmt::format("{}/reboot", kMaintainPrefix); }
std::string BridgeURLs::UpdateDevicePath() const { return fmt::format("{}/update", kMaintainPrefix); }
std::string BridgeURLs::PtyPath() const { return fmt::format("{}/pty", kBridgePrefix); }
std::string BridgeURLs::AgentMessagePath() const { return fmt::format("/{}/agentMessage", kAgentPrefix); }
std::string BridgeURLs::DomainInfoPath() const { return fmt::format("/{}/domainInfo", kAgentPrefix); }
std::string BridgeURLs::FullURL(std::string_view host, std::string_view path) const {
  return "http://" + std::string(host) + std::string(path);
}

BridgeClient::BridgeClient(std::shared_ptr<hc::Transport> transport) : urls_(std::make_shared<BridgeURLs>()) {
  hc::ClientOptions o;
  o.timeout = std::chrono::minutes(30);
  o.follow_redirects = false;
  o.transport = std::move(transport);
  http_ = std::make_shared<hc::Client>(o);
}

BridgeClient::~BridgeClient() = default;

namespace {

// The failure of a call, worded as before, marked as the device's.
Error Failed(std::string_view what, const Error& err) {
  return WrapWithText(fmt::format("{}: {}", what, err.Message()), {err, ErrDeviceFailed()});
}

// A request under a neutral context: the caller's deadline and cancellation do not reach it.
hc::Request BridgeRequest(const BridgeURLs& urls, const model::ConnectionInfo& conn, std::string method,
                          const std::string& path) {
  hc::Request req;
  req.method = std::move(method);
  req.url = urls.FullURL(conn.ZRPInstanceS2SAddress, path);
  req.ctx = Context::Background();
  req.max_body_bytes = BridgeClient::kMaxAnswerBytes;
  req.header.Set("X-Reroz-Connkey", conn.ConnKey);
  return req;
}

}  // namespace

Result<zrpmodels::NTPInfo> BridgeClient::GetNTP(const Context&, const model::ConnectionInfo& conn) const {
  auto req = BridgeRequest(*urls_, conn, "GET", urls_->NTPPath());
  zrpmodels::NTPInfo info;
  if (auto err = hc::DoHTTPJsonWithClient(*http_, req, &info); err) return Fail(Failed("failed get ntp", err));
  return info;
}

Error BridgeClient::SetNTP(const Context&, const model::ConnectionInfo& conn, const zrpmodels::NTPInfo& info) const {
  auto req = BridgeRequest(*urls_, conn, "POST", urls_->NTPPath());
  req.body = json::Marshal(info);
  if (auto err = hc::DoHTTPJsonWithClient(*http_, req, static_cast<zrpmodels::NTPInfo*>(nullptr)); err)
    return Failed("failed set ntp", err);
  return {};
}

Result<zrpmodels::TimeZoneInfo> BridgeClient::GetTimeZone(const Context&, const model::ConnectionInfo& conn) const {
  auto req = BridgeRequest(*urls_, conn, "GET", urls_->TimeZonePath());
  zrpmodels::TimeZoneInfo info;
  if (auto err = hc::DoHTTPJsonWithClient(*http_, req, &info); err)
    return Fail(Failed("failed get time zone", err));
  return info;
}

Error BridgeClient::SetTimeZone(const Context&, const model::ConnectionInfo& conn,
                                const zrpmodels::TimeZoneInfo& info) const {
  auto req = BridgeRequest(*urls_, conn, "POST", urls_->TimeZonePath());
  req.body = json::Marshal(info);
  if (auto err = hc::DoHTTPJsonWithClient(*http_, req, static_cast<zrpmodels::TimeZoneInfo*>(nullptr)); err)
    return Failed("failed set time zone", err);
  return {};
}

Error BridgeClient::RebootDevice(const Context&, const model::ConnectionInfo& conn) const {
  auto req = BridgeRequest(*urls_, conn, "POST", urls_->RebootDevicePath());
  if (auto err = hc::DoHTTPJsonWithClient(*http_, req); err) return Failed("failed reboot device", err);
  return {};
}

Error BridgeClient::UpdateDeviceFirmware(const Context&, const model::ConnectionInfo& conn,
                                         const std::string& url) const {
  auto req = BridgeRequest(*urls_, conn, "POST", urls_->UpdateDevicePath());
  req.header.Set("Content-Type", "application/json");
  req.body = json::Marshal(UpdateDeviceFirmwareParams{url});
  if (auto err = hc::DoHTTPJsonWithClient(*http_, req); err) return Failed("failed update device firmware", err);
  return {};
}

}  // namespace zc::zrpagent::httpclient
