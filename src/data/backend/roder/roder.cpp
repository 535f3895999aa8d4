/*
 * Keeps accounts and their report copies in step with queue events about customers, cloud users
 * and role presets. Start subscribes one client per subject, and each message runs through Handle,
 * which decodes it, counts it and calls the work for its kind. The returned error steers the
 * queue: none settles the message, Undeliverable drops it, and any other has it handed again. The
 * work must therefore bear being repeated after stopping halfway, and the order of its steps is
 * chosen for that. Creation and deletion of a cloud user travel on separate subjects and can
 * arrive in either order, which the early-deletion note settles.
 */
#include "data/backend/roder/roder.h"

#include "common/json/codec.h"
#include "common/queue/backend.h"
#include "common/queue/model.h"
#include "data/logger/logger.h"

namespace zc::data::backend::roder {
namespace {

// OrgID becomes the RerozID of the team and UserID that of the user. TazoCustomerID serves as the
// team's name, since the event carries no other.
struct CreateCustomerEvent {
  int64_t UserID = 0;
  int64_t OrgID = 0;
  std::string UserName;
  std::string TazoCustomerID;
};
struct DeleteCustomerEvent {
  int64_t OrgID = 0;
  std::string TazoCustomerID;
};
// Carried by both the bind and the unbind event; the subject tells which is meant.
struct RolePreset {
  int64_t OrgID = 0;
  std::string PresetID;
};

}  // namespace
}  // namespace zc::data::backend::roder

// The specialisations must stand in an enclosing namespace of zc::json, which is why the roder
// namespace is closed above and opened again below. The event types stay reachable, because an
// unnamed namespace is visible throughout its own source file. The key texts have to match the
// messages letter for letter, mixed endings such as "orgID" and "tazoCustomerId" included.
template <>
struct zc::json::Describe<zc::data::backend::roder::CreateCustomerEvent> {
  using T = zc::data::backend::roder::CreateCustomerEvent;
  static constexpr auto fields = zc::Fields(Field("userID", &T::UserID), Field("orgID", &T::OrgID),
                                            Field("userName", &T::UserName), Field("tazoCustomerId", &T::TazoCustomerID));
};
template <>
struct zc::json::Describe<zc::data::backend::roder::DeleteCustomerEvent> {
  using T = zc::data::backend::roder::DeleteCustomerEvent;
  static constexpr auto fields = zc::Fields(Field("orgID", &T::OrgID), Field("tazoCustomerId", &T::TazoCustomerID));
};
template <>
struct zc::json::Describe<zc::data::backend::roder::RolePreset> {
  using T = zc::data::backend::roder::RolePreset;
  static constexpr auto fields = zc::Fields(Field("orgID", &T::OrgID), Field("presetID", &T::PresetID));
};

namespace zc::data::backend::roder {
namespace {

constexpr Rights kAllRights{true, true, true};
constexpr int64_t kBatchSize = 10;

// The frame every handler follows: the opening line, the decode, the count, the work, and the
// failure line and count. A payload that does not decode, or a creation that fails its checks,
// can never be handled: it is marked so, and the queue drops it at once rather than handing it
// again (and counting it again) until its deliveries are spent. A failed work is handed again.
template <class Event>
Error Handle(const Services& s, std::string_view subject, std::string_view payload, std::string_view opening,
             std::string_view decode_line, std::string_view decode_text, std::string_view failure_line,
             const std::function<Error(const Event&)>& work, const std::function<Error(const Event&)>& check = {}) {
  logger::Log().WithField("events_data", std::string(payload)).Debug(opening);
  Event ev;
  // A payload that fails here is not counted at all, neither as an event nor as an error.
  if (auto err = json::UnmarshalInto(payload, ev); err) {
    logger::Log().Error(decode_line);
    return zc::queue::Undeliverable(Errorf("{}: {}", decode_text, err));
  }
  // Metrics are optional. Counting is per delivery, not per message: one that fails twice and then
  // succeeds adds three events and two errors.
  if (s.metrics) s.metrics->RegisterEvent(subject);
  // Empty unless the caller passes one. A message that fails its check has been counted as an
  // event, but is not counted as an error.
  if (check) {
    if (auto err = check(ev); err) {
      logger::Log().WithError(err).Error("invalid user create event data");
      return zc::queue::Undeliverable(err);
    }
  }
  if (auto err = work(ev); err) {
    logger::Log().WithError(err).Error(failure_line);
    if (s.metrics) s.metrics->RegisterError(subject);
    // Returned without Undeliverable, which is what makes the queue hand the message again.
    return err;
  }
  return {};
}

}  // namespace

// The presets a new cloud user's team gets copies of, 20 in all, made in this order. Each must
// exist in the report store: one that cannot be read ends CreateUserWithReports with an error, and
// the presets after it wait for the next delivery. The views point at literals, so they stay valid
// for the life of the program.
const std::vector<std::string_view>& CloudUserPresets() {
  static const std::vector<std::string_view> kList = {
      "42b20f41-81e2-429d-bc3a-699b04f22e03", "00e2b668-af77-458c-acd9-78debc9e94da",
      "74e3b4a5-7c5e-4f09-b474-cdf3bb4d51aa", "c5335b44-8f38-4c45-ab22-38bb63f6f2b9",
      "68955233-314c-4ba8-946b-be188e5628bf", "71bfe27d-1465-4bb0-b7d4-fb7859c7907c",
      "29850751-b277-4943-b9cb-d8959fb93ab1", "5811d98e-eb1b-433d-8091-079b13e79c3c",
      "0ce5ee9c-a076-49cf-a971-4689439bff86", "4aeba262-c61b-4aa0-aa29-6e7e305cc2b4",
      "96205ba9-211e-4277-a746-601f5d488291", "6661af42-39e6-4266-9744-e50c5c1e0c5a",
      "f493d185-0ef1-410e-8785-d7273fc1a7d7", "33f12f32-6db8-47a2-9aa7-b07f51b8699a",
      "75850a1f-3411-494d-a042-b4c2ad0a81d4", "285e2164-e305-4dea-8217-7174729e46ba",
      "1a8841c5-e0eb-4a66-bdda-4bcc5edec2ed", "68f905ad-f247-4d78-b3c7-f781f2d3caa1",
      "685c8ec6-2f2f-4f5c-9a68-796901489e64", "7f43928d-e3f3-400c-8fde-fbf4af7cf6e5",
  };
  return kList;
}

// One shared error made on first use and never destroyed, so the reference stays valid even while
// other statics are torn down at exit.
const Error& ErrNoReportStore() {
  static const Error& e = *new Error(NewError("no report store in this build"));
  return e;
}

// Position i ties together clients_[i], kTexts[i] and kHandlers[i]. The clients must be given in
// the same order as the handlers listed here; two swapped clients would still start, but each
// would feed its messages to the wrong handler.
Error Service::Start() {
  static constexpr std::string_view kTexts[] = {
      "subscribe to vmsmanager create customer events", "subscribe to vmsmanager delete customer events",
      "subscribe to vmsmanager bind role preset events", "subscribe to vmsmanager unbind role preset events",
      "subscribe to cloud user create events", "subscribe to cloud user delete events"};
  using Fn = Error (Service::*)(const Context&, std::string_view);
  static constexpr Fn kHandlers[] = {
      &Service::ProcessVmsManagerCreateCustomerEvents, &Service::ProcessVmsManagerDeleteCustomerEvents,
      &Service::ProcessVmsManagerBindRolePresetEvents, &Service::ProcessVmsManagerUnbindRolePresetEvents,
      &Service::ProcessRerozUserCreateEvents,          &Service::ProcessRerozUserDeleteEvents};
  // Checked first, because the loop indexes the fixed arrays by the number of clients.
  if (clients_.size() != kSubjects.size()) return NewError("provisioning needs one queue client per subject");
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Kept before the first Subscribe, so that Stop can end the subscriptions already made when a
  // later one fails. If the third client fails, the first two stay subscribed until then.
  cancel_ = cancel;
  for (size_t i = 0; i < clients_.size(); ++i) {
    auto fn = kHandlers[i];
    // The callback holds a bare this, so the Service must outlive its subscriptions: call Stop
    // before destroying it.
    auto err = clients_[i]->Subscribe(ctx, kBatchSize,
                                      [this, fn](const Context& c, std::string_view body) { return (this->*fn)(c, body); });
    if (err) return Errorf("{}: {}", kTexts[i], err);
  }
  return {};
}

Error Service::Stop() {
  // Cancels the context shared by all subscriptions before unsubscribing them one by one. The
  // function is empty when Start was not run or stopped at its count check.
  if (cancel_) cancel_();
  for (auto& c : clients_) {
    if (auto err = c->Unsubscribe(); err) return Errorf("unsubscribe from queue: {}", err);
  }
  return {};
}

// Makes the account only; the reports of such a customer come with later bind events. No check is
// passed, so any payload that decodes goes on to CreateUser.
Error Service::ProcessVmsManagerCreateCustomerEvents(const Context& ctx, std::string_view payload) {
  return Handle<CreateCustomerEvent>(
      s_, kVmsManagerCreateCustomer, payload, "got vmsmanager customer create event",
      "failed decoding payload to vmsmanager customer create event", "unmarshal vmsmanager customer create event",
      "failed to handle vmsmanager customer create event",
      [&](const CreateCustomerEvent& e) { return CreateUser(ctx, e.OrgID, e.UserID, e.TazoCustomerID, e.UserName); });
}

// Goes straight to DeleteUser and leaves no early-deletion note, unlike the deletion of a cloud
// user. A customer without an account is therefore a failure, and the message is handed again.
Error Service::ProcessVmsManagerDeleteCustomerEvents(const Context& ctx, std::string_view payload) {
  return Handle<DeleteCustomerEvent>(
      s_, kVmsManagerDeleteCustomer, payload, "got vmsmanager customer delete event",
      "failed decoding payload to vmsmanager customer delete event", "unmarshal vmsmanager customer delete event",
      "failed to handle vmsmanager customer delete event",
      [&](const DeleteCustomerEvent& e) { return DeleteUser(ctx, e.OrgID); });
}

Error Service::ProcessVmsManagerBindRolePresetEvents(const Context& ctx, std::string_view payload) {
  return Handle<RolePreset>(
      s_, kVmsManagerBindRolePreset, payload, "got bind role preset event",
      "failed decoding payload to vmsmanager bind role preset event", "unmarshal vmsmanager bind role preset event",
      "failed to handle vmsmanager bind role preset event", [&](const RolePreset& e) -> Error {
        // A bind handled again (its first handling done, its message not yet settled) makes no
        // second copy.
        if (auto made = AddReportToUser(ctx, e.OrgID, e.PresetID, kAllRights, true); !made) {
          return Errorf("failed to add report to user: {}", made.error());
        }
        return {};
      });
}

// The reverse of a bind, by the same pair of team and preset.
Error Service::ProcessVmsManagerUnbindRolePresetEvents(const Context& ctx, std::string_view payload) {
  return Handle<RolePreset>(
      s_, kVmsManagerUnbindRolePreset, payload, "got unbind role preset event",
      "failed decoding payload to vmsmanager unbind role preset event", "unmarshal vmsmanager unbind role preset event",
      "failed to handle vmsmanager unbind role preset event",
      [&](const RolePreset& e) { return RemoveReportFromUser(ctx, e.OrgID, e.PresetID); });
}

// Makes the account together with its report copies. This is the one event whose fields are
// checked after decoding, since a missing key leaves a field at 0 or empty without failing the
// decode.
Error Service::ProcessRerozUserCreateEvents(const Context& ctx, std::string_view payload) {
  using Ev = zc::queue::model::UserCreateEvent;
  return Handle<Ev>(
      s_, kRerozUserCreate, payload, "got cloud user creation event", "failed decoding payload to user creation event",
      "unmarshal user creation event", "failed to handle user creation event",
      [&](const Ev& e) { return CreateUserWithReports(ctx, e.OrgID, e.UserID, e.OrgName, e.UserName); },
      [](const Ev& e) -> Error {
        // The first missing field ends the check: with OrgID 0 and an empty UserName the error
        // names OrgID alone. A failed check drops the message, as no later delivery could fill the
        // gap.
        if (e.OrgID == 0) return NewError("invalid user creation event: OrgID is empty");
        if (e.UserID == 0) return NewError("invalid user creation event: UserID is empty");
        if (e.OrgName.empty()) return NewError("invalid user creation event: OrgName is empty");
        if (e.UserName.empty()) return NewError("invalid user creation event: UserName is empty");
        return {};
      });
}

Error Service::ProcessRerozUserDeleteEvents(const Context& ctx, std::string_view payload) {
  using Ev = zc::queue::model::UserDeleteEvent;
  return Handle<Ev>(s_, kRerozUserDelete, payload, "got cloud user deletion event",
                    "failed decoding payload to user deletion event", "unmarshal user deletion event",
                    "failed to handle user deletion event", [&](const Ev& e) { return DeleteCloudUser(ctx, e.UserID); });
}

// Deletes the account, or notes the deletion when there is none yet. With no account, the first
// delivery finds no note, writes one and fails; the second finds the note and settles the message.
// If the account was committed in between, the second delivery deletes it in the ordinary way.
Error Service::DeleteCloudUser(const Context& ctx, int64_t team_reroz_id) {
  Error err = DeleteUser(ctx, team_reroz_id);
  // Success and every other failure leave here. The test relies on ErrUserNotFound still being
  // recognised by Is after DeleteUser has wrapped it with Errorf; a wrapping that lost it would
  // switch the note off.
  if (!err || !Is(err, account::ErrUserNotFound())) return err;
  // No account. When the cloud id never had one, its creation, on a subject of its own, is still
  // to come: the deletion is noted so that the creation makes none. The message still fails, and
  // is handed again, in case the creation was under way and its account not yet committed; handed
  // again, with its note kept and no account made meanwhile, it has nothing left to do.
  auto noted = s_.accounts->IsEarlyDeletionNoted(ctx, team_reroz_id);
  if (!noted) return Errorf("{}: {}", err, noted.error());
  if (*noted) {
    logger::Log().WithField("team_reroz_id", team_reroz_id).Debug("the deletion was noted before its account was made");
    return {};
  }
  // When the note cannot be written, both errors are returned and the next delivery tries again.
  if (auto e = s_.accounts->NoteEarlyDeletion(ctx, team_reroz_id); e) return Errorf("{}: {}", err, e);
  return err;
}

// Takes the team's id before the user's. Both are int64_t, so swapped arguments would compile and
// bind the account to the wrong ids.
Error Service::CreateUser(const Context& ctx, int64_t team_reroz_id, int64_t user_reroz_id, std::string_view team_name,
                          std::string_view user_name) {
  logger::Log()
      .WithField("team_reroz_id", team_reroz_id)
      .WithField("user_reroz_id", user_reroz_id)
      .WithField("user_name", std::string(user_name))
      .WithField("team_name", std::string(team_name))
      .Debug("trying to create a newuser with all reports");
  account::User u{.Name = std::string(user_name), .RerozID = user_reroz_id};
  account::Team t{.Name = std::string(team_name), .RerozID = team_reroz_id};
  if (auto err = s_.accounts->CreateUser(ctx, u, t, false, false); err) return Errorf("failed to create auser: {}", err);
  logger::Log().Debug("user successfully created");
  return {};
}

// Makes the account and then one copy per preset, so that a delivery can carry on where an earlier
// one stopped. Suppose the first delivery makes the account and 7 of 20 copies, then fails. On the
// next, CreateUser refuses, MadeEarlier confirms the account, the 7 presets are skipped and the
// other 13 copied, and the message settles. One more delivery would find nothing to do and return
// the refusal.
Error Service::CreateUserWithReports(const Context& ctx, int64_t team_reroz_id, int64_t user_reroz_id,
                                     std::string_view team_name, std::string_view user_name) {
  logger::Log()
      .WithField("team_reroz_id", team_reroz_id)
      .WithField("user_reroz_id", user_reroz_id)
      .WithField("user_name", std::string(user_name))
      .WithField("team_name", std::string(team_name))
      .Debug("trying to create a newuser with all reports");
  // The cloud user's deletion overtook this message: no account is made for a user the cloud has
  // deleted.
  auto early = s_.accounts->IsEarlyDeletionNoted(ctx, team_reroz_id);
  // Without knowing whether a note exists no account may be made, so a failed lookup ends the
  // delivery and leaves the question to the next.
  if (!early) return Errorf("failed to create user: {}", early.error());
  if (*early) {
    logger::Log()
        .WithField("team_reroz_id", team_reroz_id)
        .WithField("user_reroz_id", user_reroz_id)
        .Info("the cloud user was deleted before his account was made: none is made");
    return {};
  }
  account::User u{.Name = std::string(user_name), .RerozID = user_reroz_id};
  account::Team t{.Name = std::string(team_name), .RerozID = team_reroz_id};
  // The queue hands a message whose handling failed to the handler again. When the account is
  // there already, made by this cloud user's earlier delivery, the copies its team lacks are made
  // now; a message with nothing left to do is refused as before.
  const Error refused = s_.accounts->CreateUser(ctx, u, t, true, true);
  std::string resumed_team;
  if (refused) {
    auto team = MadeEarlier(ctx, team_reroz_id, user_reroz_id);
    // Any refusal comes this way, whatever its cause. When the account is not this user's own, the
    // original refusal is what gets reported.
    if (!team) return Errorf("failed to create user: {}", refused);
    resumed_team = *team;
  }
  int64_t made = 0;
  // Without a store a new account still succeeds, only without copies. A repeated delivery then
  // has made at 0 and ends with the refusal below.
  if (!s_.reports) {
    logger::Log().WithField("team_reroz_id", team_reroz_id).Warn("no report store in this build: the team gets no report copies");
  } else {
    for (auto preset : CloudUserPresets()) {
      // Asked only when resuming, as a team made a moment ago holds no copies. Without this test a
      // resumed delivery would copy again the presets that are already there.
      if (refused) {
        auto has = s_.reports->TeamHasPresetCopy(ctx, preset, resumed_team);
        if (!has) return Errorf("faield to add report touser: {}", has.error());
        if (*has) continue;
      }
      auto copied = AddReportToUser(ctx, team_reroz_id, preset, kAllRights);
      if (!copied) {
        // The account can vanish between two copies when a deletion is handled at the same time.
        // The message is then settled, because handing it again could only fail.
        if (DeletedMeanwhile(ctx, user_reroz_id, copied.error())) return {};
        return Errorf("faield to add report touser: {}", copied.error());
      }
      // False means the preset had an empty template and nothing was copied, so it does not count
      // as work done.
      if (*copied) ++made;
    }
  }
  // A resumed delivery that made no copy changed nothing, so the refusal of CreateUser stands as
  // its result.
  if (refused && made == 0) return Errorf("failed to create user: {}", refused);
  if (refused) {
    logger::Log().WithField("team_reroz_id", team_reroz_id).WithField("copies", made).Info(
        "the account was made by an earlier delivery: the copies its team lacked are made");
  }
  logger::Log().Debug("user with reports successfully created");
  return {};
}

// Tells a deletion that ran alongside from a plain failure. It takes two signs: the error says
// that the user or role was not found, and a fresh lookup by the user's own id finds no account.
// If that lookup fails for another reason the answer is false, so the caller reports the error and
// the message is handed again.
bool Service::DeletedMeanwhile(const Context& ctx, int64_t user_reroz_id, const Error& err) {
  if (!Is(err, account::ErrUserNotFound()) && !Is(err, account::ErrRoleNotFound())) return false;
  auto user = s_.accounts->GetUserByRerozID(ctx, user_reroz_id);
  if (user || !Is(user.error(), account::ErrUserNotFound())) return false;
  logger::Log()
      .WithField("user_reroz_id", user_reroz_id)
      .Info("the cloud user was deleted while his account was made: nothing is left to do");
  return true;
}

// Gives the team's id only if the user's account exists and is the very one the team belongs to. A
// team id already taken by someone else, or a user known under another team, gives nothing. So
// does a failed lookup: the refusal is then returned, and the next delivery asks again.
std::optional<std::string> Service::MadeEarlier(const Context& ctx, int64_t team_reroz_id, int64_t user_reroz_id) {
  auto user = s_.accounts->GetUserByRerozID(ctx, user_reroz_id);
  if (!user) return std::nullopt;
  auto who = s_.accounts->GetUserRoleAndTeam(ctx, team_reroz_id);
  if (!who) return std::nullopt;
  const auto& [user_id, role_id, team_id] = *who;
  // The two lookups go by different cloud ids, the user's and the team's; only equal account ids
  // show that both lead to the same user.
  if (user_id != user->ID) return std::nullopt;
  return team_id;
}

// Copies a preset into the team and says whether a copy was made. False is no failure: either once
// was set and the role holds a copy already, or the preset has no template. With once unset
// nothing is looked up, and the caller has to avoid duplicates itself, as CreateUserWithReports
// does with TeamHasPresetCopy.
Result<bool> Service::AddReportToUser(const Context& ctx, int64_t team_reroz_id, std::string_view preset_id,
                                      Rights rights, bool once) {
  auto l = logger::Log().WithField("team_reroz_id", team_reroz_id).WithField("preset_id", std::string(preset_id));
  if (!s_.reports) return Fail(ErrNoReportStore());
  auto who = s_.accounts->GetUserRoleAndTeam(ctx, team_reroz_id);
  if (!who) return Fail(Errorf("get user role and team: {}", who.error()));
  const auto& [user_id, role_id, team_id] = *who;
  // Read before the test for an existing copy, so a preset that cannot be read is an error even if
  // the role holds a copy of it.
  auto preset = s_.reports->GetReportByID(ctx, preset_id);
  if (!preset) return Fail(Errorf("failed to get report by id: {}", preset.error()));
  if (once) {
    auto held = s_.reports->RoleHoldsTeamCopy(ctx, preset_id, role_id, team_id);
    if (!held) return Fail(Errorf("failed to create report: {}", held.error()));
    if (*held) {
      l.Debug("the team's role holds a copy of the preset already");
      return false;
    }
  }
  bool made = false;
  if (!preset->Template.empty()) {
    // The copy carries the preset's id beside the team's. RemoveReportFromUser later names the
    // report by these, together with the role, since it knows no id of the copy itself.
    ReportCopy copy{preset->Name, preset->Content, preset->Template, team_id, std::string(preset_id)};
    if (auto err = s_.reports->ForceCreateReport(ctx, copy, user_id, rights); err) {
      return Fail(Errorf("failed to create report: {}", err));
    }
    made = true;
  }
  l.Debug("report successfully added to user");
  return made;
}

// Removes what a bind added. The event knows only the cloud id and the preset, so the role and
// team are looked up first; a team without an account is an error, and the message is handed
// again.
Error Service::RemoveReportFromUser(const Context& ctx, int64_t team_reroz_id, std::string_view preset_id) {
  auto l = logger::Log().WithField("team_reroz_id", team_reroz_id).WithField("preset_id", std::string(preset_id));
  if (!s_.reports) return ErrNoReportStore();
  auto who = s_.accounts->GetUserRoleAndTeam(ctx, team_reroz_id);
  if (!who) return Errorf("failed to get user role and team by cloud id: {}", who.error());
  const auto& [user_id, role_id, team_id] = *who;
  if (auto err = s_.reports->DeleteTeamReportByPresetID(ctx, preset_id, role_id, team_id); err) {
    return Errorf("failed to delete report from user: {}", err);
  }
  l.Debug("report successfully deleted from user");
  return {};
}

// Removes all that belongs to the user, in an order that survives a stop halfway. Reports,
// dashboards and monitoring pages go first, while the account can still give their ids; the
// account follows, and the scheduled tasks come last. A failure before the account is gone leaves
// it in place, so the next delivery finds the ids again and starts over.
Error Service::DeleteUser(const Context& ctx, int64_t team_reroz_id) {
  logger::Log().WithField("team_reroz_id", team_reroz_id).Debug("trying to delete user");
  auto who = s_.accounts->GetUserRoleAndTeam(ctx, team_reroz_id);
  if (!who) {
    // No account: gone already, perhaps by an earlier delivery of this message that failed at its
    // last step. The cloud user's scheduled deliveries go all the same.
    if (s_.scheduler && Is(who.error(), account::ErrUserNotFound())) {
      if (auto err = s_.scheduler->DeleteUserTasks(ctx, team_reroz_id); err) {
        return Errorf("failed to delete user tasks: {}", err);
      }
    }
    // Returned even when the tasks above were deleted: DeleteCloudUser needs to see
    // ErrUserNotFound to decide about the early-deletion note.
    return Errorf("failed to get user role and team: {}", who.error());
  }
  const auto& [user_id, role_id, team_id] = *who;
  // Reports, dashboards, monitoring and the scheduler are each optional; one that is not there is
  // passed over, and the account is deleted all the same.
  if (s_.reports) {
    if (auto err = s_.reports->DeleteUserReports(ctx, user_id, team_id); err) {
      return Errorf("failed to delete user reports: {}", err);
    }
  }
  if (s_.dashboards) {
    if (auto err = s_.dashboards->DeleteUserDashboards(ctx, user_id); err) {
      return Errorf("failed to delete user dashboards: {}", err);
    }
  }
  if (s_.monitoring) {
    if (auto err = s_.monitoring->DeleteUserMonitoring(ctx, user_id); err) {
      return Errorf("failed to delete user monitoring: {}", err);
    }
  }
  // After this the role and team can no longer be looked up, so no step that needs user_id or
  // team_id may be left for a later delivery.
  if (auto err = s_.accounts->DeleteUser(ctx, team_reroz_id); err) return Errorf("failed to delete user: {}", err);
  // Can come after the account because tasks go by the cloud id from the message. If it fails, the
  // next delivery finds no account and deletes the tasks in the branch above.
  if (s_.scheduler) {
    if (auto err = s_.scheduler->DeleteUserTasks(ctx, team_reroz_id); err) {
      return Errorf("failed to delete user tasks: {}", err);
    }
  }
  logger::Log().Debug("user successfully deleted");
  return {};
}

}  // namespace zc::data::backend::roder
