// Import of plate numbers from xlsx and CSV files in the background, one task per user whose
// state the user polls, and export of a list's numbers as CSV.
#include "cloud/appservices/lpr/service.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "cloud/appservices/infrastructure/audit/audit.h"
#include "cloud/appservices/infrastructure/transactor/transactor.h"
#include "cloud/appservices/lpr/csv.h"
#include "cloud/appservices/lpr/import.h"
#include "cloud/appservices/lpr/internal.h"
#include "cloud/model/appcontext/appcontext.h"
#include "cloud/errors/apperror.h"
#include "cloud/model/audit.h"
#include "cloud/errors/entity.h"
#include "cloud/services/globalperms/service.h"
#include "cloud/errors/store.h"
#include "cloud/store/postgres/store.h"
#include "cloud/util/kvstore/kvstore.h"
#include "cloud/util/text.h"
#include "common/xid.h"
#include "common/xlsx/turn.h"
#include "common/xlsx/xlsx.h"

namespace zc::appservices::lpr {

namespace {

constexpr auto kTaskLifetime = std::chrono::seconds(300);
// A running task's record says "running" for as long as it lives; whether a process still runs
// it is told by its lease, which that process renews while it does. A process that dies (killed,
// crashed, the machine gone) renews nothing: the lease lapses within its lifetime, and the record
// then reads as failed, so the user learns of it and may start again.
constexpr auto kLeaseLifetime = std::chrono::seconds(15);
constexpr auto kLeaseRenewal = std::chrono::seconds(5);
const std::string kRunning = "running", kDone = "done", kFailed = "error";
const std::string kInterrupted =
    "the import stopped before the end of the file: the server that ran it went away; the numbers saved "
    "before stay in the list, import the file again for the rest";

std::string TaskKey(int64_t userID) { return fmt::format("user{}", userID); }
std::string LeaseKey(int64_t userID) { return fmt::format("user{}:lease", userID); }
std::string RedisKey(const std::string& key) { return std::string(kvstore::kAddLPRNumbersPrefix) + ":" + key; }

// A start takes the place in one step of Redis: of starts made at once, one finds the place free.
// The place is held by a running record whose lease lives; a running record without one is an
// import that no process runs any more, and one that ended (done or failed) holds nothing, its
// lease left to lapse. The running record is always saved in the one form ARGV[1] gives. The
// lease holds the start's own token (ARGV[2]): the import holds the place while its lease holds
// that token.
const redis::Script& TakePlaceScript() {
  static const redis::Script s(
      "if redis.call('EXISTS', KEYS[2]) == 1 and redis.call('GET', KEYS[1]) == ARGV[1] then return 0 end\n"
      "redis.call('SET', KEYS[2], ARGV[2], 'PX', ARGV[4])\n"
      "redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[3])\n"
      "return 1\n");
  return s;
}

// A removal of the record by the same rule: a place held is not given up.
const redis::Script& RemoveIdleScript() {
  static const redis::Script s(
      "if redis.call('EXISTS', KEYS[2]) == 1 and redis.call('GET', KEYS[1]) == ARGV[1] then return 0 end\n"
      "redis.call('DEL', KEYS[1])\n"
      "return 1\n");
  return s;
}

// The renewal of an import's lease, only while the lease holds its token (ARGV[1]): an import
// that stalled until its lease lapsed has lost its place, which a later start may have taken.
const redis::Script& RenewLeaseScript() {
  static const redis::Script s(
      "if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end\n"
      "redis.call('PEXPIRE', KEYS[1], ARGV[2])\n"
      "return 1\n",
      redis::Script::Effect::kLeavesOnlyExpiringMarks);
  return s;
}

// A save of an import's record (ARGV[2]), only while its lease (KEYS[2]) holds its token (ARGV[1]).
const redis::Script& SaveHeldTaskScript() {
  static const redis::Script s(
      "if redis.call('GET', KEYS[2]) ~= ARGV[1] then return 0 end\n"
      "redis.call('SET', KEYS[1], ARGV[2], 'PX', ARGV[3])\n"
      "return 1\n");
  return s;
}

// The place given back by the start that took it (its token ARGV[1] in the lease KEYS[2]): the
// record KEYS[1] as it was before (ARGV[2], or none when empty) and no lease.
const redis::Script& GiveBackScript() {
  static const redis::Script s(
      "if redis.call('GET', KEYS[2]) ~= ARGV[1] then return 0 end\n"
      "if ARGV[2] == '' then redis.call('DEL', KEYS[1]) else redis.call('SET', KEYS[1], ARGV[2], 'PX', ARGV[3]) end\n"
      "redis.call('DEL', KEYS[2])\n"
      "return 1\n");
  return s;
}

std::string Millis(std::chrono::nanoseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

Error RunningTaskExists() {
  return apperror::NewForbiddenError("error.exist.running.add.numbers.from.excel.task",
                                     "add numbers from excel task already exists");
}

// One refused row: the numbered prefix and the rule's text.
struct RowChecker {
  Time started;

  // The number, or the text of the refusal.
  std::variant<model::LPRNumber, std::string> Check(const std::vector<std::string>& cells,
                                                    const std::string& where) const {
    auto cell = [&](size_t i) {
      return i < cells.size() ? std::string(services::lpr::TrimSpaceUnicode(cells[i])) : std::string();
    };
    std::string number = cell(0), comment = cell(1), expiry = cell(2);
    if (number.empty()) return where + ": number is empty";
    // The rules of a number added by hand hold here too.
    if (number.size() > 50) return where + ": number len should be at [1..50]";
    // Text the store cannot hold would fail the whole batch of the row: refused here, alone.
    if (Error bad = util::CheckText("number", number, 50)) return where + ": " + bad.Message();
    auto normal = NormalNumber(number);
    if (!normal) {
      auto kind = zc::As<apperror::ValidationError>(normal.error());
      if (kind && kind->App().Key == "error.plate.number.only.wildcards") {
        return where + ": plate number cannot consist of only wildcard characters";
      }
      if (kind && kind->App().Key == "error.lpr.add.number.params.validate") {
        return where + ": number len should be at [1..50]";
      }
      auto causes = normal.error().Causes();
      return where + ": " + (causes.empty() ? normal.error().Message() : causes.front().Message());
    }
    if (comment.size() > 255) return where + ": comment in body should be at most 255 chars long";
    if (Error bad = util::CheckText("comment", comment, 255)) return where + ": " + bad.Message();
    model::LPRNumber n{.Number = std::move(*normal), .CreateTime = started, .ChangeTime = started};
    if (!comment.empty()) n.Comment = comment;
    if (!expiry.empty()) {
      auto t = Time::ParseRFC3339(expiry);
      if (!t) return where + ": invalid expiration time";
      if (*t < started) return where + ": the expiration time has passed";
      n.ExpiresAt = *t;
    }
    return n;
  }
};

}  // namespace

// ---- readers of files ----------------------------------------------------------------------------

Error ReadImportRows(std::string_view bytes, bool excel, Time started, const ImportSink& sink, const log::Logger& log) {
  RowChecker check{started};
  auto handle = [&](const std::vector<std::string>& cells, const std::string& where) {
    auto got = check.Check(cells, where);
    if (auto* n = std::get_if<model::LPRNumber>(&got)) {
      sink.Number(std::move(*n));
    } else {
      sink.Refused(std::get<std::string>(got));
    }
  };
  if (!excel) {
    log.Debug("start produce numbers from csv file");
    // A spreadsheet saved as UTF-8 CSV begins with a byte order mark: a mark of the encoding, not
    // a part of the first number.
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    CSVReader reader(bytes);
    std::vector<std::string> fields;
    for (int64_t record = 1;; ++record) {
      auto more = reader.Next(fields);
      if (!more) {
        sink.Refused(fmt::format("record #{}: failed to read csv data", record));
        break;
      }
      if (!*more) break;
      if (fields.empty()) {
        log.Debug(fmt::format("record #{} is empty", record));
        continue;
      }
      handle(fields, fmt::format("record #{}", record));
    }
    log.Debug("finish produce numbers from csv file");
    return {};
  }
  auto book = xlsx::OpenWorkbook(bytes);
  if (!book) return book.error();
  log.Debug("start produce numbers from excel file");
  for (const auto& sheet : (*book)->SheetNames()) {
    auto rows = (*book)->SheetRows(sheet);
    if (!rows) {
      sink.Refused(fmt::format("sheet '{}': failed to get excel rows iterator", sheet));
      break;
    }
    // Rows are counted as the sheet numbers them; the numbers it skips are passed over at once,
    // not one by one, however far apart its rows lie.
    for (;;) {
      auto more = (*rows)->NextWritten();
      if (!more) {
        sink.Refused(fmt::format("row #{} in sheet '{}': failed to get next row", (*rows)->Number() + 1, sheet));
        break;
      }
      if (!*more) break;
      const uint64_t row = (*rows)->Number();
      const auto& cells = (*rows)->Cells();
      bool empty = std::all_of(cells.begin(), cells.end(), [](const std::string& c) { return c.empty(); });
      if (empty) {
        log.Debug(fmt::format("row #{} in sheet '{}' is empty", row, sheet));
        continue;
      }
      handle(cells, fmt::format("row #{} in sheet '{}'", row, sheet));
    }
  }
  log.Debug("finish produce numbers from excel file");
  return {};
}

// ---- the task record -----------------------------------------------------------------------------

Error AppService::saveTask(model::DBContext& ctx, int64_t userID, const model::AddNumbersFromFileTask& task) {
  if (auto err = tasks_->Save(ctx.GetContext(), TaskKey(userID), StoredTask{task.Status, task.Errors}, kTaskLifetime)) {
    return Errorf("failed save add numbers task with error: {}", Errorf("failed save task to store with error: {}", err));
  }
  return {};
}

Result<std::optional<model::AddNumbersFromFileTask>> AppService::loadTask(model::DBContext& ctx, int64_t userID) {
  auto got = tasks_->Get(ctx.GetContext(), TaskKey(userID));
  if (!got) {
    if (Is(got.error(), model::ErrEntityNotFound())) return std::optional<model::AddNumbersFromFileTask>();
    return Fail(got.error());
  }
  model::AddNumbersFromFileTask task{got->Status, got->Errors};
  if (task.IsStatusRunning()) {
    // The lease is written before the record and renewed until its last save: a running record
    // without one is a task no process runs any more.
    auto lease = leases_->Get(ctx.GetContext(), LeaseKey(userID));
    if (!lease) {
      if (!Is(lease.error(), model::ErrEntityNotFound())) return Fail(lease.error());
      task = {.Status = kFailed, .Errors = {kInterrupted}};
    }
  }
  return std::optional<model::AddNumbersFromFileTask>(std::move(task));
}

// The memory form under the place lock of imports_, held by the caller.
Result<bool> AppService::holdsLease(const Context& ctx, int64_t userID, const std::string& token) {
  auto lease = leases_->Get(ctx, LeaseKey(userID));
  if (!lease) {
    if (Is(lease.error(), model::ErrEntityNotFound())) return false;
    return Fail(lease.error());
  }
  return *lease == token;
}

Result<bool> AppService::renewLease(const Context& ctx, int64_t userID, const std::string& token) {
  if (redis_) {
    auto r = redis_->Eval(ctx, RenewLeaseScript(), {RedisKey(LeaseKey(userID))},
                          {msgpack::Marshal(token), Millis(kLeaseLifetime)});
    if (!r) return Fail(r.error());
    return r->integer == 1;
  }
  std::lock_guard lock(imports_->place);
  auto held = holdsLease(ctx, userID, token);
  if (!held || !*held) return held;
  if (auto err = leases_->Save(ctx, LeaseKey(userID), token, kLeaseLifetime)) return Fail(err);
  return true;
}

Result<bool> AppService::saveHeldTask(model::DBContext& ctx, int64_t userID, const std::string& token,
                                      const model::AddNumbersFromFileTask& task) {
  auto saved = [&]() -> Result<bool> {
    if (redis_) {
      auto r = redis_->Eval(ctx.GetContext(), SaveHeldTaskScript(), {RedisKey(TaskKey(userID)), RedisKey(LeaseKey(userID))},
                            {msgpack::Marshal(token), msgpack::Marshal(StoredTask{task.Status, task.Errors}),
                             Millis(kTaskLifetime)});
      if (!r) return Fail(r.error());
      return r->integer == 1;
    }
    std::lock_guard lock(imports_->place);
    auto held = holdsLease(ctx.GetContext(), userID, token);
    if (!held || !*held) return held;
    if (auto err = tasks_->Save(ctx.GetContext(), TaskKey(userID), StoredTask{task.Status, task.Errors}, kTaskLifetime)) {
      return Fail(err);
    }
    return true;
  }();
  if (!saved) {
    return Fail(Errorf("failed save add numbers task with error: {}",
                       Errorf("failed save task to store with error: {}", saved.error())));
  }
  return saved;
}

Result<bool> AppService::takePlace(model::DBContext& ctx, int64_t userID, const std::string& token) {
  if (redis_) {
    auto r = redis_->Eval(ctx.GetContext(), TakePlaceScript(), {RedisKey(TaskKey(userID)), RedisKey(LeaseKey(userID))},
                          {msgpack::Marshal(StoredTask{kRunning, {}}), msgpack::Marshal(token), Millis(kTaskLifetime),
                           Millis(kLeaseLifetime)});
    if (!r) return Fail(r.error());
    return r->integer == 1;
  }
  std::lock_guard lock(imports_->place);
  auto task = loadTask(ctx, userID);
  if (!task) return Fail(task.error());
  if (*task && (*task)->IsStatusRunning()) return false;
  if (auto err = leases_->Save(ctx.GetContext(), LeaseKey(userID), token, kLeaseLifetime)) return Fail(err);
  if (auto err = saveTask(ctx, userID, {.Status = kRunning})) return Fail(err);
  return true;
}

Result<bool> AppService::removeIdleTask(model::DBContext& ctx, int64_t userID) {
  if (redis_) {
    auto r = redis_->Eval(ctx.GetContext(), RemoveIdleScript(), {RedisKey(TaskKey(userID)), RedisKey(LeaseKey(userID))},
                          {msgpack::Marshal(StoredTask{kRunning, {}})});
    if (!r) return Fail(r.error());
    return r->integer == 1;
  }
  std::lock_guard lock(imports_->place);
  auto task = loadTask(ctx, userID);
  if (!task) return Fail(task.error());
  if (*task && (*task)->IsStatusRunning()) return false;
  if (auto err = tasks_->Delete(ctx.GetContext(), TaskKey(userID))) return Fail(err);
  return true;
}

Result<bool> AppService::givePlaceBack(model::DBContext& ctx, int64_t userID, const std::string& token,
                                       const std::optional<model::AddNumbersFromFileTask>& before) {
  if (redis_) {
    auto r = redis_->Eval(ctx.GetContext(), GiveBackScript(), {RedisKey(TaskKey(userID)), RedisKey(LeaseKey(userID))},
                          {msgpack::Marshal(token),
                           before ? msgpack::Marshal(StoredTask{before->Status, before->Errors}) : std::string(),
                           Millis(kTaskLifetime)});
    if (!r) return Fail(r.error());
    return r->integer == 1;
  }
  std::lock_guard lock(imports_->place);
  auto held = holdsLease(ctx.GetContext(), userID, token);
  if (!held || !*held) return held;
  Error err = before ? tasks_->Save(ctx.GetContext(), TaskKey(userID), StoredTask{before->Status, before->Errors},
                                    kTaskLifetime)
                     : tasks_->Delete(ctx.GetContext(), TaskKey(userID));
  if (!err) err = leases_->Delete(ctx.GetContext(), LeaseKey(userID));
  if (err) return Fail(err);
  return true;
}

// ---- import --------------------------------------------------------------------------------------

struct AppService::ImportJob {
  int64_t userID = 0;
  // The start's own token, which the lease holds while this import holds the user's place.
  std::string token;
  model::LPRList list;
  std::string bytes;
  bool excel = false;
  // A workbook's turn among those the process reads at once, taken by its start before it
  // unpacks the workbook and held until the import has read it again to its end.
  xlsx::Turn turn;
  std::shared_ptr<model::DBContext> ctx;
};

Result<model::AddNumbersFromFileTask> AppService::CreateNumbersFromFileAsync(model::DBContext& ctx,
                                                                             const model::User& user, io::Reader& body,
                                                                             bool excel, int64_t listID) {
  if (auto err = p_.GlobalPermsBLService->CheckUserCanManageLPR(ctx, user)) return Fail(err);
  auto list = liveList(ctx, listID, false);
  if (!list) return Fail(list.error());
  if (auto err = checkEditAccess(ctx, user, *list)) return Fail(err);
  auto task = loadTask(ctx, user.ID);
  if (!task) return Fail(Errorf("failed get add numbers from excel task from store with error: {}", task.error()));
  if (*task && (*task)->IsStatusRunning()) return Fail(RunningTaskExists());

  auto job = std::make_shared<ImportJob>();
  job->userID = user.ID;
  job->list = *list;
  job->excel = excel;
  char buf[64 * 1024];
  while (true) {
    auto n = body.Read(buf, sizeof buf);
    if (!n) return Fail(Errorf("failed read numbers excel binary data with error: {}", n.error()));
    if (*n == 0) break;
    job->bytes.append(buf, *n);
    if (job->bytes.size() > kMaxImportFileBytes) {
      return Fail(apperror::NewForbiddenError("error.too.big.import.file", "too big import file, maximum 10 MB").Err());
    }
  }
  // The look above spares a file's reading when the place is held; the place is taken here, in
  // one step with the look that counts: of starts made at once, one is taken. It is taken before
  // a workbook is unpacked (its shared texts may take a hundred times its size), so the starts
  // refused cost no more than their bodies. The record as it was is kept for a start that fails.
  auto before = loadTask(ctx, user.ID);
  if (!before) return Fail(Errorf("failed get add numbers from excel task from store with error: {}", before.error()));
  if (*before && (*before)->IsStatusRunning()) *before = std::nullopt;
  model::AddNumbersFromFileTask started{.Status = kRunning};
  job->token = RandomID();
  auto taken = takePlace(ctx, user.ID, job->token);
  if (!taken) {
    return Fail(Errorf("failed save add numbers task with error: {}",
                       Errorf("failed save task to store with error: {}", taken.error())));
  }
  if (!*taken) return Fail(RunningTaskExists());
  if (excel) {
    auto turn = xlsx::WaitTurn(ctx.GetContext(), p_.WorkbookTurnWait);
    if (!turn) {
      auto back = givePlaceBack(ctx, user.ID, job->token, *before);
      if (!back) ctx.Log().WithError(back.error()).Error("failed give back the place of an import that did not start");
      return Fail(Errorf("failed start import of excel file: {}", turn.error()));
    }
    job->turn = std::move(*turn);
    auto book = xlsx::OpenWorkbook(job->bytes);
    if (!book) {
      auto back = givePlaceBack(ctx, user.ID, job->token, *before);
      if (!back) ctx.Log().WithError(back.error()).Error("failed give back the place of an import that did not start");
      return Fail(apperror::NewValidationError("error.parse.import.file", "error during parse import file",
                                               Errorf("failed parse excel file with error: {}", book.error()))
                      .Err());
    }
    // A workbook that took long to unpack may have outlived the lease: the place is taken again
    // (refused when a later start took it meanwhile).
    auto renewed = renewLease(ctx.GetContext(), user.ID, job->token);
    if (!renewed) {
      return Fail(Errorf("failed save add numbers task with error: {}",
                         Errorf("failed save task to store with error: {}", renewed.error())));
    }
    if (!*renewed) {
      job->token = RandomID();
      taken = takePlace(ctx, user.ID, job->token);
      if (!taken) {
        return Fail(Errorf("failed save add numbers task with error: {}",
                           Errorf("failed save task to store with error: {}", taken.error())));
      }
      if (!*taken) return Fail(RunningTaskExists());
    }
  }

  auto log = p_.Logger->WithField("service", "lprAsyncTask");
  job->ctx = appcontext::NewAppContext(Context(), log);
  if (auto msg = p_.AuditService->AuditMessageFromContext(ctx.GetContext())) {
    job->ctx->AddValueToContext("audit", msg);
  }
  {
    std::lock_guard lock(imports_->mu);
    ++imports_->running;
  }
  std::thread([self = shared_from_this(), job] { self->runImport(job); }).detach();
  return started;
}

void AppService::runImport(std::shared_ptr<ImportJob> job) {
  auto& ctx = *job->ctx;
  auto log = ctx.Log().WithField("userId", job->userID);
  // Set once the import has learnt that it no longer holds the user's place: it stalled (its
  // process paused, the store out of reach) until its lease lapsed, and a later start may have
  // taken the place. It then writes neither numbers nor the record, which may be another
  // import's; the numbers it saved stay.
  std::atomic<bool> lost = false;
  auto tellLost = [&] {
    if (!lost.exchange(true)) log.Warn("the import lost its place to a later start or a lapse of its lease: it stops");
  };
  // The lease is renewed on a thread of its own, so that a slow batch does not let it lapse.
  std::jthread renewal([this, &log, &tellLost, base = ctx.GetContext(), userID = job->userID,
                        token = job->token](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait_for(lock, stop, kLeaseRenewal, [] { return false; });
      if (stop.stop_requested()) return;
      auto renewed = renewLease(base, userID, token);
      if (!renewed) {
        log.WithError(renewed.error()).Error("failed renew add numbers task lease");
      } else if (!*renewed) {
        tellLost();
        return;
      }
    }
  });
  // Saves the record while the import holds the place; the store's failure.
  auto save = [&](const model::AddNumbersFromFileTask& task) -> Error {
    if (lost) return {};
    auto saved = saveHeldTask(ctx, job->userID, job->token, task);
    if (!saved) {
      log.WithError(saved.error()).Error("failed save add numbers task");
      return saved.error();
    }
    if (!*saved) tellLost();
    return {};
  };
  std::vector<std::string> errors;
  std::vector<model::LPRNumber> batch;
  batch.reserve(kImportBatch);
  int64_t count = 0, untold = 0;
  // cut: batches left unwritten once the place was lost.
  bool saved = false, batchFailed = false, listGone = false, cut = false;
  auto flush = [&] {
    if (batch.empty()) return;
    // A list deleted while its file is read, or an import that lost its place, takes no more
    // numbers: the rest of the file is only checked.
    if (listGone || lost) {
      cut = cut || lost;
      batch.clear();
      return;
    }
    // Each batch is written with the list's row (TouchActiveLPRList), as an add of numbers is: a
    // deletion of the list committed first leaves no list to write to, one that comes later
    // deletes the batch too. Another import's batch that holds the row is waited for.
    Error err = inListWriteTx(ctx, [&](model::DBContext& tx) -> Error {
      auto live = p_.LPRBLService->Store().TouchActiveLPRList(tx, job->list.ID);
      listGone = !live && Is(live.error(), store::ErrEntryNotFound());
      if (!live) return live.error();
      // Each batch carries the time it is saved, so that a fetch between two batches misses none.
      // The time is taken once the transaction has begun (and again in a run that follows a
      // deadlock): a fetch that reads before the commit then hands out a version before it.
      const Time now = Time::Now();
      for (auto& n : batch) n.ChangeTime = now;
      return p_.LPRBLService->Store().UpsertPlateNumbersWithUpdate(tx, batch);
    });
    if (listGone) {
      log.WithError(err).Warn("the list was deleted during the import");
      batch.clear();
      return;
    }
    if (err) {
      log.WithError(err).Error("failed create part of numbers");
      batchFailed = true;
    } else {
      saved = true;
    }
    count += static_cast<int64_t>(batch.size());
    batch.clear();
    save({.Status = kRunning});
  };
  ImportSink sink{
      .Number =
          [&](model::LPRNumber n) {
            n.LPRListID = job->list.ID;
            n.LPRListVmsID = job->list.VmsID;
            batch.push_back(std::move(n));
            if (batch.size() >= kImportBatch) flush();
          },
      .Refused =
          [&](std::string text) {
            if (errors.size() < kImportErrorsKept) {
              errors.push_back(std::move(text));
            } else {
              ++untold;
            }
          },
  };
  if (auto err = ReadImportRows(job->bytes, job->excel, Time::Now(), sink, log)) errors.push_back(err.Message());
  if (untold > 0) errors.push_back(fmt::format("{} more rows refused", untold));
  flush();
  job->bytes.clear();
  job->bytes.shrink_to_fit();
  job->turn.Release();

  // Whatever else happened, the rows that were saved are announced.
  if (saved) {
    if (auto err = announceListIDs(ctx, {job->list.ID})) log.WithError(err).Error("sync LPRs error");
  }
  if (listGone) errors.push_back("lpr list not found: the list was deleted during the import");
  if (batchFailed && errors.empty()) errors.push_back("failed to save a part of the numbers");
  if (!errors.empty()) {
    save({.Status = kFailed, .Errors = errors});
  } else if (!cut) {
    // Every row was saved; the record tells so only while the import still holds the place.
    Error err = save({.Status = kDone});
    if (auto msg = p_.AuditService->AuditMessageFromContext(ctx.GetContext())) {
      msg->Init("audit.lpr.list.number.add.from.file.task", err);
      msg->WithAdditionalParam("addedNumbersCount", loose::Value(count));
      p_.AuditService->LogUserAction(ctx, *msg);
    }
  }
  // Only after the record's last save: until then the lease tells that the task lives. It is left
  // to lapse, not removed: a next import of the user may have written its own under the key.
  renewal.request_stop();
  renewal.join();
  std::lock_guard lock(imports_->mu);
  if (--imports_->running == 0) imports_->cv.notify_all();
}

void AppService::WaitImports() {
  std::unique_lock lock(imports_->mu);
  imports_->cv.wait(lock, [&] { return imports_->running == 0; });
}

Result<model::AddNumbersFromFileTask> AppService::GetAddNumbersFromFileTask(model::DBContext& ctx,
                                                                            const model::User& user) {
  if (auto err = p_.GlobalPermsBLService->CheckUserCanManageLPR(ctx, user)) return Fail(err);
  auto task = loadTask(ctx, user.ID);
  if (!task) return Fail(Errorf("failed get add numbers task from store with error: {}", task.error()));
  if (!*task) {
    return Fail(apperror::NewNotFoundError("error.add.numbers.task.not.found", "error.add.numbers.task.not.found").Err());
  }
  return std::move(**task);
}

Error AppService::DeleteNumbersFromFileTask(model::DBContext& ctx, const model::User& user) {
  if (auto err = p_.GlobalPermsBLService->CheckUserCanManageLPR(ctx, user)) return err;
  auto task = loadTask(ctx, user.ID);
  if (!task) return Errorf("failed get add numbers from excel task from store with error: {}", task.error());
  if (*task && (*task)->IsStatusRunning()) return RunningTaskExists();
  // A start made meanwhile holds the place: its record stays.
  auto removed = removeIdleTask(ctx, user.ID);
  if (!removed) return removed.error();
  if (!*removed) return RunningTaskExists();
  return {};
}

// ---- export --------------------------------------------------------------------------------------

std::string NumbersCSV(const std::vector<model::LPRNumber>& numbers) {
  std::string out;
  for (const auto& n : numbers) {
    std::string expiry = n.ExpiresAt ? n.ExpiresAt->Truncate(std::chrono::seconds(1)).FormatRFC3339() : std::string();
    AppendCSVRecord(out, {n.Number, n.Comment ? std::string_view(*n.Comment) : std::string_view(), expiry});
  }
  return out;
}

Result<model::LPRList> AppService::ExportableList(model::DBContext& ctx, const model::User& user, int64_t listID) {
  auto list = GetLPRListByID(ctx, listID);
  if (!list) {
    if (zc::As<apperror::NotFoundError>(list.error())) return Fail(list.error());
    return Fail(Errorf("failed get lpr list with error: {}", list.error()));
  }
  if (auto err = CheckUserHasAccessToList(ctx, user, *list, false)) {
    if (Is(err, ErrNoAccessToList())) {
      return Fail(apperror::NewForbiddenError("error.no.permission.export", "user has not access to lpr list").Err());
    }
    return Fail(Errorf("failed check share access to lpr list with error: {}", err));
  }
  return list;
}

Error AppService::WriteNumbersCsv(model::DBContext& ctx, int64_t listID, io::Writer& out, size_t pageRows) {
  const auto limit = static_cast<int64_t>(std::max<size_t>(pageRows, 1));
  int64_t after = 0;
  std::vector<model::LPRNumber> page;
  for (;;) {
    if (auto err = ctx.GetContext().Err()) return err;
    // Each page is read in a transaction of its own, with the list's row: no connection is held
    // while the client takes the bytes, and a list deleted meanwhile ends the export as a failure
    // (its numbers are gone with it, so the rest would look like a whole list that ends early).
    page.clear();
    Error err = inTx(ctx, [&](model::DBContext& tx) -> Error {
      auto list = liveList(tx, listID, true);
      if (!list) return list.error();
      auto got = p_.LPRBLService->Store().GetNumbersByLPRListAfter(tx, listID, after, limit);
      if (!got) return got.error();
      page = std::move(*got);
      return {};
    });
    if (err) return err;
    if (page.empty()) return {};
    after = page.back().ID;
    if (auto err = out.Write(NumbersCSV(page))) return err;
    if (page.size() < static_cast<size_t>(limit)) return {};
  }
}

Result<std::string> AppService::ExportNumbersToCsv(model::DBContext& ctx, const model::User& user, int64_t listID) {
  auto list = ExportableList(ctx, user, listID);
  if (!list) return Fail(list.error());
  struct Collected final : io::Writer {
    std::string text;
    Error Write(std::string_view data) override {
      text.append(data);
      return {};
    }
  } out;
  if (auto err = WriteNumbersCsv(ctx, listID, out)) return Fail(err);
  return std::move(out.text);
}

}  // namespace zc::appservices::lpr
