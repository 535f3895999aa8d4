// The cron manager's scheduled jobs.
#include "cloud/store/postgres/store.h"

namespace zc::store {

namespace {

// meta reads NULL as "" and is written as NULL when empty.
const pg::Statement kGetCronJobByID(
    "SELECT id, type, cron_code, time_zone, coalesce(meta::text, '') AS meta FROM cron_jobs WHERE id = $1");
// Reads meta the same way as the lookup by id, so a job listed by type and one fetched by id carry
// the same meta string.
const pg::Statement kGetJobsByType(
    "SELECT id, type, cron_code, time_zone, coalesce(meta::text, '') AS meta FROM cron_jobs WHERE type = $1");
// An id that already exists leaves the stored row as it was: inserting id "a" twice keeps the
// first cron code. NULLIF has to run before the json cast, because an empty string is not valid
// JSON and the cast would fail.
const pg::Statement kInsertCronJob(
    "INSERT INTO cron_jobs (id, type, cron_code, time_zone, meta) VALUES ($1, $2, $3, $4, NULLIF($5::text, '')::json) "
    "ON CONFLICT (id) DO NOTHING");
// The type is not in the SET list, so it stays as first inserted even if the job passed in carries
// another one. An empty meta clears the stored value.
const pg::Statement kUpdateCronJob(
    "UPDATE cron_jobs SET cron_code = $2, time_zone = $3, meta = NULLIF($4::text, '')::json WHERE id = $1");
const pg::Statement kDeleteCronJobByID("DELETE FROM cron_jobs WHERE id = $1");

}  // namespace

Result<model::CronJob> CronManagerPQStore::GetCronJobByID(model::DBContext& ctx, const std::string& id) {
  return pq_->getOne<model::CronJob>(ctx, kGetCronJobByID, id);
}

Result<std::vector<model::CronJob>> CronManagerPQStore::GetJobsByType(model::DBContext& ctx, const std::string& type) {
  return pq_->selectAll<model::CronJob>(ctx, kGetJobsByType, type);
}

Error CronManagerPQStore::InsertCronJob(model::DBContext& ctx, const model::CronJob& job) {
  return pq_->exec(ctx, kInsertCronJob, job.ID, job.Type, job.CronCode, job.Timezone, job.Meta);
}

Error CronManagerPQStore::UpdateCronJob(model::DBContext& ctx, const model::CronJob& job) {
  // The arguments follow $1 to $4 by position, so job.Type has no place here.
  return pq_->exec(ctx, kUpdateCronJob, job.ID, job.CronCode, job.Timezone, job.Meta);
}

Error CronManagerPQStore::DeleteCronJobByID(model::DBContext& ctx, const std::string& id) {
  return pq_->exec(ctx, kDeleteCronJobByID, id);
}

}  // namespace zc::store
