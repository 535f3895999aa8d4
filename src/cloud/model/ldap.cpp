#include "cloud/model/ldap.h"

#include <chrono>

#include <fmt/format.h>

#include "common/crypto/encryption.h"
#include "common/json/codec.h"
#include "common/uuid.h"

namespace zc::model {

namespace {

std::shared_ptr<CronJob> SyncCronJob(const LdapSource& s, std::string id) {
  if (!s.SyncCronSchedule) return nullptr;
  auto job = std::make_shared<CronJob>();
  job->ID = std::move(id);
  job->Type = std::string(CronJobTypeSyncWithLdapServer);
  job->CronCode = s.SyncCronSchedule->CronCodeRaw;
  job->Timezone = s.SyncCronSchedule->TimeZone;
  job->Meta = zc::json::Marshal(LdapCronMeta{s.ID});
  return job;
}

}  // namespace

std::string LdapSource::GetURL() const {
  return fmt::format("{}://{}:{}", UseSSL ? "ldaps" : "ldap", LdapServerNetworkName, Port);
}

Error DecryptAdminPass(LdapSource* source, std::string_view keyHex) {
  if (source == nullptr) {
    static const Error& kNil = *new Error(NewError("ldap source is nil"));
    return kNil;
  }
  return source->DecryptAdminPass(keyHex);
}

Error LdapSource::DecryptAdminPass(std::string_view keyHex) {
  if (!AdminPassEncrypted) {
    static const Error& kInvalid = *new Error(NewError("admin pass encrypted is invalid"));
    return kInvalid;
  }
  auto plain = encryption::AESCFBDecryptHexTextWithHexKey(keyHex, *AdminPassEncrypted);
  if (!plain) {
    AdminPass.clear();
    return Errorf("decrypting ldap admin password failed: {}", plain.error());
  }
  AdminPass = std::move(*plain);
  return {};
}

Error LdapSource::EncryptAdminPass(std::string_view keyHex) {
  if (AdminPass.empty()) {
    static const Error& kInvalid = *new Error(NewError("admin password is not valid"));
    return kInvalid;
  }
  auto enc = encryption::AESCFBEncryptToHexTextWithHexKey(keyHex, AdminPass);
  if (!enc) return Errorf("encrypt ldap admin password failed: {}", enc.error());
  AdminPassEncrypted = std::move(*enc);
  return {};
}

std::shared_ptr<CronJob> LdapSource::GetNewLdapSourceSyncCronJob() const {
  if (!SyncCronSchedule) return nullptr;
  return SyncCronJob(*this, NewUUIDv4().value_or(""));
}

std::shared_ptr<CronJob> LdapSource::GetLdapSourceSyncCronJob() const {
  if (!SyncCronSchedule) return nullptr;
  return SyncCronJob(*this, SyncCronSchedule->CronJobId);
}

std::string LdapSource::GetSourceUserGroupName() const { return fmt::format("LDAP - {}", SourceName); }

std::string LdapSource::GetLdapGroupUserGroupName(std::string_view groupName) const {
  return fmt::format("LDAP.{} - {}", ID, groupName);
}

std::string LdapGroup::GetUserGroupExpectedName() const { return fmt::format("LDAP.{} - {}", SourceId, Name); }

Error LdapSource::ReadSyncCronScheduleFromDBRecord() {
  if (!SyncScheduleDbRecord) {
    SyncCronSchedule.reset();
    return {};
  }
  auto sched = std::make_shared<LdapSyncCronSchedule>();
  if (auto err = zc::json::UnmarshalInto(*SyncScheduleDbRecord, *sched); err) {
    return Errorf("failed unmarshal ldap sync schedule record: {}, with error: {}", *SyncScheduleDbRecord, err);
  }
  SyncCronSchedule = std::move(sched);
  return {};
}

Result<std::shared_ptr<LdapSyncSchedule>> LdapSource::GetOldSyncScheduleFromDBRecord() const {
  if (!SyncScheduleDbRecord) return std::shared_ptr<LdapSyncSchedule>();
  auto sched = std::make_shared<LdapSyncSchedule>();
  if (auto err = zc::json::UnmarshalInto(*SyncScheduleDbRecord, *sched); err) {
    return Fail(Errorf("failed unmarshal ldap sync schedule record to old formate: {}, with error: {}",
                       *SyncScheduleDbRecord, err));
  }
  if (!sched->StartTime && !sched->Repeat) return std::shared_ptr<LdapSyncSchedule>();
  return sched;
}

Error LdapSource::UpdateScheduleDBRecord() {
  if (!SyncCronSchedule) {
    SyncScheduleDbRecord.reset();
    return {};
  }
  SyncScheduleDbRecord = zc::json::Marshal(*SyncCronSchedule);
  return {};
}

std::optional<int64_t> LdapSyncInfo::GetSyncProcessDurationSec() const {
  if (!TimeStartedUTC) return std::nullopt;
  Time end = TimeFinishedUTC ? *TimeFinishedUTC : Time::Now();
  return std::chrono::duration_cast<std::chrono::seconds>(end - *TimeStartedUTC).count();
}

const std::map<std::string, int>& WeekDays() {
  static const std::map<std::string, int> days{{"Monday", 1}, {"Tuesday", 2},  {"Wednesday", 3}, {"Thursday", 4},
                                               {"Friday", 5}, {"Saturday", 6}, {"Sunday", 0}};
  return days;
}

std::shared_ptr<LdapSyncCronSchedule> ConvertOldShedFormatToCronFormat(const LdapSyncSchedule* old) {
  if (old == nullptr) return nullptr;
  // A schedule without a start time starts at midnight; one without repetition runs once a day.
  const int64_t startHours = old->StartTime ? old->StartTime->Hours : 0;
  const int64_t startMinutes = old->StartTime ? old->StartTime->Minutes : 0;
  std::string minutes = std::to_string(startMinutes);
  std::string hours = std::to_string(startHours);
  std::string weekdays = "*";
  if (old->Repeat && old->Repeat->Hours) hours = fmt::format("{}-23/{}", hours, *old->Repeat->Hours);
  if (old->Repeat && old->Repeat->WeekDays) {
    weekdays.clear();
    for (const auto& day : *old->Repeat->WeekDays) {
      auto it = WeekDays().find(day);
      std::string n = std::to_string(it == WeekDays().end() ? 0 : it->second);
      weekdays = weekdays.empty() ? n : fmt::format("{},{}", weekdays, n);
    }
  }
  auto out = std::make_shared<LdapSyncCronSchedule>();
  out->TimeZone = old->TimeZone;
  out->CronCodeRaw = fmt::format("{} {} * * {}", minutes, hours, weekdays);
  return out;
}

}  // namespace zc::model

ZC_JSON_INSTANTIATE(zc::model::CronJob);
ZC_JSON_INSTANTIATE(zc::model::LdapSyncCronSchedule);
ZC_JSON_INSTANTIATE(zc::model::LdapSyncSchedule);
ZC_JSON_INSTANTIATE(zc::model::LdapCronMeta);
ZC_JSON_INSTANTIATE(zc::model::LdapSource);
ZC_JSON_INSTANTIATE(zc::model::VMSLdapSource);
ZC_JSON_INSTANTIATE(zc::model::LdapSourceWithDeprecated);
ZC_JSON_INSTANTIATE(zc::model::LdapGroup);
ZC_JSON_INSTANTIATE(zc::model::LdapGroupInLdap);
