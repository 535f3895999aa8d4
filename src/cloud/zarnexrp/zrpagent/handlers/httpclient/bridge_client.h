// The back end's client of a device bridge reached through a tunnel connection: NTP and time-zone
// settings, reboot and firmware update. Requests go over plain HTTP to the internal address of
// the tunnel server that holds the device's connection, named in X-Reroz-Connkey. They run
// under a neutral context (only the sender's 30-minute limit ends them), are never retried and
// never follow redirects; statuses 200 to 399 succeed. No answer is read past kMaxAnswerBytes.
// Every failure of a call carries ErrDeviceFailed(): the device, or its tunnel, did not carry it
// out (an error status, an answer that does not read or runs on too long, no answer at all).
#pragma once

#include <memory>
#include <string>

#include "cloud/model/connection.h"
#include "cloud/zarnexrp/zrpmodels/bridge.h"
#include "common/context.h"
#include "common/error.h"

namespace zc::httpclient {
class Client;
class Transport;
}

namespace zc::zrpagent::httpclient {

// The fixed paths of the bridge, maintenance and agent routes.
class BridgeURLs {
 public:
  std::string NTPPath() const;             // /api/v1/bridge/ntp
  std::string TimeZonePath() const;        // /api/v1/bridge/timezone
  std::string RebootDevicePath() const;    // /maintain/api/v1/maintain/reboot
  std::string UpdateDevicePath() const;    // /maintain/api/v1/maintain/update
  std::string PtyPath() const;             // /api/v1/bridge/pty
  std::string AgentMessagePath() const;    // /_zarnexcloud/agentMessage
  std::string DomainInfoPath() const;      // /_zarnexcloud/domainInfo
  // "http://" + host + path
  std::string FullURL(std::string_view host, std::string_view path) const;
};

// "the device failed the request": the mark of every failed call of BridgeClient, found with
// zc::Is through the callers' wrappers.
const Error& ErrDeviceFailed();

struct UpdateDeviceFirmwareParams {
  std::string URL;  // "url", always written
};

class BridgeClient {
 public:
  // The most bytes of a bridge's answer that are read: its settings and its list of time zones
  // take a few kilobytes. A longer answer (a device that sends on and on) fails the call, and
  // what it sent is not kept.
  static constexpr size_t kMaxAnswerBytes = size_t{1} << 20;

  // Null transport: the process's own.
  explicit BridgeClient(std::shared_ptr<zc::httpclient::Transport> transport = nullptr);
  ~BridgeClient();

  Result<zrpmodels::NTPInfo> GetNTP(const Context& ctx, const model::ConnectionInfo& conn) const;
  Error SetNTP(const Context& ctx, const model::ConnectionInfo& conn, const zrpmodels::NTPInfo& info) const;
  Result<zrpmodels::TimeZoneInfo> GetTimeZone(const Context& ctx, const model::ConnectionInfo& conn) const;
  Error SetTimeZone(const Context& ctx, const model::ConnectionInfo& conn, const zrpmodels::TimeZoneInfo& info) const;
  Error RebootDevice(const Context& ctx, const model::ConnectionInfo& conn) const;
  Error UpdateDeviceFirmware(const Context& ctx, const model::ConnectionInfo& conn, const std::string& url) const;

 private:
  std::shared_ptr<BridgeURLs> urls_;
  std::shared_ptr<const zc::httpclient::Client> http_;
};

}  // namespace zc::zrpagent::httpclient

template <>
struct zc::json::Describe<zc::zrpagent::httpclient::UpdateDeviceFirmwareParams> {
  static constexpr auto fields =
      zc::Fields(Field("url", &zc::zrpagent::httpclient::UpdateDeviceFirmwareParams::URL));
};
