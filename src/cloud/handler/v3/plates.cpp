// Plate lists over API version 3: a signed-in user makes, changes, lists and deletes his lists,
// their numbers (one by one, in bulk, from xlsx and CSV files, out as CSV) and their bindings to
// domain nodes; a VMS installation, with its domain token, reads the VMS ids of its owner's lists,
// fetches the changes since the version its server last reported and reports the version it now
// holds. A number's reference image comes as the first part of a multipart body, read as a
// stream. The plate-list application service does the work and checks the rights.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "cloud/appservices/lpr/builds.h"
#include "cloud/appservices/lpr/service.h"
#include "cloud/errors/apperror.h"
#include "cloud/handler/shared/multipart.h"
#include "cloud/handler/v3/handlers.h"
#include "cloud/handler/v3/plates.h"
#include "cloud/model/audit.h"
#include "cloud/service/synchronization/service.h"
#include "cloud/util/errorsutil/errorsutil.h"
#include "cloud/util/text.h"
#include "common/fiber/fiber.h"
#include "common/http/abort.h"
#include "common/http/answer_budget.h"
#include "common/io/io.h"
#include "common/json/codec.h"
#include "common/tracing/trace.h"
#include "common/unavailable.h"

namespace zc::v3 {

namespace {

namespace lpr = zc::appservices::lpr;

// The most bytes of a large answer handed to the server at once.
constexpr size_t kAnswerPiece = 1 << 20;
// What one CSV export holds in hand at most, as measured with readers that take a few bytes a
// second: its page being written (some 44 KB) and those the connection keeps unsent.
constexpr size_t kCsvExportInHandBytes = 4u << 20;
// How long an export waits for room before it is asked to come again.
constexpr auto kCsvExportWait = std::chrono::seconds(10);

// One caller's exports at once: at most a quarter of those the budget holds (at least one), so
// that one who starts many and reads none leaves the others exporting.
class ExportSlots {
 public:
  // A handle for one counted export: Take raises the count before making it, and its destructor
  // lowers the count again. Copying is forbidden because a copy would give the same place back
  // twice. It keeps a plain pointer, so the ExportSlots object must outlive every Slot.
  class Slot {
   public:
    Slot(ExportSlots* of, int64_t user) : of_(of), user_(user) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { of_->Release(user_); }

   private:
    ExportSlots* of_;
    int64_t user_;
  };
  // A slot of the user's, or none when he holds his share.
  std::unique_ptr<Slot> Take(int64_t user, size_t share) {
    std::lock_guard lk(mu_);
    // For a user not yet in the map this creates an entry of 0. The share must be at least 1,
    // which the caller sees to; then a new entry is raised at once and no entry of 0 stays behind.
    // With a share of 4, four calls succeed and the fifth gets null until a Slot is destroyed.
    size_t& held = held_[user];
    if (held >= share) return nullptr;
    ++held;
    return std::make_unique<Slot>(this, user);
  }

 private:
  void Release(int64_t user) {
    std::lock_guard lk(mu_);
    // The count is lowered only if the entry is found, and the entry goes away with the user's
    // last slot. The map therefore holds only users with exports under way and does not grow with
    // everyone who ever exported.
    if (auto it = held_.find(user); it != held_.end() && --it->second == 0) held_.erase(it);
  }
  std::mutex mu_;
  std::unordered_map<int64_t, size_t> held_;
};

// The object is made on first use, which the language guards against concurrent callers, and is
// never deleted, so a Slot that is destroyed late in the process's exit still finds it.
ExportSlots& CsvExportSlots() {
  static ExportSlots* slots = new ExportSlots();
  return *slots;
}

Error ComeAgainForAnExport(std::string_view why) {
  // Two errors are joined: the reason as text, and ErrUnavailable, by which the failure can be
  // told from others and answered as a request to come again.
  return WrapWithText(fmt::format("failed export numbers in csv: {}", why), {NewError(std::string(why)), ErrUnavailable()});
}

// The database refuses a negative window: the page's parameters are the caller's to mend.
Error NegativePage(const std::optional<int64_t>& limit, const std::optional<int64_t>& offset) {
  // A missing value and 0 both pass; only a negative one is refused, with the parameter's name and
  // value attached. The limit is looked at first, so when both are negative only page[limit] is
  // reported.
  if (limit && *limit < 0) {
    return apperror::NewValidationError("error.bad.request", "page[limit] must not be negative")
        .WithValue("page[limit]", std::to_string(*limit))
        .Err();
  }
  if (offset && *offset < 0) {
    return apperror::NewValidationError("error.bad.request", "page[offset] must not be negative")
        .WithValue("page[offset]", std::to_string(*offset))
        .Err();
  }
  return {};
}

// The shape of a list for signed-in users, with its database id, owner and size. The size is cast
// explicitly because braces do not allow a conversion that could narrow.
bp::LPRList ListOf(const model::LPRList& l) {
  return bp::LPRList{.Description = l.Description,
                     .Id = l.ID,
                     .ListSize = static_cast<int64_t>(l.ListSize),
                     .Name = l.Name,
                     .OwnerId = l.OwnerID,
                     .Score = l.Score,
                     .VmsId = l.VmsID};
}

// A number without a comment is shown with an empty one, so a client cannot tell the two apart.
// The source is const and everything is copied, which leaves the caller's record usable.
bp::LprNumber NumberOf(const model::LPRNumber& n) {
  return bp::LprNumber{.Comment = n.Comment.value_or(""),
                       .CreateTime = n.CreateTime,
                       .ExpiresAt = n.ExpiresAt,
                       .Id = n.ID,
                       .ImagePreviewLink = n.PreviewLink,
                       .Number = n.Number};
}

// Takes the record as an rvalue and moves its strings out, which spares a copy for each number of
// a large change set. The record must not be read afterwards. The result names the number and its
// list by their VMS ids and leaves out the database id and the times.
bp::LprNumberForVMS VMSNumberOf(model::LPRNumber&& n) {
  return bp::LprNumberForVMS{.Comment = std::move(n.Comment).value_or(""),
                             .LprListVmsId = std::move(n.LPRListVmsID).value_or(""),
                             .Number = std::move(n.Number),
                             .VmsId = std::move(n.VmsID)};
}

// A list as an installation sees it: known by its VMS id, without the database id, the owner or
// the size.
bp::LprListForVMS VMSListOf(const model::LPRList& l) {
  return bp::LprListForVMS{.Description = l.Description, .Name = l.Name, .Score = l.Score, .VmsId = l.VmsID};
}

}  // namespace

const std::shared_ptr<http::AnswerBudget>& CsvExportBudget() {
  // The limit is 64 << 20 = 67108864 bytes. At 4 MiB for each export that is room for 16 at once.
  // The pointer is never freed, so a lease given back during the process's exit still has its
  // budget.
  static const auto* budget = new std::shared_ptr<http::AnswerBudget>(std::make_shared<http::AnswerBudget>(64u << 20));
  return *budget;
}

void LPRChangeSetEncoder::Begin() {
  // Swapping with an empty string gives the memory back, where clear() would keep the capacity.
  // That matters because a change set can be large and this is also called just to let go of it.
  std::string().swap(text_);
  w_.reset();
  open_ = Open::kNone;
}

// Starts the text and must come before Numbers and Finish: it creates the writer they use and
// leaves two objects open, the root and "numbers". It begins with Begin, so a second call throws
// away what was written and starts afresh.
Error LPRChangeSetEncoder::Lists(std::vector<model::LPRList>&& changed, std::vector<model::LPRList>&& removed) {
  Begin();
  w_.emplace(text_);
  bp::LprListChangeset lists;
  for (const auto& l : changed) lists.Changed.push_back(VMSListOf(l));
  for (const auto& l : removed) lists.Removed.push_back(VMSListOf(l));
  w_->BeginObject();
  w_->Key("lists");
  json::Write(*w_, lists);
  w_->Key("numbers");
  w_->BeginObject();
  return {};
}

Error LPRChangeSetEncoder::Numbers(bool removed, std::vector<model::LPRNumber>&& page) {
  // An empty page leaves no trace, not even its key. With no numbers at all, "numbers" stays an
  // empty object.
  if (page.empty()) return {};
  const Open kind = removed ? Open::kRemoved : Open::kChanged;
  // A key is written only when the kind changes, so any number of pages of one kind end up in one
  // array. The pages of a kind must come in a row: changed, removed, changed would write the key
  // "changed" twice.
  if (open_ != kind) {
    if (open_ != Open::kNone) w_->EndArray();
    // Each array is left out when empty, as the record's fields are.
    w_->Key(removed ? "removed" : "changed");
    w_->BeginArray();
    open_ = kind;
  }
  // The numbers are moved out one by one, so the page is used up when this returns.
  for (auto& n : page) json::Write(*w_, VMSNumberOf(std::move(n)));
  return {};
}

// Closes what is open from the inside out: the array if one was begun, then "numbers", then the
// root after the version is added. Without any numbers the text has the form
// {"lists":...,"numbers":{},"version":...}.
std::string LPRChangeSetEncoder::Finish(Time version) {
  if (open_ != Open::kNone) w_->EndArray();
  w_->EndObject();
  w_->Key("version");
  json::Write(*w_, version);
  w_->EndObject();
  // The writer works on text_, so it is ended before the text is moved away. The encoder is then
  // spent: open_ keeps its last value and there is no writer, until Lists starts a new text.
  w_.reset();
  return std::move(text_);
}

// Encodes a change set that is already held whole, using the same encoder as the paged path, so
// that both give the same JSON. All changed numbers go before the removed ones, as the encoder
// needs. The lists and numbers in s are moved out.
std::string EncodeLPRChangeSet(lpr::LPRSyncStatus&& s) {
  LPRChangeSetEncoder enc;
  (void)enc.Lists(std::move(s.ChangedLists), std::move(s.RemovedLists));
  (void)enc.Numbers(false, std::move(s.ChangedNumbers));
  (void)enc.Numbers(true, std::move(s.RemovedNumbers));
  return enc.Finish(s.Version);
}

namespace {

// A request body handed to the service as a reader; the server owns the body.
class BodyReader final : public io::Reader {
 public:
  // Only a reference is kept, so this reader must not be used after the request's body is gone.
  explicit BodyReader(io::Reader& r) : r_(r) {}
  Result<size_t> Read(char* buf, size_t n) override { return r_.Read(buf, n); }

 private:
  io::Reader& r_;
};

}  // namespace

// The audit record of an operation that publishes its own: made when the operation ends.
void backendV3Handlers::publishOwnAudit(model::DBContext& dbctx, const http::Request& r, const model::User& user,
                                        const std::string& key, const Error& err, const std::string& param,
                                        const std::string& value) const {
  // Without an audit service the record is dropped silently and the operation goes on as usual.
  if (!services_.audit) return;
  // An empty err records a success and any other a failure, so callers pass their outcome as it is
  // and call this in both cases.
  auto msg = model::NewAuditMessage(key, err);
  auto meta = getMetaFromRequest(r);
  msg->UserID = user.ID;
  msg->Email = user.Email;
  msg->TimeZone = meta.TimeZone;
  msg->IPAddress = meta.IP;
  msg->WithAdditionalParam(param, loose::Value(value));
  // Nothing is checked after this call: the operation is already over, and its answer does not
  // depend on the audit.
  services_.audit->LogUserAction(dbctx, *msg);
}

zc::openapi::Response backendV3Handlers::GetLPRListsByUser(zc::openapi::RequestContext& ctx,
                                                           bp::GetLPRListsByUserRequestObject request) {
  auto app = services_.lpr_app;
  if (!app) return NotImplemented(ctx, "GetLPRListsByUser");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-GetLPRListsByUser");
  auto user = getUserFromRequestCtx(ctx);
  // Page values that are absent stay empty optionals and are passed on like that, so it is the
  // service that settles what an open limit means.
  if (auto err = NegativePage(request.Params.PageLimit, request.Params.PageOffset)) {
    return handleError(dbctx->GetContext(), err);
  }
  auto lists = app->GetLPRLists(*dbctx, *user,
                                {.PageLimit = request.Params.PageLimit, .PageOffset = request.Params.PageOffset});
  if (!lists) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed get lpr lists", lists.error()));
  std::vector<bp::LPRListExtended> out;
  out.reserve(lists->size());
  // CanEdit and IsShared come from the service and stand beside the list instead of inside it, so
  // ListOf can serve the answer to a creation as well.
  for (const auto& l : *lists) out.push_back({.CanEdit = l.CanEdit, .IsShared = l.IsShared, .List = ListOf(l.List)});
  return std::make_unique<bp::GetLPRListsByUser200JSONResponse>(std::move(out));
}

zc::openapi::Response backendV3Handlers::CreateLPRList(zc::openapi::RequestContext& ctx,
                                                       bp::CreateLPRListRequestObject request) {
  auto app = services_.lpr_app;
  if (!app) return NotImplemented(ctx, "CreateLPRList");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-CreateLPRList");
  auto user = getUserFromRequestCtx(ctx);
  // A body that fails validation returns before the audit call below, so it leaves no creation
  // record.
  if (auto err = validate(request.Body)) return handleError(dbctx->GetContext(), err);
  const auto& b = request.Body;
  auto made = app->CreateLPRList(*dbctx, *user, {.Description = b.Description, .Name = b.Name, .Score = b.Score});
  // This comes before the error return so that failed attempts are recorded too. The name is taken
  // from the request because after a failure there is no list to read it from.
  publishOwnAudit(*dbctx, ctx.request, *user, "audit.lpr.list.create", made ? Error() : made.error(), "listName", b.Name);
  if (!made) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed create lpr list", made.error()));
  return std::make_unique<bp::CreateLPRList201JSONResponse>(ListOf(*made));
}

zc::openapi::Response backendV3Handlers::UpdateLPRList(zc::openapi::RequestContext& ctx,
                                                       bp::UpdateLPRListRequestObject request) {
  auto app = services_.lpr_app;
  if (!app) return NotImplemented(ctx, "UpdateLPRList");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-UpdateLPRList");
  auto user = getUserFromRequestCtx(ctx);
  if (auto err = validate(request.Body)) return handleError(dbctx->GetContext(), err);
  // The record is prepared before the service call, which is given the same dbctx. Unlike
  // CreateLPRList, this handler publishes nothing itself; the order of the two calls therefore
  // matters.
  putAudit(*dbctx, ctx.request, user.get());
  const auto& b = request.Body;
  if (auto err = app->UpdateLPRList(*dbctx, *user, request.LprListId,
                                    {.Description = b.Description, .Name = b.Name, .Score = b.Score})) {
    return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed update lpr list", err));
  }
  return std::make_unique<bp::UpdateLPRList200Response>();
}

zc::openapi::Response backendV3Handlers::DeleteLPRList(zc::openapi::RequestContext& ctx,
                                                       bp::DeleteLPRListRequestObject request) {
  auto app = services_.lpr_app;
  if (!app) return NotImplemented(ctx, "DeleteLPRList");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-DeleteLPRList");
  auto user = getUserFromRequestCtx(ctx);
  // The list and the error come back side by side, because the audit needs the name of a list that
  // is already deleted. The pointer can be null, and the name is then recorded as empty.
  auto [list, err] = app->DeleteLPRList(*dbctx, *user, request.LprListId);
  publishOwnAudit(*dbctx, ctx.request, *user, "audit.lpr.list.delete", err, "deletedListName",
                  list ? list->Name : std::string());
  if (err) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed delete lpr list", err));
  return std::make_unique<bp::DeleteLPRList200Response>();
}

zc::openapi::Response backendV3Handlers::GetLPRListNumbers(zc::openapi::RequestContext& ctx,
                                                           bp::GetLPRListNumbersRequestObject request) {
  auto app = services_.lpr_app;
  if (!app) return NotImplemented(ctx, "GetLPRListNumbers");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-GetLPRListNumbers");
  auto user = getUserFromRequestCtx(ctx);
  const auto& q = request.Params;
  if (auto err = NegativePage(q.PageLimit, q.PageOffset)) return handleError(dbctx->GetContext(), err);
  // The names differ between the two sides: the request's Sort becomes DataType, SortBy becomes
  // RowName and OrderBy becomes Order. Values that are absent stay empty.
  lpr::QueryParamsGetLPRNumberList query{.LPRListID = request.LprListId,
                                         .SearchParam = q.FilterAny,
                                         .Page = {.DataType = q.Sort,
                                                  .RowName = q.SortBy,
                                                  .Order = q.OrderBy,
                                                  .PageLimit = q.PageLimit,
                                                  .PageOffset = q.PageOffset}};
  auto got = app->GetLPRListNumbers(*dbctx, *user, query);
  if (!got) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed get lpr list numbers", got.error()));
  // The sorting is handed to the user's settings only when both Sort and SortBy are given and not
  // empty, and only after the numbers were read, so a sorting that made the read fail gets no
  // further. A missing or empty orderBy goes in as "asc".
  if (q.Sort && !q.Sort->empty() && q.SortBy && !q.SortBy->empty() && services_.user_api_settings) {
    std::vector<model::Param> sorts{{"sort", *q.Sort},
                                    {"sortBy", *q.SortBy},
                                    {"orderBy", q.OrderBy && !q.OrderBy->empty() ? *q.OrderBy : std::string("asc")}};
    if (auto err = services_.user_api_settings->HandleUserPredefinedAPISettings(*dbctx, user->ID, "getLPRListNumbers",
                                                                                sorts, {}, {})) {
      return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed handler predefined api settings", err));
    }
  }
  // The total is the service's figure, not the length of this page, so a client can work out how
  // many pages there are.
  bp::LprNumbersWithTotalCount out{.TotalCount = got->second};
  for (const auto& n : got->first) out.LprNumber.push_back(NumberOf(n));
  return std::make_unique<bp::GetLPRListNumbers200JSONResponse>(std::move(out));
}

zc::openapi::Response backendV3Handlers::AddNumberToLPRList(zc::openapi::RequestContext& ctx,
                                                            bp::AddNumberToLPRListRequestObject request) {
  auto app = services_.lpr_app;
  if (!app) return NotImplemented(ctx, "AddNumberToLPRList");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-AddNumberToLPRList");
  auto user = getUserFromRequestCtx(ctx);
  putAudit(*dbctx, ctx.request, user.get());
  std::vector<lpr::AddNumberParams> items;
  items.reserve(request.Body.size());
  // The handler owns the request by value, so the strings are moved instead of copied. The body's
  // items are hollow after the loop and must not be read again; LprListId is not touched and still
  // names the list.
  for (auto& it : request.Body) {
    items.push_back({.Comment = std::move(it.Comment), .Number = std::move(it.Number), .ExpiresAt = it.ExpiresAt});
  }
  auto added = app->AddNumbersToList(*dbctx, *user, request.LprListId, items);
  if (!added) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed add number to list", added.error()));
  std::vector<bp::LprNumber> out;
  for (const auto& n : *added) out.push_back(NumberOf(n));
  return std::make_unique<bp::AddNumberToLPRList201JSONResponse>(std::move(out));
}

zc::openapi::Response backendV3Handlers::UpdatePlateNumber(zc::openapi::RequestContext& ctx,
                                                           bp::UpdatePlateNumberRequestObject request) {
  auto app = services_.lpr_app;
  if (!app) return NotImplemented(ctx, "UpdatePlateNumber");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-UpdatePlateNumber");
  auto user = getUserFromRequestCtx(ctx);
  // The check comes before putAudit and the service, so a malformed body reaches neither.
  if (auto err = validate(request.Body)) return handleError(dbctx->GetContext(), err);
  putAudit(*dbctx, ctx.request, user.get());
  const auto& b = request.Body;
  if (auto err = app->UpdateLPRNumber(*dbctx, *user, request.LprNumberId,
                                      {.Comment = b.Comment, .Number = b.Number, .ExpiresAt = b.ExpiresAt})) {
    return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed update lpr number", err));
  }
  return std::make_unique<bp::UpdatePlateNumber200Response>();
}

zc::openapi::Response backendV3Handlers::DeletePlateNumber(zc::openapi::RequestContext& ctx,
                                                           bp::DeletePlateNumberRequestObject request) {
  auto app = services_.lpr_app;
  if (!app) return NotImplemented(ctx, "DeletePlateNumber");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-DeletePlateNumber");
  auto user = getUserFromRequestCtx(ctx);
  putAudit(*dbctx, ctx.request, user.get());
  // The number is not looked up here first. Whether it exists and whether this user may delete it
  // shows only in the error that the service returns.
  if (auto err = app->DeleteLPRNumber(*dbctx, *user, request.LprNumberId)) {
    return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed delete lpr number", err));
  }
  return std::make_unique<bp::DeletePlateNumber200Response>();
}

zc::openapi::Response backendV3Handlers::BulkDeletePlateNumbers(zc::openapi::RequestContext& ctx,
                                                                bp::BulkDeletePlateNumbersRequestObject request) {
  auto app = services_.lpr_app;
  if (!app) return NotImplemented(ctx, "BulkDeletePlateNumbers");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-BulkDeletePlateNumbers");
  auto user = getUserFromRequestCtx(ctx);
  putAudit(*dbctx, ctx.request, user.get());
  // The whole body goes to the service in one call and one error comes back, so the answer cannot
  // say which of the numbers failed.
  if (auto err = app->BulkDeleteLPRNumbers(*dbctx, *user, request.Body)) {
    return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed bulk delete lpr numbers", err));
  }
  return std::make_unique<bp::BulkDeletePlateNumbers200Response>();
}

zc::openapi::Response backendV3Handlers::BulkMoveLPR(zc::openapi::RequestContext& ctx,
                                                     bp::BulkMoveLPRRequestObject request) {
  auto app = services_.lpr_app;
  if (!app) return NotImplemented(ctx, "BulkMoveLPR");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-BulkMoveLPR");
  auto user = getUserFromRequestCtx(ctx);
  putAudit(*dbctx, ctx.request, user.get());
  // A body without LprIds is treated as an empty list and is not refused here; the service decides
  // what moving nothing means.
  if (auto err = app->MoveLPRNumbers(*dbctx, *user, request.Body.ListId,
                                     request.Body.LprIds.value_or(std::vector<int64_t>{}))) {
    return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed move lpr numbers", err));
  }
  return std::make_unique<bp::BulkMoveLPR200Response>();
}

zc::openapi::Response backendV3Handlers::AddNumberToLPRListFromExcel(zc::openapi::RequestContext& ctx,
                                                                     bp::AddNumberToLPRListFromExcelRequestObject request) {
  auto app = services_.lpr_app;
  if (!app) return NotImplemented(ctx, "AddNumberToLPRListFromExcel");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-AddNumberToLPRListFromExcel");
  auto user = getUserFromRequestCtx(ctx);
  putAudit(*dbctx, ctx.request, user.get());
  // The reader stands on this handler's stack and refers to the request's body, so the service has
  // to be done with it when the call returns. Work that goes on later needs its own copy of the
  // data.
  BodyReader body(request.Body.Reader());
  // The flag tells the service the file's format: true for xlsx here, false in the CSV handler
  // below. It is the one thing in which the two calls differ.
  auto task = app->CreateNumbersFromFileAsync(*dbctx, *user, body, true, request.LprListId);
  if (!task) {
    return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed create lpr numbers async task", task.error()));
  }
  // The 201 carries only the task's status at this moment. Errors of the import are given by
  // GetAddNumbersFromFileTask, which the client asks afterwards.
  return std::make_unique<bp::AddNumberToLPRListFromExcel201JSONResponse>(bp::LprImportTask{.Status = task->Status});
}

zc::openapi::Response backendV3Handlers::AddNumberToLPRListFromCSV(zc::openapi::RequestContext& ctx,
                                                                   bp::AddNumberToLPRListFromCSVRequestObject request) {
  auto app = services_.lpr_app;
  if (!app) return NotImplemented(ctx, "AddNumberToLPRListFromCSV");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-AddNumberToLPRListFromCSV");
  auto user = getUserFromRequestCtx(ctx);
  putAudit(*dbctx, ctx.request, user.get());
  BodyReader body(request.Body.Reader());
  // The same path as for xlsx, with false for CSV. The file is not parsed in this handler, so a
  // bad row cannot be reported here unless the service returns it as an error.
  auto task = app->CreateNumbersFromFileAsync(*dbctx, *user, body, false, request.LprListId);
  if (!task) {
    return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed create lpr numbers async task", task.error()));
  }
  return std::make_unique<bp::AddNumberToLPRListFromCSV201JSONResponse>(bp::LprImportTask{.Status = task->Status});
}

zc::openapi::Response backendV3Handlers::GetAddNumbersFromFileTask(zc::openapi::RequestContext& ctx,
                                                                   bp::GetAddNumbersFromFileTaskRequestObject) {
  auto app = services_.lpr_app;
  if (!app) return NotImplemented(ctx, "GetAddNumbersFromFileTask");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-GetAddNumbersFromFileTask");
  auto user = getUserFromRequestCtx(ctx);
  // The request names no task: it is found by the user alone, and so is the one that
  // DeleteAddNumbersFromFileTask removes.
  auto task = app->GetAddNumbersFromFileTask(*dbctx, *user);
  if (!task) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed add number from file task", task.error()));
  // Errors are included here, unlike in the answers that start an import.
  return std::make_unique<bp::GetAddNumbersFromFileTask200JSONResponse>(
      bp::LprImportTask{.Errors = task->Errors, .Status = task->Status});
}

zc::openapi::Response backendV3Handlers::DeleteAddNumbersFromFileTask(zc::openapi::RequestContext& ctx,
                                                                      bp::DeleteAddNumbersFromFileTaskRequestObject) {
  auto app = services_.lpr_app;
  if (!app) return NotImplemented(ctx, "DeleteAddNumbersFromFileTask");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-DeleteAddNumbersFromFileTask");
  auto user = getUserFromRequestCtx(ctx);
  if (auto err = app->DeleteNumbersFromFileTask(*dbctx, *user)) {
    return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed delete number from file task", err));
  }
  return std::make_unique<bp::DeleteAddNumbersFromFileTask200Response>();
}

zc::openapi::Response backendV3Handlers::GetLPRListNumbersInCsvFile(zc::openapi::RequestContext& ctx,
                                                                    bp::GetLPRListNumbersInCsvFileRequestObject request) {
  auto app = services_.lpr_app;
  if (!app) return NotImplemented(ctx, "GetLPRListNumbersInCsvFile");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-GetLPRListNumbersInCsvFile");
  auto user = getUserFromRequestCtx(ctx);
  // The list's checks answer before anything is written; then the numbers are copied to the
  // client page by page as they are read. A failure once the answer has started can no longer
  // become an error status: the transfer is broken off instead of looking whole.
  auto list = app->ExportableList(*dbctx, *user, request.LprListId);
  if (!list) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed export numbers in csv", list.error()));
  // What an export holds in hand while its client takes it (the page being written and those the
  // connection keeps unsent, a few MiB for a slow reader) is leased for as long as it runs from a
  // budget of the exports' own: slow readers, however many, hold at most that between them and
  // none of the room that the sites' syncs, imports and the other large answers take from the
  // process's budget. One caller holds at most a quarter of it; an export that finds no room
  // within a short wait is asked to come again (503) before its answer starts.
  const auto& budget = CsvExportBudget();
  // The share is 64 MiB / 4 MiB / 4 = 4 exports. For a budget of 8 MiB the division would give 0
  // and lock everyone out, so it is raised to 1. The slot is taken before the lease: a user at his
  // share is turned away at once instead of waiting for room.
  auto slot = CsvExportSlots().Take(user->ID, std::max<size_t>(budget->Limit() / kCsvExportInHandBytes / 4, 1));
  if (!slot) return handleError(dbctx->GetContext(), ComeAgainForAnExport("too many exports of the caller at once"));
  // The derived context ends after 10 seconds or with the request, whichever comes first. It
  // serves the wait alone and is stopped right after, so the export itself is not bound by this
  // limit.
  auto [waiting, stop_waiting] = WithTimeout(ctx.Context(), kCsvExportWait);
  auto lease = budget->Take(waiting, kCsvExportInHandBytes);
  stop_waiting();
  if (!lease) {
    // The wait can end for two reasons, and the request's own context tells them apart: if it is
    // done the request itself has ended and the lease's error is passed on, otherwise only the
    // time ran out. Testing the waiting context would not show the difference. On both returns the
    // slot is given back by its destructor.
    if (ctx.Context().Done()) {
      return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed export numbers in csv", lease.error()));
    }
    return handleError(dbctx->GetContext(), ComeAgainForAnExport("too many exports at once"));
  }
  // Joins the room and the slot so that both last exactly as long as the stream function that
  // holds them. They are given back when its last copy goes away, whether or not the export was
  // ever written.
  struct Held {
    http::AnswerBudget::Lease lease;
    std::unique_ptr<ExportSlots::Slot> slot;
  };
  // Neither the slot nor the struct around it can be copied, so it is held through a shared
  // pointer, which lets the function below be copied.
  auto held = std::make_shared<Held>(Held{std::move(*lease), std::move(slot)});
  auto out = std::make_unique<bp::GetLPRListNumbersInCsvFile200ApplicationcsvResponse>();
  // The size is not known until the last page has been read, so no real length can be given in
  // advance.
  out->ContentLength = 0;
  // This runs after the handler has returned, so what it needs is captured by value: the service,
  // the database context, the leased room and the list's id. Only this is a plain pointer, and the
  // handlers object has to outlive the answer.
  out->Body.stream = [this, app, dbctx, held, listID = list->ID](http::ResponseWriter& w) -> Error {
    // Lets the service write to an io::Writer without knowing about HTTP. The count of bytes
    // written is dropped and only a failure is passed on, which tells the service that the client
    // no longer takes the data.
    struct ToClient final : io::Writer {
      http::ResponseWriter& w;
      explicit ToClient(http::ResponseWriter& w) : w(w) {}
      Error Write(std::string_view data) override {
        auto n = w.Write(data);
        return n ? Error() : n.error();
      }
    } client(w);
    Error err = app->WriteNumbersCsv(*dbctx, listID, client);
    if (!err) return Error();
    logErr(dbctx->GetContext(), errorsutil::WrapErr("failed export numbers in csv", err));
    // The failure is logged just above and the connection broken off here, so the function then
    // returns an empty Error: the failure has been dealt with, and nothing further should be
    // written into a half-sent file.
    http::AbortResponse(w);
    return Error();
  };
  return out;
}

zc::openapi::Response backendV3Handlers::BindLPRListsToDomainNodes(zc::openapi::RequestContext& ctx,
                                                                   bp::BindLPRListsToDomainNodesRequestObject request) {
  auto app = services_.lpr_app;
  if (!app) return NotImplemented(ctx, "BindLPRListsToDomainNodes");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-BindLPRListsToDomainNodes");
  auto user = getUserFromRequestCtx(ctx);
  if (auto err = validate(request.Body)) return handleError(dbctx->GetContext(), err);
  auto msg = putAudit(*dbctx, ctx.request, user.get());
  // Either list may be missing from the body and then counts as empty. The error is kept and not
  // returned at once, because the audit record below needs it first.
  Error err = app->BulkCreateLPRListsBindToDomainNodes(*dbctx, *user, request.Body.LprListIds.value_or(std::vector<int64_t>{}),
                                                       request.Body.DomainNodesIDs.value_or(std::vector<int64_t>{}));
  // putAudit made the record before the work, when the outcome was not known; Init now adds the
  // key and the result. It is published before the error return, so a refused binding is recorded
  // as well.
  msg->Init("audit.lpr.list.share", err);
  if (services_.audit) services_.audit->LogUserAction(*dbctx, *msg);
  if (err) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed bulk bind lpr lists to domain nodes", err));
  return std::make_unique<bp::BindLPRListsToDomainNodes200Response>();
}

zc::openapi::Response backendV3Handlers::DeleteLPRListBindingsForDomainNodeIDs(
    zc::openapi::RequestContext& ctx, bp::DeleteLPRListBindingsForDomainNodeIDsRequestObject request) {
  auto app = services_.lpr_app;
  if (!app) return NotImplemented(ctx, "DeleteLPRListBindingsForDomainNodeIDs");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-DeleteLPRListBindingsForDomainNodeIDs");
  auto user = getUserFromRequestCtx(ctx);
  auto msg = putAudit(*dbctx, ctx.request, user.get());
  // The list is named in the path and only the nodes in the body, so one call unbinds one list; a
  // missing node list counts as empty.
  Error err = app->DeleteLPRListBindingsForDomainNodeIDs(*dbctx, *user, request.LprListId,
                                                         request.Body.DomainNodesIDs.value_or(std::vector<int64_t>{}));
  // The same order as for binding, under a key of its own: complete the record, publish it, and
  // only then answer with the error.
  msg->Init("audit.lpr.list.share.delete", err);
  if (services_.audit) services_.audit->LogUserAction(*dbctx, *msg);
  if (err) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed delete binding lpr list to domain nodes", err));
  return std::make_unique<bp::DeleteLPRListBindingsForDomainNodeIDs200Response>();
}

zc::openapi::Response backendV3Handlers::GetLPRListBindedDomainNodeIDs(zc::openapi::RequestContext& ctx,
                                                                       bp::GetLPRListBindedDomainNodeIDsRequestObject request) {
  auto app = services_.lpr_app;
  if (!app) return NotImplemented(ctx, "GetLPRListBindedDomainNodeIDs");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-GetLPRListBindedDomainNodeIDs");
  auto user = getUserFromRequestCtx(ctx);
  // The user is passed along with the list id, so the service can check his right to see the
  // bindings before it gives the ids out.
  auto ids = app->GetLPRListBindedDomainNodeIDs(*dbctx, *user, request.LprListId);
  if (!ids) {
    return handleError(dbctx->GetContext(),
                       errorsutil::WrapErr("failed to get binded domain nodes IDs for lpr list", ids.error()));
  }
  return std::make_unique<bp::GetLPRListBindedDomainNodeIDs200JSONResponse>(std::move(*ids));
}

zc::openapi::Response backendV3Handlers::SyncLprLists(zc::openapi::RequestContext& ctx,
                                                      bp::SyncLprListsRequestObject request) {
  auto app = services_.lpr_app;
  if (!app) return NotImplemented(ctx, "SyncLprLists");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-SyncLprLists");
  auto user = getUserFromRequestCtx(ctx);
  // The domain comes as a query parameter and there is no body to validate, so this one value is
  // checked by itself before the service is called.
  if (auto err = validateByCustomTag(request.Params.DomainId, "required")) return handleError(dbctx->GetContext(), err);
  if (auto err = app->SyncLPRLists(*dbctx, *user, request.Params.DomainId)) return handleError(dbctx->GetContext(), err);
  return std::make_unique<bp::SyncLprLists200Response>();
}

zc::openapi::Response backendV3Handlers::GetLPRDiff(zc::openapi::RequestContext& ctx,
                                                    bp::GetLPRDiffRequestObject request) {
  auto app = services_.lpr_app;
  if (!app) return NotImplemented(ctx, "GetLPRDiff");
  // The caller's traceparent is put into the context first, and dbctx must be made from that
  // context, not from the request's own, or the work below would not join the caller's trace. A
  // missing header is passed as an empty text.
  auto traced = ctxWithTraceParentInfo(ctx.Context(), request.Params.Traceparent.value_or(""));
  auto dbctx = createContext(traced);
  dbctx->Log().Debug("zc-GetLPRDiff");
  // The caller is an installation with a domain token, so there is a domain in the context where
  // the other handlers look for a user.
  auto domain = getDomainFromRequestCtx(ctx);
  // Each server keeps its own version: the frame refuses a pull that does not name its server,
  // and so is a name too long to be kept (its version could never be reported).
  if (Error err = CheckSyncServerName(request.Params.ServerName)) return handleError(dbctx->GetContext(), err);
  // The set takes its share of the process's budget of large answers (lpr/builds.h) before it is
  // read (a small one first, a large one if the set turns out large: each taken in this fiber);
  // once encoded, the share is the text's size, kept until the answer has left and the text is
  // freed. It is read and encoded a page at a time on the pool of blocking work, so the loop goes
  // on serving its other requests meanwhile.
  auto enc = std::make_shared<LPRChangeSetEncoder>();
  // The service pushes the set through these three functions as it reads. Begin lets it start over
  // and drop a text written in part. They hold enc by reference, which works because the read is
  // over before this handler returns.
  lpr::LPRSyncSink sink{
      .Begin = [&] { enc->Begin(); },
      .Lists = [&](auto&& changed, auto&& removed) { return enc->Lists(std::move(changed), std::move(removed)); },
      .Numbers = [&](bool removed, auto&& page) { return enc->Numbers(removed, std::move(page)); },
  };
  auto text = std::make_shared<std::string>();
  http::AnswerBudget::Lease place;
  // The function given here gets the bound on rows for the share now held and can run a second
  // time with a larger one. Each run therefore has to start from a clean encoder and must not rely
  // on what an earlier run left.
  auto version = lpr::ReadWithChangeSetShare<Time>(dbctx->GetContext(), place, [&](size_t rowsBound) {
    // The fiber waits here until the work on the pool is done, so the references to locals stay
    // valid although another thread uses them.
    return fiber::RunBlocking([&]() -> Result<Time> {
      auto got = app->StreamLPRDiffsWithVersion(*dbctx, *domain, request.Params.ServerName, sink, rowsBound);
      if (got) {
        *text = enc->Finish(*got);
        // The line break belongs to the text and so counts in the size that is leased below.
        text->push_back('\n');
      }
      // After a failed read this frees the text written so far, and it leaves the encoder empty
      // for a possible second run. After a success the text has already been moved out, so nothing
      // is lost.
      enc->Begin();
      return got;
    });
  });
  if (!version) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed get diff with version", version.error()));
  // Until now the share was an estimate made for reading; from here on it is the text's real size.
  // This has to happen before the lease is moved on the next line.
  place.Resize(text->size());
  auto held = std::make_shared<http::AnswerBudget::Lease>(std::move(place));
  return std::make_unique<zc::openapi::FuncResponse>(
      [text = std::move(text), held = std::move(held)](http::ResponseWriter& w) mutable -> Error {
        w.Header().Set("Content-Type", "application/json");
        w.WriteHeader(http::StatusOK);
        // In pieces: once the answer is under way each piece leaves from this text, with no copy
        // of the whole in the server's buffers.
        Error err;
        // A text of 2.5 MiB goes out as pieces of 1048576, 1048576 and 524288 bytes: substr cuts
        // the last one at the end of the text. The first failed write ends the loop, and its error
        // is returned.
        for (size_t at = 0; at < text->size() && !err; at += kAnswerPiece) {
          auto n = w.Write(std::string_view(*text).substr(at, kAnswerPiece));
          if (!n) err = n.error();
        }
        // The text is freed before its room is given back; the other way round the budget would
        // for a moment hand out memory that is still in use. Since the text is gone afterwards,
        // this function can run only once.
        text.reset();
        held->Release();
        return err;
      });
}

zc::openapi::Response backendV3Handlers::GetLPRListsVMS(zc::openapi::RequestContext& ctx,
                                                        bp::GetLPRListsVMSRequestObject) {
  auto app = services_.lpr_app;
  if (!app) return NotImplemented(ctx, "GetLPRListsVMS");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-GetLPRListsVMS");
  auto domain = getDomainFromRequestCtx(ctx);
  // An installation has no user of its own, so the lists are those of the domain's owner. A domain
  // without an owner is looked up as user 0.
  auto ids = app->GetLPRListsVMSIDsByUserID(*dbctx, domain->UserID.value_or(0));
  if (!ids) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed get lpr lists vms", ids.error()));
  return std::make_unique<bp::GetLPRListsVMS200JSONResponse>(std::move(*ids));
}

zc::openapi::Response backendV3Handlers::SaveLPRSyncStatus(zc::openapi::RequestContext& ctx,
                                                           bp::SaveLPRSyncStatusRequestObject request) {
  // This needs the sync_versions service and not the plate-list service, so a version can be
  // reported even where lpr_app is absent.
  auto sync = services_.sync_versions;
  if (!sync) return NotImplemented(ctx, "SaveLPRSyncStatus");
  auto traced = ctxWithTraceParentInfo(ctx.Context(), request.Params.Traceparent.value_or(""));
  auto dbctx = createContext(traced);
  dbctx->Log().Debug("zc-SaveLPRSyncStatus");
  auto domain = getDomainFromRequestCtx(ctx);
  // What the status row cannot hold is the server's mistake, refused before anything is read.
  if (Error err = CheckSyncServerName(request.Body.ServerName)) return handleError(dbctx->GetContext(), err);
  // The version is saved for this domain and this server name. GetLPRDiff starts from it the next
  // time the same server asks, so the server should report a version only after it has taken over
  // the changes.
  if (auto err = sync->SaveLPRSyncStatus(*dbctx, *domain, request.Body.ServerName, request.Body.Version)) {
    return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed save lpr sync status", err));
  }
  return std::make_unique<bp::SaveLPRSyncStatus200Response>();
}

zc::openapi::Response backendV3Handlers::UploadImageToNumber(zc::openapi::RequestContext& ctx,
                                                             bp::UploadImageToNumberRequestObject request) {
  auto app = services_.lpr_app;
  if (!app) return NotImplemented(ctx, "UploadImageToNumber");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-UploadImageToNumber");
  auto user = getUserFromRequestCtx(ctx);
  // The body is not parsed before this point: the boundary is read from the Content-Type header
  // and the parts are then read straight from the stream.
  auto boundary = shared::MultipartBoundary(ctx.request.header.Get("Content-Type"));
  // A body that is no multipart of the boundary it names is the client's mistake.
  if (!boundary) {
    return handleError(dbctx->GetContext(),
                       errorsutil::WrapErr("failed upload image to number", toValidationError(boundary.error())));
  }
  // Only the first part counts; what is left of it is read and dropped by the reader.
  shared::MultipartReader parts(ctx.request.BodyReader(), *boundary);
  // Two layers again: a failed read is an error and is answered as the client's mistake, while a
  // success with nothing in it means that the body has no part.
  auto part = parts.NextPart();
  if (!part) {
    return handleError(dbctx->GetContext(),
                       errorsutil::WrapErr("failed upload image to number",
                                           toValidationError(Errorf("failed read next part of multipart/data with err: {}",
                                                                    part.error()))));
  }
  std::optional<appservices::lpr::AppService::ImagePart> image;
  // Without a part image stays empty and the service is still called, so it is the service that
  // decides how to answer an upload without an image.
  if (*part) {
    image = appservices::lpr::AppService::ImagePart{
        .ContentType = (*part)->ContentType, .FileName = (*part)->FileName, .Body = (*part)->Body};
  }
  // The image is read from the request while this call runs, so parts and part have to stay alive
  // until it returns.
  if (auto err = app->UploadImageToNumber(*dbctx, image, request.NumberId, *user)) {
    return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed upload image to number", err));
  }
  return std::make_unique<bp::UploadImageToNumber200Response>();
}

zc::openapi::Response backendV3Handlers::DeleteImageFromNumber(zc::openapi::RequestContext& ctx,
                                                               bp::DeleteImageFromNumberRequestObject request) {
  auto app = services_.lpr_app;
  if (!app) return NotImplemented(ctx, "DeleteImageFromNumber");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-DeleteImageFromNumber");
  auto user = getUserFromRequestCtx(ctx);
  // Only the number's id and the user are passed: the service finds the image and checks the
  // right, and its error is the only sign that nothing was deleted.
  if (auto err = app->DeleteImageFromNumber(*dbctx, *user, request.NumberId)) {
    return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed delete image from number", err));
  }
  return std::make_unique<bp::DeleteImageFromNumber200Response>();
}

}  // namespace zc::v3
