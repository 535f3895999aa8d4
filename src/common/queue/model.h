// Subscription settings and the message records that the programs exchange through the queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/error.h"
#include "common/json/record.h"

namespace zc::queue::model {

// Where a new consumer starts. Any value other than these two may be stored; each back end maps
// it (JetStream: everything but DeliverNewPolicy means "all"; Streaming: everything but
// DeliverAllPolicy means "new").
enum EventsDeliverPolicy : int64_t {
  DeliverNewPolicy = 0,
  DeliverAllPolicy = 1,
};

// The settings of one subscription. The back ends write their defaults back into it.
struct ListenEventParams {
  // JetStream: most messages per pull (0 means 100). Streaming: most unacknowledged messages in
  // flight per subscription (0 means 1).
  int64_t EventsBatchSizeCount = 0;
  // How many messages of the subscription are handled at once; at least 1.
  int64_t HandleInNumberThreads = 1;
  model::EventsDeliverPolicy EventsDeliverPolicy = DeliverNewPolicy;
  // JetStream: how long the server waits for a delivered message's settlement before it offers
  // the message again (0: 15 minutes), and how many delivered messages may wait for theirs at
  // once (0: the server's default). A receiver that settles late (after a batch is stored) sets
  // both to fit what it holds.
  std::chrono::milliseconds AckWait{0};
  int64_t MaxAckPending = 0;
};

inline constexpr std::string_view UserCreateSubject = "reroz.user.create";
inline constexpr std::string_view UserDeleteSubject = "reroz.user.delete";
inline constexpr std::string_view PolicyChangeSubject = "reroz.domain.policy.change";
inline constexpr std::string_view VmsAlertsSubject = "zd.vms.alerts";

struct UserCreateEvent {
  int64_t UserID = 0;
  std::string UserName;
  int64_t OrgID = 0;
  std::string OrgName;
  friend bool operator==(const UserCreateEvent&, const UserCreateEvent&) = default;
};

struct UserDeleteEvent {
  int64_t UserID = 0;
  friend bool operator==(const UserDeleteEvent&, const UserDeleteEvent&) = default;
};

// The kinds of a policy change ("type").
inline constexpr std::string_view PolicyCreatedType = "zdEventCreatePolicy";
inline constexpr std::string_view PolicyDeletedType = "zdEventDeletePolicy";

struct PolicyChangeEvent {
  int64_t PolicyID = 0;
  int64_t EditorID = 0;
  std::optional<std::vector<int64_t>> UserIDs;    // null when never filled
  std::optional<std::vector<int64_t>> DomainIDs;  // null when never filled
  std::string Type;
  friend bool operator==(const PolicyChangeEvent&, const PolicyChangeEvent&) = default;
};

// The change that ends the users' access to the domains: the tunnel servers drop the answers they
// keep for those users there, and ask again on their next request.
inline PolicyChangeEvent AccessEndedEvent(std::vector<int64_t> userIDs, std::vector<int64_t> domainIDs) {
  return {.UserIDs = std::move(userIDs), .DomainIDs = std::move(domainIDs), .Type = std::string(PolicyDeletedType)};
}

// A loose JSON object (an alert as the VMS sent it), kept as its compact JSON text. Reading
// accepts only an object; writing emits the text as it stands.
struct LooseObject {
  std::string json = "{}";
  friend bool operator==(const LooseObject&, const LooseObject&) = default;
};

struct VmsAlerts {
  int64_t DomainID = 0;
  std::optional<std::vector<LooseObject>> Events;  // null when never filled
  friend bool operator==(const VmsAlerts&, const VmsAlerts&) = default;
};

// JSON forms (exact keys; nothing omitted).
std::string ToJSON(const UserCreateEvent& e);
std::string ToJSON(const UserDeleteEvent& e);
std::string ToJSON(const PolicyChangeEvent& e);
std::string ToJSON(const VmsAlerts& e);
Error FromJSON(std::string_view text, UserCreateEvent& out);
Error FromJSON(std::string_view text, UserDeleteEvent& out);
Error FromJSON(std::string_view text, PolicyChangeEvent& out);
Error FromJSON(std::string_view text, VmsAlerts& out);

}  // namespace zc::queue::model

template <>
struct zc::json::Describe<zc::queue::model::UserCreateEvent> {
  using T = zc::queue::model::UserCreateEvent;
  static constexpr auto fields = zc::Fields(Field("userID", &T::UserID), Field("userName", &T::UserName),
                                                 Field("orgID", &T::OrgID), Field("orgName", &T::OrgName));
};

template <>
struct zc::json::Describe<zc::queue::model::UserDeleteEvent> {
  using T = zc::queue::model::UserDeleteEvent;
  static constexpr auto fields = zc::Fields(Field("userId", &T::UserID));
};

template <>
struct zc::json::Describe<zc::queue::model::PolicyChangeEvent> {
  using T = zc::queue::model::PolicyChangeEvent;
  static constexpr auto fields =
      zc::Fields(Field("policyId", &T::PolicyID), Field("editorId", &T::EditorID),
                      Field("userIds", &T::UserIDs), Field("domainIds", &T::DomainIDs), Field("type", &T::Type));
};

template <>
struct zc::json::Describe<zc::queue::model::VmsAlerts> {
  using T = zc::queue::model::VmsAlerts;
  static constexpr auto fields = zc::Fields(Field("domainID", &T::DomainID), Field("events", &T::Events));
};
