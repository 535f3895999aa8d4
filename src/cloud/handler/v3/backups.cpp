// Backups of domains' VMS servers over API version 3: make-backup tasks listed, asked for and
// deleted, backups listed, kept, renamed and deleted with their node backups and a download link
// for one, restore tasks made, listed and deleted, and the global schedule read, set and removed.
// The backup service checks every right; the handlers bind, call it once and render.
#include <optional>
#include <utility>
#include <vector>

#include "cloud/handler/v3/handlers.h"
#include "cloud/model/backup/backup.h"
#include "cloud/service/backup/service.h"
#include "cloud/util/errorsutil/errorsutil.h"

namespace zc::v3 {

namespace {

namespace mbk = zc::model::backup;

// Flattens the two optional fields of a task: one with neither a backup nor a message is answered
// with BackupId 0 and an empty Message. A client therefore reads 0 as "no backup linked to this
// task". Both the listing and the creation of make-backup tasks render through here, so a change
// shows in both answers.
bp::DomainMakeBackupTask MakeTaskRecord(const mbk::DomainMakeBackupTask& t) {
  return {.BackupId = t.BackupID.value_or(0),
          .CreateTime = t.CreateTime,
          .DomainId = t.DomainID,
          .Id = t.ID,
          .IsManual = t.IsManual,
          .Message = t.Message.value_or(""),
          .Status = t.Status};
}

// Unlike a make-backup task, a restore task starts from an existing backup, so BackupID is a plain
// value and needs no fallback; only the message is optional. Shared by the creation and the
// listing of restore tasks.
bp::DomainBackupRestoreTask RestoreTaskRecord(const mbk::DomainBackupRestoreTask& t) {
  return {.BackupId = t.BackupID,
          .CreateTime = t.CreateTime,
          .DomainId = t.DomainID,
          .Id = t.ID,
          .Message = t.Message.value_or(""),
          .RestoreNodes = t.RestoreNodes,
          .Status = t.Status};
}

// The creator is never sent.
bp::DomainBackup BackupRecord(const mbk::DomainBackup& b) {
  // Designated initializers must follow the order in which the answer type declares its fields, so
  // a new field has to be inserted at its declared place. A field of the record that is not named
  // here is silently absent from the answer.
  return {.AffectedNodes = b.AffectedNodes,
          .CreateTime = b.CreateTime,
          .DomainId = b.DomainID,
          .Id = b.ID,
          .IsManual = b.IsManual,
          .IsNeedKeep = b.IsNeedKeep,
          .Title = b.Title};
}

}  // namespace

// Shows the path the other handlers here follow: test that a backup service is configured, make
// the database context, take the caller from the request, call the service once, then turn its
// error or its result into a response. The test comes first because the service may be absent, and
// then nothing else is set up.
zc::openapi::Response backendV3Handlers::ListMakeDomainBackupTasks(zc::openapi::RequestContext& ctx,
                                                                   bp::ListMakeDomainBackupTasksRequestObject request) {
  auto backups = services_.backups;
  if (!backups) return NotImplemented(ctx, "ListMakeDomainBackupTasks");
  auto dbctx = createContext(ctx.Context());
  auto user = getUserFromRequestCtx(ctx);
  dbctx->Log().Debug("zc-ListMakeDomainBackupTasks");
  auto tasks = backups->ListDomainMakeBackupTasks(*dbctx, *user, request.DomainId);
  // A failed result holds no list, so this return must come before the first use of *tasks. The
  // wrapping names the operation that failed, and the service's own error goes along with it.
  if (!tasks) {
    return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed list domain make backup tasks", tasks.error()));
  }
  std::vector<bp::DomainMakeBackupTask> out;
  out.reserve(tasks->size());
  for (const auto& t : *tasks) out.push_back(MakeTaskRecord(t));
  // A domain without tasks is not an error: the loop adds nothing and the answer is a 200 with an
  // empty list.
  return std::make_unique<bp::ListMakeDomainBackupTasks200JSONResponse>(std::move(out));
}

// Makes a task, not a backup: the service records the request and the handler answers 201 with
// that task. Its BackupId is 0 in the answer when the service has not linked a backup to it.
zc::openapi::Response backendV3Handlers::CreateMakeDomainBackupTask(zc::openapi::RequestContext& ctx,
                                                                    bp::CreateMakeDomainBackupTaskRequestObject request) {
  auto backups = services_.backups;
  if (!backups) return NotImplemented(ctx, "CreateMakeDomainBackupTask");
  auto dbctx = createContext(ctx.Context());
  auto user = getUserFromRequestCtx(ctx);
  dbctx->Log().Debug("zc-CreateMakeDomainBackupTask");
  auto task = backups->CreateManualMakeBackupTask(*dbctx, *user, request.DomainId);
  if (!task) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed create make backup task", task.error()));
  return std::make_unique<bp::CreateMakeDomainBackupTask201JSONResponse>(MakeTaskRecord(*task));
}

// Deletes several tasks in one request. The body is handed to the service as it was bound, with no
// check of its content in between, so what an empty or unknown selection means is decided there.
zc::openapi::Response backendV3Handlers::DeleteMakeBackupTasks(zc::openapi::RequestContext& ctx,
                                                               bp::DeleteMakeBackupTasksRequestObject request) {
  auto backups = services_.backups;
  if (!backups) return NotImplemented(ctx, "DeleteMakeBackupTasks");
  auto dbctx = createContext(ctx.Context());
  auto user = getUserFromRequestCtx(ctx);
  dbctx->Log().Debug("zc-DeleteMakeBackupTask");
  // An Error converts to true when it holds a failure, so the branch is the failure path and
  // falling past it means success. The other handlers whose service call returns no value use the
  // same form.
  if (Error err = backups->DeleteMakeBackupTasks(*dbctx, *user, request.Body)) {
    return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed delete make backup task", err));
  }
  return std::make_unique<bp::DeleteMakeBackupTasks200Response>();
}

zc::openapi::Response backendV3Handlers::ListDomainBackups(zc::openapi::RequestContext& ctx,
                                                           bp::ListDomainBackupsRequestObject request) {
  auto backups = services_.backups;
  if (!backups) return NotImplemented(ctx, "ListDomainBackups");
  auto dbctx = createContext(ctx.Context());
  auto user = getUserFromRequestCtx(ctx);
  dbctx->Log().Debug("zc-ListDomainBackups");
  auto list = backups->ListDomainBackups(*dbctx, *user, request.DomainId);
  if (!list) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed list domain backups", list.error()));
  std::vector<bp::DomainBackup> out;
  out.reserve(list->size());
  // Copies the records one by one in the service's order; sorting is not done here, so a client
  // sees whatever order the service gives.
  for (const auto& b : *list) out.push_back(BackupRecord(b));
  return std::make_unique<bp::ListDomainBackups200JSONResponse>(std::move(out));
}

// Lists the parts of one backup, one for each node backup, by the backup's ID. The IDs it returns
// are those the download link operation takes as NodeBackupId, so a client calls this one first.
zc::openapi::Response backendV3Handlers::ListNodeBackups(zc::openapi::RequestContext& ctx,
                                                         bp::ListNodeBackupsRequestObject request) {
  auto backups = services_.backups;
  if (!backups) return NotImplemented(ctx, "ListNodeBackups");
  auto dbctx = createContext(ctx.Context());
  auto user = getUserFromRequestCtx(ctx);
  dbctx->Log().Debug("zc-ListNodeBackups");
  auto list = backups->ListNodeBackups(*dbctx, *user, request.BackupId);
  if (!list) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed list node backups", list.error()));
  std::vector<bp::NodeBackup> out;
  out.reserve(list->size());
  // The record's CreatedUTC goes out as CreateTime without conversion, so the value stays in UTC.
  for (const auto& n : *list) out.push_back({.CreateTime = n.CreatedUTC, .Id = n.ID, .NodeName = n.NodeName});
  return std::make_unique<bp::ListNodeBackups200JSONResponse>(std::move(out));
}

// Deletes by backup ID alone; the domain is not part of the request, so the service has to find it
// from the backup. Success is a 200 that carries no record.
zc::openapi::Response backendV3Handlers::DeleteDomainBackup(zc::openapi::RequestContext& ctx,
                                                            bp::DeleteDomainBackupRequestObject request) {
  auto backups = services_.backups;
  if (!backups) return NotImplemented(ctx, "DeleteDomainBackup");
  auto dbctx = createContext(ctx.Context());
  auto user = getUserFromRequestCtx(ctx);
  dbctx->Log().Debug("zc-DeleteDomainBackup");
  if (Error err = backups->DeleteDomainBackup(*dbctx, *user, request.BackupId)) {
    return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed delete domain backup", err));
  }
  return std::make_unique<bp::DeleteDomainBackup200Response>();
}

// Changes the title and the keep flag of a backup together, in a single service call. The answer
// carries no record, so a client that wants the new state lists the backups again.
zc::openapi::Response backendV3Handlers::UpdateDomainBackup(zc::openapi::RequestContext& ctx,
                                                            bp::UpdateDomainBackupRequestObject request) {
  auto backups = services_.backups;
  if (!backups) return NotImplemented(ctx, "UpdateDomainBackup");
  auto dbctx = createContext(ctx.Context());
  auto user = getUserFromRequestCtx(ctx);
  dbctx->Log().Debug("zc-UpdateDomainBackup");
  // Runs before the service call, so a refused body changes nothing. Its error is passed on
  // without the "failed update" prefix, which marks only failures of the service.
  if (Error err = validate(request.Body)) return handleError(dbctx->GetContext(), err);
  // Both fields are passed on as bound, with no default filled in here; the service decides what
  // to do with the values it gets.
  mbk::UpdateDomainBackupParams params{.Title = request.Body.Title, .IsNeedKeep = request.Body.IsNeedKeep};
  if (Error err = backups->UpdateDomainBackup(*dbctx, *user, request.BackupId, params)) {
    return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed update domain backup", err));
  }
  return std::make_unique<bp::UpdateDomainBackup200Response>();
}

// Takes the ID of a node backup, not of the domain backup that holds it. The service makes the
// link and the handler only returns it: the file itself does not pass through this response.
zc::openapi::Response backendV3Handlers::GetNodeBackupDownloadLink(zc::openapi::RequestContext& ctx,
                                                                   bp::GetNodeBackupDownloadLinkRequestObject request) {
  auto backups = services_.backups;
  if (!backups) return NotImplemented(ctx, "GetNodeBackupDownloadLink");
  auto dbctx = createContext(ctx.Context());
  auto user = getUserFromRequestCtx(ctx);
  dbctx->Log().Debug("zc-GetNodeBackupDownloadLink");
  auto link = backups->MakeNodeBackupDownloadLink(*dbctx, *user, request.NodeBackupId);
  if (!link) {
    return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed get node backup download link", link.error()));
  }
  return std::make_unique<bp::GetNodeBackupDownloadLink200JSONResponse>(bp::DownloadLink{.DownloadLink = std::move(*link)});
}

// Only the backup's ID goes to the service. The domain, the nodes to restore and the status in the
// 201 answer are read from the task it returns, so the client cannot choose them in this call.
zc::openapi::Response backendV3Handlers::CreateBackupRestoreTask(zc::openapi::RequestContext& ctx,
                                                                 bp::CreateBackupRestoreTaskRequestObject request) {
  auto backups = services_.backups;
  if (!backups) return NotImplemented(ctx, "CreateBackupRestoreTask");
  auto dbctx = createContext(ctx.Context());
  auto user = getUserFromRequestCtx(ctx);
  dbctx->Log().Debug("zc-CreateBackupRestoreTask");
  auto task = backups->CreateRestoreTask(*dbctx, *user, request.BackupId);
  if (!task) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed create restore task", task.error()));
  return std::make_unique<bp::CreateBackupRestoreTask201JSONResponse>(RestoreTaskRecord(*task));
}

zc::openapi::Response backendV3Handlers::ListBackupRestoreTasks(zc::openapi::RequestContext& ctx,
                                                                bp::ListBackupRestoreTasksRequestObject request) {
  auto backups = services_.backups;
  if (!backups) return NotImplemented(ctx, "ListBackupRestoreTasks");
  auto dbctx = createContext(ctx.Context());
  auto user = getUserFromRequestCtx(ctx);
  dbctx->Log().Debug("zc-ListBackupRestoreTasks");
  // The domain comes from the request's Params here, whereas the listing of make-backup tasks has
  // it directly on the request.
  auto tasks = backups->ListBackupRestoreTasks(*dbctx, *user, request.Params.DomainId);
  if (!tasks) {
    return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed list domain restore tasks", tasks.error()));
  }
  std::vector<bp::DomainBackupRestoreTask> out;
  out.reserve(tasks->size());
  for (const auto& t : *tasks) out.push_back(RestoreTaskRecord(t));
  return std::make_unique<bp::ListBackupRestoreTasks200JSONResponse>(std::move(out));
}

// Works on a restore task's ID, as given by its creation or listing, and not on a backup's ID;
// make-backup tasks have a separate operation that takes its selection from the body.
zc::openapi::Response backendV3Handlers::DeleteBackupRestoreTask(zc::openapi::RequestContext& ctx,
                                                                 bp::DeleteBackupRestoreTaskRequestObject request) {
  auto backups = services_.backups;
  if (!backups) return NotImplemented(ctx, "DeleteBackupRestoreTask");
  auto dbctx = createContext(ctx.Context());
  auto user = getUserFromRequestCtx(ctx);
  dbctx->Log().Debug("zc-DeleteBackupRestoreTask");
  if (Error err = backups->DeleteRestoreTask(*dbctx, *user, request.TaskId)) {
    return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed delete restore task", err));
  }
  return std::make_unique<bp::DeleteBackupRestoreTask200Response>();
}

// The request object is unnamed because nothing in it is read: the schedule belongs to no domain,
// and the caller is the only input besides the context.
zc::openapi::Response backendV3Handlers::GetBackupSchedule(zc::openapi::RequestContext& ctx,
                                                           bp::GetBackupScheduleRequestObject) {
  auto backups = services_.backups;
  if (!backups) return NotImplemented(ctx, "GetBackupSchedule");
  auto dbctx = createContext(ctx.Context());
  auto user = getUserFromRequestCtx(ctx);
  dbctx->Log().Debug("zc-GetBackupSchedule");
  auto got = backups->GetBackupSchedule(*dbctx, *user);
  if (!got) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed get backups scheduler", got.error()));
  // The cron code and the interval are both sent as the service gives them; the handler does not
  // choose between them. The service's TimeZone becomes Timezone in the answer, and the update
  // handler maps it back.
  return std::make_unique<bp::GetBackupSchedule200JSONResponse>(
      bp::DomainBackupSchedule{.CronCode = got->CronCode, .IntervalHours = got->IntervalHours, .Timezone = got->TimeZone});
}

zc::openapi::Response backendV3Handlers::UpdateBackupSchedule(zc::openapi::RequestContext& ctx,
                                                              bp::UpdateBackupScheduleRequestObject request) {
  auto backups = services_.backups;
  if (!backups) return NotImplemented(ctx, "UpdateBackupSchedule");
  auto dbctx = createContext(ctx.Context());
  auto user = getUserFromRequestCtx(ctx);
  dbctx->Log().Debug("zc-UpdateBackupSchedule");
  // Checked before the parameters are built, so a schedule the validation refuses never reaches
  // the service, and the current one stays as it was.
  if (Error err = validate(request.Body)) return handleError(dbctx->GetContext(), err);
  const auto& b = request.Body;
  // The members stand in the order the service's type declares them, which differs from that of
  // the answer in GetBackupSchedule; designated initializers do not compile out of order.
  service::backup::ScheduleJobParams params{.CronCode = b.CronCode, .TimeZone = b.Timezone, .IntervalHours = b.IntervalHours};
  if (Error err = backups->UpdateBackupSchedule(*dbctx, *user, params)) {
    return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed update backups scheduler job", err));
  }
  return std::make_unique<bp::UpdateBackupSchedule200Response>();
}

// Needs no ID, since there is one schedule for all domains. A failure of the service, whatever its
// cause, is returned as an error; otherwise the answer is an empty 200.
zc::openapi::Response backendV3Handlers::DeleteBackupSchedule(zc::openapi::RequestContext& ctx,
                                                              bp::DeleteBackupScheduleRequestObject) {
  auto backups = services_.backups;
  if (!backups) return NotImplemented(ctx, "DeleteBackupSchedule");
  auto dbctx = createContext(ctx.Context());
  auto user = getUserFromRequestCtx(ctx);
  dbctx->Log().Debug("zc-DeleteBackupSchedule");
  if (Error err = backups->DeleteBackupSchedule(*dbctx, *user)) {
    return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed delete backups scheduler", err));
  }
  return std::make_unique<bp::DeleteBackupSchedule200Response>();
}

}  // namespace zc::v3
