#include "cloud/model/site.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <chrono>

#include <fmt/format.h>

#include "cloud/errors/apperror.h"
#include "cloud/model/textutil.h"
#include "common/json/codec.h"
#include "common/utf8.h"

namespace zc::model {

namespace {

constexpr size_t kMaxDeviceFieldChars = 200;

// Trims the text in place; more than 200 characters gives the field's validation error.
Error CheckDeviceField(std::string& v, const char* key, const char* desc, const char* cause) {
  if (v.empty()) return {};
  v = std::string(text::TrimSpace(v));
  if (utf8::Characters(v) > kMaxDeviceFieldChars) return apperror::NewValidationError(key, desc, NewError(cause));
  return {};
}

constexpr ContainerStatus kAllStatuses[] = {
    ContainerStatus::NotCreated, ContainerStatus::Creating,     ContainerStatus::Updating,
    ContainerStatus::Deleting,   ContainerStatus::Activating,   ContainerStatus::Deactivating,
    ContainerStatus::Encrypting, ContainerStatus::Active,       ContainerStatus::NotActive,
    ContainerStatus::Error,      ContainerStatus::Deleted,
};

std::vector<ContainerStatus> StatusesWhere(bool (*pred)(ContainerStatus)) {
  std::vector<ContainerStatus> out;
  for (auto s : kAllStatuses) {
    if (pred(s)) out.push_back(s);
  }
  return out;
}

}  // namespace

std::span<const ContainerStatus> AllContainerStatuses() { return kAllStatuses; }

std::string_view ToString(ContainerStatus s) {
  switch (s) {
    case ContainerStatus::NotCreated: return "not_created";
    case ContainerStatus::Creating: return "creating";
    case ContainerStatus::Updating: return "updating";
    case ContainerStatus::Deleting: return "deleting";
    case ContainerStatus::Activating: return "activating";
    case ContainerStatus::Deactivating: return "deactivating";
    case ContainerStatus::Encrypting: return "encrypting";
    case ContainerStatus::Active: return "active";
    case ContainerStatus::NotActive: return "not_active";
    case ContainerStatus::Error: return "error";
    case ContainerStatus::Deleted: return "deleted";
  }
  return "";
}

Result<ContainerStatus> ParseContainerStatus(std::string_view text) {
  for (auto s : kAllStatuses) {
    if (ToString(s) == text) return s;
  }
  return Fail(NewError(fmt::format("unknown container status \"{}\"", text)));
}

bool IsInProgress(ContainerStatus s) {
  switch (s) {
    case ContainerStatus::Creating:
    case ContainerStatus::Updating:
    case ContainerStatus::Deleting:
    case ContainerStatus::Activating:
    case ContainerStatus::Deactivating:
    case ContainerStatus::Encrypting: return true;
    default: return false;
  }
}

bool IsReadyToAddDevices(ContainerStatus s) {
  return s != ContainerStatus::NotCreated && s != ContainerStatus::Error && s != ContainerStatus::Creating;
}

const std::vector<ContainerStatus>& InProgressContainerStatuses() {
  static const std::vector<ContainerStatus> set = StatusesWhere(&IsInProgress);
  return set;
}

const std::vector<ContainerStatus>& ReadyToAddDevicesContainerStatuses() {
  static const std::vector<ContainerStatus> set = StatusesWhere(&IsReadyToAddDevices);
  return set;
}

std::vector<std::shared_ptr<ContainerVideoDeviceStream>> ContainerVideoDevice::GetStreamsAsList() const {
  std::vector<std::shared_ptr<ContainerVideoDeviceStream>> out;
  for (const auto& ch : Channels) {
    if (!ch) continue;
    out.insert(out.end(), ch->Streams.begin(), ch->Streams.end());
  }
  return out;
}

int64_t Container::FullCamerasAmount() const {
  int64_t n = 0;
  for (const auto& d : VideoDevices) {
    if (d) n += d->ChannelsCount;
  }
  return n;
}

int64_t Container::GetArchiveDepthDaysForVideoDevicesWithID(int64_t deviceID) const {
  for (const auto& d : VideoDevices) {
    if (d && d->ID == deviceID) return d->ArchiveDepthDays;
  }
  return 0;
}

bool DeviceTunnel::IsExpired() const { return ExpiresAt && Time::Now() > *ExpiresAt; }

bool DeviceTunnel::IsActive() const {
  return (!ExpiresAt || *ExpiresAt == Time{}) && Type && !Type->empty();
}

bool ListUserDevice::IsOffline() const {
  if (Online) return false;
  if (!ExpiresAt) return true;
  return !(*ExpiresAt > Time::Now());
}

bool ListUserDevice::NotAdded() const { return ExpiresAt && *ExpiresAt > Time::Now(); }

std::vector<FilterListUserDeviceFn> BuildDeviceInMemoryFilters(const MemoryFilterParams& p) {
  std::vector<FilterListUserDeviceFn> out;
  if (p.DeviceStatus) {
    if (*p.DeviceStatus == "online") out.emplace_back([](const ListUserDevice* d) { return d->IsOnline(); });
    else if (*p.DeviceStatus == "offline") out.emplace_back([](const ListUserDevice* d) { return d->IsOffline(); });
    else out.emplace_back([](const ListUserDevice* d) { return d->NotAdded(); });
  }
  if (p.LostToken) {
    if (*p.LostToken) out.emplace_back([](const ListUserDevice* d) { return d->HasLostToken(); });
    else out.emplace_back([](const ListUserDevice* d) { return d->NoLostToken(); });
  }
  return out;
}

std::string AuthDeviceError::Message() const {
  if (Err) return fmt::format("auth device error with key: {} and description: {}", Key, Err.Message());
  return fmt::format("auth device error with key: {}", Key);
}

std::vector<zc::Error> AuthDeviceError::Causes() const {
  if (Err) return {Err};
  return {};
}

Error UpdateDeviceParams::Validate() {
  if (auto err = CheckDeviceField(Name, "error.bad.name.for.device", "bad name for device", "device.name.too.long"))
    return err;
  if (auto err =
          CheckDeviceField(Login, "error.bad.login.for.device", "bad login for device", "device.login.too.long"))
    return err;
  return CheckDeviceField(Password, "error.bad.password.for.device", "bad password for device",
                          "device.password.too.long");
}

Result<std::string> TruncateMACAddress(std::string_view mac) {
  std::string out;
  out.reserve(12);
  for (char c : mac) {
    if (c == ':' || c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c)) || out.size() == 12) return Fail(NewError("invalid MAC address"));
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  if (out.size() != 12) return Fail(NewError("invalid MAC address"));
  return out;
}

namespace {

bool IsHostLabel(std::string_view l) {
  if (l.empty() || l.size() > 63) return false;
  auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  if (!alnum(l.front()) || !alnum(l.back())) return false;
  for (char c : l) {
    if (!alnum(c) && c != '-') return false;
  }
  return true;
}

bool IsHostName(std::string_view h) {
  if (h.empty()) return false;
  for (size_t start = 0;;) {
    size_t dot = h.find('.', start);
    if (!IsHostLabel(h.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool IsIPAddress(std::string_view h, bool v6) {
  if (h.empty() || h.size() >= INET6_ADDRSTRLEN) return false;
  std::string text(h);
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), buf) == 1;
}

bool IsPort(std::string_view p) {
  if (p.empty()) return true;
  if (p.size() > 5) return false;
  int v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535;
}

}  // namespace

bool IsValidNTPAddress(std::string_view addr) {
  if (addr.empty()) return false;
  if (addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || !IsIPAddress(addr.substr(1, close - 1), true)) return false;
    std::string_view rest = addr.substr(close + 1);
    if (rest.empty()) return true;
    return rest.front() == ':' && IsPort(rest.substr(1));
  }
  if (IsIPAddress(addr, true)) return true;
  std::string_view host = addr, port;
  bool withPort = false;
  if (size_t colon = addr.rfind(':'); colon != std::string_view::npos) {
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    withPort = true;
  }
  if (withPort && !IsPort(port)) return false;
  return IsIPAddress(host, false) || IsHostName(host);
}

bool QueryParamsGetVideoDevices::Validate() const {
  if (SortParams.DataType) {
    const std::string& dt = *SortParams.DataType;
    const std::string* row = SortParams.RowName.get();
    if (dt == "device") {
      if (row == nullptr || (*row != "name" && *row != "address")) return false;
    } else if (dt == "domain") {
      if (row == nullptr || *row != "name") return false;
    } else {
      return false;
    }
  }
  if (DBFilterParams.StartDate && DBFilterParams.EndDate) {
    using namespace std::chrono_literals;
    if (DBFilterParams.StartDate->Truncate(1ms) > DBFilterParams.EndDate->Truncate(1ms)) return false;
  }
  return true;
}

}  // namespace zc::model

void zc::json::Codec<zc::model::ContainerStatus>::Write(Writer& w, const zc::model::ContainerStatus& v) {
  w.String(zc::model::ToString(v));
}

zc::Error zc::json::Codec<zc::model::ContainerStatus>::Read(const Reader& r, zc::model::ContainerStatus& out) {
  if (!r.value.is_string()) return ReadError(r.path, "string", r.value);
  auto s = zc::model::ParseContainerStatus(std::string_view(r.value.get_string()));
  if (!s) return s.error();
  out = *s;
  return {};
}

void zc::pg::Codec<zc::model::ContainerStatus>::Encode(const zc::model::ContainerStatus& v, Arg& out) {
  out.data = std::string(zc::model::ToString(v));
}

zc::Error zc::pg::Codec<zc::model::ContainerStatus>::Decode(std::string_view text, zc::model::ContainerStatus& out) {
  auto s = zc::model::ParseContainerStatus(text);
  if (!s) return s.error();
  out = *s;
  return {};
}

ZC_JSON_INSTANTIATE(zc::model::Site);
ZC_JSON_INSTANTIATE(zc::model::Container);
ZC_JSON_INSTANTIATE(zc::model::DeviceTunnel);
ZC_JSON_INSTANTIATE(zc::model::DomainDeviceBind);
