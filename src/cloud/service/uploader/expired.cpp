// The two periodic jobs of stored files: the cleaner of expired files and the mail of manual
// exports about to expire.
#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include "cloud/errors/store.h"
#include "cloud/model/appcontext/appcontext.h"
#include "cloud/service/cron/cron.h"
#include "cloud/service/uploader/service.h"
#include "cloud/store/postgres/store.h"
#include "cloud/store/postgres/user_store.h"

namespace zc::service::uploader {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCleanerJobType = "deleteExpiredFilesJob";
constexpr std::string_view kNotifierJobType = "expiredFilesNotifierJob";
constexpr std::string_view kOwedRemovalsJobType = "removeOwedStoredFilesJob";

// The hour of "H:MM" or "HH:MM" (hour 0 to 23, minute 00 to 59), as Go reads the layout "15:04".
Result<int> ParseHour(const std::string& text) {
  auto bad = [&] { return Fail(Errorf("parsing time \"{}\" as \"15:04\": cannot parse", text)); };
  const auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon > 2 || text.size() != colon + 3) return bad();
  int hour = 0, minute = 0;
  auto h = std::from_chars(text.data(), text.data() + colon, hour);
  auto m = std::from_chars(text.data() + colon + 1, text.data() + text.size(), minute);
  if (h.ec != std::errc() || h.ptr != text.data() + colon || m.ec != std::errc() || m.ptr != text.data() + text.size()) {
    return bad();
  }
  if (hour > 23) return Fail(Errorf("parsing time \"{}\": hour out of range", text));
  if (minute > 59) return Fail(Errorf("parsing time \"{}\": minute out of range", text));
  return hour;
}

// The hour of day of t in zone (UTC for none).
int HourIn(const date::time_zone* zone, model::Time t) {
  if (!zone) zone = date::locate_zone("UTC");
  auto local = zone->to_local(t.ToSysSeconds());
  auto day = date::floor<date::days>(local);
  return static_cast<int>(date::hh_mm_ss<std::chrono::seconds>(local - day).hours().count());
}

}  // namespace

Error Service::SetNotifierRunningTime(const std::string& text) {
  std::unique_lock lock(notifier_mu_);
  auto hour = ParseHour(text);
  notifier_hour_ = hour ? *hour : 0;
  return hour ? Error() : hour.error();
}

Result<std::vector<model::File>> Service::ListExpiredFiles(model::DBContext& ctx, model::Time at) {
  return store_->ListExpiredFiles(ctx, at);
}

Error Service::StartSubServices(cron::CronService& cron, std::shared_ptr<ExpiryMails> mails) {
  mails_ = std::move(mails);
  // The period is the step of the hour field: beyond a day it ran once a day all the same, and
  // none or a negative one could not be read.
  if (cfg_.ExpiredFilesCleanPeriodHours < 1 || cfg_.ExpiredFilesCleanPeriodHours > 24) {
    return Errorf("failed start exire files cleaner job: {}",
                  NewError(fmt::format("ZARNEXCLOUD_UPLOADER_EXPIRED_FILES_CLEAN_PERIOD_HOURS must be a number of "
                                       "hours from 1 to 24, is {}",
                                       cfg_.ExpiredFilesCleanPeriodHours)));
  }
  model::CronJob cleaner{.Type = std::string(kCleanerJobType),
                         .CronCode = fmt::format("0 */{} * * *", cfg_.ExpiredFilesCleanPeriodHours)};
  if (Error err = cron.RunJob(cleaner, [this] {
        auto ctx = appcontext::NewAppContext(Context::Background(), log_);
        ctx->Log().Debug("trying to delete expired files");
        if (Error e = RunExpiredCleaner(*ctx)) ctx->Log().WithError(e).Debug("failed to delete expired files");
        ctx->Log().Debug("finished to delete expired files");
      })) {
    return Errorf("failed start exire files cleaner job: {}", Errorf("failed add delete expire files job: {}", err));
  }
  if (cfg_.ManualExportEnabled) {
    if (Error err = startNotifier(cron)) return err;
  }
  model::CronJob owed{.Type = std::string(kOwedRemovalsJobType),
                      .CronCode = fmt::format("@every {}s", std::max<int64_t>(1, cfg_.StoredFileRemovalRetry.count()))};
  if (Error err = cron.RunJob(owed, [this] {
        auto ctx = appcontext::NewAppContext(Context::Background(), log_);
        if (Error e = RemoveOwedStoredFiles(*ctx)) ctx->Log().WithError(e).Warn("stored files still to remove");
      })) {
    return Errorf("failed start stored files removal job: {}", err);
  }
  return {};
}

Error Service::startNotifier(cron::CronService& cron) {
  Error err = [&]() -> Error {
    if (Error e = SetNotifierRunningTime(cfg_.ExpiringFilesNotifierRunningTime)) {
      return Errorf("wrong time format for running expiring files notifier: {}", e);
    }
    model::CronJob notifier{.Type = std::string(kNotifierJobType), .CronCode = "*/10 * * * *"};
    if (Error e = cron.RunJob(notifier, [this] {
          auto ctx = appcontext::NewAppContext(Context::Background(), log_);
          ctx->Log().Debug("trying to send notify emails for expired files");
          if (Error e = RunExpiredNotifier(*ctx)) {
            ctx->Log().WithError(e).Debug("failed to send notify emails for expired files");
          }
          ctx->Log().Debug("finished to send notify emails for expired files");
        })) {
      return Errorf("failed run expire files notifier job: {}", e);
    }
    return {};
  }();
  if (err) return Errorf("failed start expired files notifier job: {}", err);
  return {};
}

Error Service::RunExpiredCleaner(model::DBContext& ctx) {
  const model::Time at = now();
  auto files = store_->ListExpiredFiles(ctx, at);
  if (!files) return Errorf("fetching expired files from the database failed: {}", files.error());
  for (const auto& f : *files) {
    const std::string& key = f.FileInfo.Key;
    // Each file is taken again, locked, while it is still expired: a keep period lengthened since
    // the listing keeps the file, and one lengthened now waits until the file is gone.
    Error err = store_->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
      auto still = store_->LockExpiredFileInfoByKey(tx, key, at);
      if (!still) return Is(still.error(), store::ErrEntryNotFound()) ? Error() : still.error();
      // An unfinished partial upload that outlived its lifetime goes with its parts and its charge.
      return still->Ready ? DeleteFile(tx, key) : DeleteUnfinishedFile(tx, key);
    });
    if (err) ctx.Log().WithError(err).Error(fmt::format("failed to delete expired file with key={} from uploader", key));
  }
  if (Error err = giveBackStaleCharges(ctx, at - std::chrono::hours(cfg_.PartialFilesTTLHours))) {
    return Errorf("giving back the charges of unrecorded uploads failed: {}", err);
  }
  return {};
}

Error Service::giveBackStaleCharges(model::DBContext& ctx, model::Time by) {
  int64_t after = 0;
  for (;;) {
    std::optional<model::StorageChargePending> taken;
    Error err = store_->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
      auto note = store_->TakeStaleStorageChargePending(tx, by, after);
      if (!note) return note.error();
      taken = std::move(*note);
      if (!taken) return {};
      model::FileInfo owner;
      owner.StorageLimitType = taken->StorageLimitType;
      owner.DomainID = taken->DomainID;
      owner.UserID = taken->UserID;
      return quotas_->DecreaseUsedSpace(tx, owner, taken->Amount);
    });
    if (!taken) return err;
    after = taken->ID;
    // The note is back in place: the next pass tries it again.
    if (err) {
      ctx.Log().WithError(err).Error(
          fmt::format("failed to give back the charge of an unrecorded upload (note id={})", taken->ID));
    }
  }
}

Error Service::RunExpiredNotifier(model::DBContext& ctx) {
  const model::Time at = now();
  auto users = users_->GetUsersNeedNotify(ctx, at - 24h);
  if (!users) {
    return Errorf("failed to get list of users which enable email notifications for expired files: {}", users.error());
  }
  if (users->empty()) return {};
  int running_hour = 0;
  {
    std::shared_lock lock(notifier_mu_);
    running_hour = notifier_hour_;
  }
  std::vector<model::UserNotifySettings> kept;
  for (const auto& u : *users) {
    auto zone = u.GetTimezoneLocation();
    if (!zone) {
      // One user's zone that no longer loads (a row of an older build, a name the zone database
      // dropped) costs that user his mail, not everyone else theirs.
      ctx.Log().WithError(Errorf("failed get user timezone: {}", zone.error()))
          .Error(fmt::format("failed to filter user {} for notification by timezone", u.UserID));
      continue;
    }
    if (HourIn(*zone, at) == running_hour) kept.push_back(u);
  }
  for (const auto& u : kept) {
    // Days past the clock's reach ask for a window at its end, where no expiry lies.
    const model::Time from = at + std::chrono::days(u.NotifyBeforeDays);
    auto files = store_->GetManualExportFilesNeedNotify(ctx, u.UserID, from, from + 24h);
    if (!files) {
      ctx.Log().WithError(files.error()).Error(fmt::format(
          "failed to get manual export files which need to file expired notification for user {}", u.UserID));
      continue;
    }
    if (files->empty()) continue;
    std::vector<std::string> names;
    names.reserve(files->size());
    for (const auto& f : *files) names.push_back(f.File.FileInfo.OriginalName);
    auto user = users_->GetUserByID(ctx, u.UserID);
    if (!user) return Errorf("failed to get user by id: {}", user.error());
    if (!mails_) return NewError("no e-mail service to send the expiring files mail");
    if (Error err = mails_->SendFileExpirationNotification(ctx, *user, names, u.NotifyBeforeDays)) {
      ctx.Log().WithError(err).Error(fmt::format("failed to send expiring files mail to {}", user->Email));
      return err;
    }
    if (Error err = users_->UpdateLastUserNotifyTime(ctx, u.UserID, at)) {
      return Errorf("failed to update last notify time: {}", err);
    }
  }
  return {};
}

}  // namespace zc::service::uploader
