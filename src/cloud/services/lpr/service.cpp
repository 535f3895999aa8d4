/*
 * Applies the rules for plate lists and their numbers, then passes the work to the store behind
 * store_, the only state the service holds. Text from users is trimmed, measured and normalised
 * first, so a refused name, score or number never reaches a write. Duplicates are caught by a
 * query before the write or by the store's own error after it, and both give the caller a
 * validation error. Operations of several steps stop at the first failure and undo nothing
 * themselves, so they rely on the transaction carried by the caller's context. Change times are
 * stamped here, not by callers.
 */
#include "cloud/services/lpr/service.h"

#include <algorithm>

#include <fmt/format.h>

#include "cloud/config/config.h"
#include "cloud/errors/apperror.h"
#include "cloud/errors/store.h"
#include "cloud/store/postgres/store.h"
#include "cloud/util/keyboardlayout/keyboardlayout.h"
#include "cloud/util/timeutil.h"
#include "common/pg/errors.h"
#include "common/time/time.h"
#include "common/utf8.h"

namespace zc::services::lpr {

namespace {

// The code point that starts at s[i] and its length in bytes (a broken sequence counts as one byte).
std::pair<char32_t, size_t> DecodeAt(std::string_view s, size_t i) {
  // Plain char may be signed. Without the cast a byte such as 0xC3 would be negative and pass the
  // b < 0x80 test as ASCII.
  auto b = static_cast<unsigned char>(s[i]);
  // The bound is tested before the byte is read, so a sequence cut off at the end of the text
  // fails here instead of reading past the view.
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (b < 0x80) return {b, 1};
  // Five bits come from the lead byte and six from the next: D0 90 gives 0x10 << 6 | 0x10 =
  // U+0410, the Cyrillic capital A.
  if ((b & 0xE0) == 0xC0 && cont(1)) return {char32_t(b & 0x1F) << 6 | (s[i + 1] & 0x3F), 2};
  // Four bits, then six and six: E2 80 A8 gives 0x2000 | 0 | 0x28 = U+2028, one of the separators
  // FirstControl looks for.
  if ((b & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    return {char32_t(b & 0x0F) << 12 | char32_t(s[i + 1] & 0x3F) << 6 | (s[i + 2] & 0x3F), 3};
  }
  // Three bits, then three times six: F0 9F 98 80 gives 0x1F000 | 0x600 | 0 = U+1F600.
  if ((b & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    return {char32_t(b & 0x07) << 18 | char32_t(s[i + 1] & 0x3F) << 12 | char32_t(s[i + 2] & 0x3F) << 6 |
                (s[i + 3] & 0x3F),
            4};
  }
  // A stray continuation byte or a broken lead byte ends here as the replacement character. The
  // length is 1 and never 0, so the loops that add it to their index always move on and can pick
  // up again at the next good byte.
  return {0xFFFD, 1};
}

// Only '*' and '?' count as wildcards: "*?*" gives true, while "A*" gives false because the search
// stops at the 'A'.
bool OnlyWildcards(std::string_view n) { return n.find_first_not_of("*?") == std::string_view::npos; }

// The first control character of the text (C0, DEL or C1: a line break, a tab, NEL, ...) or line
// or paragraph separator (U+2028, U+2029) written so that a reader sees it, or nothing. No camera
// reads one, and a number holding one is never matched.
std::optional<std::string> FirstControl(std::string_view n) {
  // The step is the decoded length, added in the body. Stepping by single bytes would take the
  // second byte of a letter for a character of its own.
  for (size_t i = 0; i < n.size();) {
    auto [c, len] = DecodeAt(n, i);
    i += len;
    if (c == '\t') return std::string("\\t");
    if (c == '\n') return std::string("\\n");
    if (c == '\r') return std::string("\\r");
    // Tab, line feed and carriage return have been answered above, so this covers the rest of the
    // low range; the byte 0x07 is written as \x07.
    if (c < 0x20 || c == 0x7F) return fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029) return fmt::format("\\u{:04x}", static_cast<unsigned>(c));
  }
  return std::nullopt;
}

}  // namespace

std::string_view TrimSpaceUnicode(std::string_view s) { return utf8::TrimSpace(s); }

// Counts one for each DecodeAt step. The three bytes D0 90 62 move i from 0 to 2 to 3 and give 2;
// a text of broken bytes counts each of them, so the result never exceeds the size in bytes.
size_t CodePointCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) i += DecodeAt(s, i).second;
  return count;
}

// The limits are in bytes, not characters: 26 Cyrillic letters take 52 bytes and are refused,
// although 26 Latin ones pass. NormalNumber calls this twice without a comment, once for the text
// as given and once for the stored form.
Error CheckNumberItem(std::string_view number, const std::optional<std::string>& comment) {
  if (number.empty() || number.size() > 50) {
    return apperror::NewValidationError("error.lpr.add.number.params.validate", "number len should be at [1..50]");
  }
  // An absent comment passes, and so does an empty one; 255 bytes are accepted and 256 are not.
  if (comment && comment->size() > 255) {
    return apperror::NewValidationError("error.lpr.add.number.params.validate",
                                        "comment in body should be at most 255 chars long");
  }
  return {};
}

// Checks run from the cheapest to the replacement of letters, and the first one that fails decides
// the error code. The wildcard, control and letter errors carry the number as it was given, so a
// caller can tell which item of a batch was refused. The text isn't trimmed here; UpdateLPRNumber
// does that before it calls.
Result<std::string> NormalNumber(std::string_view number) {
  // The empty text would pass for a number of wildcards only: its length is told first.
  if (auto err = CheckNumberItem(number, std::nullopt)) return Fail(err);
  if (OnlyWildcards(number)) {
    return Fail(apperror::NewValidationError("error.plate.number.only.wildcards",
                                             "plate number cannot consist of only wildcard characters",
                                             NewError("plate number cannot consist of only wildcards"))
                    .WithValue("number", std::string(number))
                    .Err());
  }
  // The message quotes the escaped form from FirstControl, so a line break appears in it as \n and
  // doesn't split the text.
  if (auto control = FirstControl(number)) {
    return Fail(apperror::NewValidationError("error.plate.number.contains.incorrect.symbols",
                                             "plate number contains incorrect symbols",
                                             NewError(fmt::format("incorrect symbol '{}' in plate number", *control)))
                    .WithValue("number", std::string(number))
                    .Err());
  }
  // A letter that can't be replaced gives the same error code as a control character; the cause
  // inside tells them apart.
  auto normal = util::ReplaceCyrillicLetters(number);
  if (!normal) {
    return Fail(apperror::NewValidationError("error.plate.number.contains.incorrect.symbols",
                                             "plate number contains incorrect symbols", normal.error())
                    .WithValue("number", std::string(number))
                    .Err());
  }
  // Capitals can be longer than their small letters ("ȿ" is two bytes, "Ȿ" three): the stored
  // form keeps the bound that the number as given was checked against.
  if (auto err = CheckNumberItem(*normal, std::nullopt)) return Fail(err);
  return normal;
}

// Config must be present but isn't kept; only the store goes into the service, which shares its
// ownership.
Result<std::shared_ptr<Service>> Service::New(Params p) {
  if (p.Config == nullptr) return Fail(Errorf("validate error: {}", NewError("config is required")));
  if (!p.Store) return Fail(Errorf("validate error: {}", NewError("store is required")));
  // The constructor is private, so std::make_shared could not reach it; New can, being a member.
  return std::shared_ptr<Service>(new Service(std::move(p.Store)));
}

// Returns the trimmed text and not just a verdict, so that callers look up and store exactly the
// name that was checked. A name of white space only becomes empty and is refused as blank.
Result<std::string> Service::checkName(std::string_view name) {
  std::string trimmed(TrimSpaceUnicode(name));
  if (trimmed.empty()) {
    return Fail(apperror::NewValidationError("error.lpr.list.name.empty", "lpr list name can't be blank").Err());
  }
  // Measured in code points after trimming: 100 Cyrillic letters pass although they take 200
  // bytes, and 101 Latin ones don't.
  if (CodePointCount(trimmed) > kMaxListNameChars) {
    return Fail(apperror::NewValidationError("error.lpr.list.name.too.long", "lpr list name is too long").Err());
  }
  return trimmed;
}

// Both ends belong to the range, so 0 and 1 are accepted. Create and update call this only when a
// score was given.
Error Service::checkScore(double score) {
  // Written so that no NaN passes either.
  if (score >= 0 && score <= 1) return {};
  return apperror::NewValidationError("error.bad.request", "lpr list score must be between 0 and 1").Err();
}

// ---- lists ---------------------------------------------------------------------------------------

Result<model::LPRList> Service::CreateLPRList(model::DBContext& ctx, const CreateLPRListParams& p,
                                              int64_t ownerID) const {
  auto name = checkName(p.Name);
  if (!name) return Fail(name.error());
  if (p.Score) {
    if (auto err = checkScore(*p.Score)) return Fail(err);
  }
  // Looks up the trimmed name, so " gate " collides with an existing "gate". This query gives the
  // clear answer in the usual case; the insert below can still meet a duplicate.
  auto exists = store_->IsLPRListExistByNameAndOwner(ctx, *name, ownerID);
  if (!exists) return Fail(Errorf("failed check lpr list exist by name and owner: {}", exists.error()));
  if (*exists) {
    return Fail(apperror::NewValidationError("error.lpr.list.already.exists",
                                             "lpr list with such name already existed for this user")
                    .Err());
  }
  // The score falls back to the default only when it is absent; a given 0 is kept as 0.
  model::LPRList list{.OwnerID = ownerID,
                      .Name = std::move(*name),
                      .Description = p.Description,
                      .Score = p.Score.value_or(kDefaultScore),
                      .ChangeTime = Time::Now()};
  // Another transaction may have added the same name since the query above. The store then reports
  // the duplicate, and it is turned into the same error code, so callers handle one case and not
  // two.
  if (auto err = store_->InsertLPRList(ctx, list)) {
    if (Is(err, store::ErrLPRListAlreadyExists())) {
      return Fail(apperror::NewValidationError("error.lpr.list.already.exists",
                                               "lpr list with such name already existed for this user")
                      .Err());
    }
    return Fail(err);
  }
  // Set after the insert, so the returned record has no VmsID and a size of 0 whatever it held
  // before.
  list.VmsID.clear();
  list.ListSize = 0;
  return list;
}

// The score and the name are both checked before the first field of list changes, so a refused
// update leaves the caller's record as it was. A failure of the store comes later, when list
// already holds the new values.
Error Service::UpdateLPRList(model::DBContext& ctx, model::LPRList& list, UpdateLPRListParams p) const {
  if (p.Score) {
    if (auto err = checkScore(*p.Score)) return err;
  }
  if (p.Name) {
    auto name = checkName(*p.Name);
    if (!name) return name.error();
    // p is taken by value, so the trimmed name can replace the given one for both the lookup and
    // the assignment.
    p.Name = *name;
    // Names are unique among the live lists of one owner, whoever renames the list.
    auto exists = store_->CheckIfLPRListWithNameExistForOwner(ctx, list.ID, list.OwnerID, *p.Name);
    if (!exists) return exists.error();
    if (*exists) {
      return apperror::NewValidationError("error.lpr.list.already.exists", "lpr list with such name already exists");
    }
    list.Name = *p.Name;
  }
  // A description that is present but empty clears the old one; only an absent one leaves it
  // alone.
  if (p.Description) list.Description = *p.Description;
  if (p.Score) list.Score = *p.Score;
  list.ChangeTime = Time::Now();
  // The uniqueness query runs only for a new name and can be overtaken by another writer, so the
  // duplicate is handled here too. Any other result, success included, is returned as it is.
  Error err = store_->UpdateLPRList(ctx, list);
  if (Is(err, store::ErrLPRListAlreadyExists())) {
    return apperror::NewValidationError("error.lpr.list.already.exists", "lpr list with such name already exists");
  }
  return err;
}

// The list itself is marked last, after its bindings and numbers have been dealt with. Each step
// returns on failure without undoing the ones before it, so the caller must roll back on an error.
Result<std::vector<model::LPRNumber>> Service::DeleteLPRList(model::DBContext& ctx, const model::LPRList& list) const {
  if (auto err = store_->DeleteAllLPRListBindingsForLPRListIDs(ctx, {list.ID})) {
    return Fail(
        Errorf("faild removing bindings for LPR lits with id: {} to domain nodes list with error: {}", list.ID, err));
  }
  auto imaged = store_->MarkLPRListNumbersAsDeletedReturningImaged(ctx, list.ID);
  if (!imaged) return Fail(Errorf("failed to mark LPR list with ID: {} as deleted with error: {}", list.ID, imaged.error()));
  if (auto err = store_->MarkLPRListAsDeleted(ctx, list)) return Fail(err);
  return imaged;
}

Result<std::vector<model::LPRList>> Service::DeleteUserLPRListsAndNumbers(model::DBContext& ctx,
                                                                          int64_t ownerID) const {
  // The store returns the lists it has just marked, and their ids select the numbers to mark next.
  // The two steps work on the same set, without a second query that might see other lists.
  auto lists = store_->MarkUserLPRListsAsDeleted(ctx, ownerID);
  if (!lists) return Fail(Errorf("failed delete user lpr lists with error: {}", lists.error()));
  // An owner without lists is a success with an empty result, and the numbers query is never run
  // with an empty set of ids.
  if (lists->empty()) return std::vector<model::LPRList>{};
  std::vector<int64_t> ids;
  for (const auto& l : *lists) ids.push_back(l.ID);
  if (auto err = store_->MarkLPRListNumberAsDeletedByListIDs(ctx, ids)) {
    return Fail(Errorf("failed delete lpr numbers for lists with error: {}", err));
  }
  return lists;
}

Error Service::UpdateLPRListsChangeTimeWithNumbers(model::DBContext& ctx, const std::vector<int64_t>& listIDs) const {
  // Read once for both writes; two readings would give a list and its numbers slightly different
  // change times.
  const Time now = Time::Now();
  if (auto err = store_->UpdateLPRListsChangeTime(ctx, listIDs, now)) return Errorf("failed update lpr changetime: {}", err);
  if (auto err = store_->UpdateLPRListsNumbersChangeTime(ctx, listIDs, now)) {
    return Errorf("failed update lpr list number changetime: {}", err);
  }
  return {};
}

// ---- numbers -------------------------------------------------------------------------------------

Error Service::UpdateLPRNumber(model::DBContext& ctx, const UpdateNumberParams& p, model::LPRNumber& number) const {
  // The caller's record is edited field by field ahead of the checks below, so after an error it
  // may hold values that were not stored.
  if (p.Number) number.Number = std::string(TrimSpaceUnicode(*p.Number));
  if (p.ExpiresAt) {
    // Three cases: absent keeps the expiry, empty removes it, and other text must parse. Text that
    // doesn't parse is refused with the given value attached.
    if (p.ExpiresAt->empty()) {
      number.ExpiresAt.reset();
    } else {
      auto t = Time::ParseRFC3339(*p.ExpiresAt);
      if (!t) {
        return apperror::NewValidationError("error.bad.request", "bad request", t.error())
            .WithValue("expiresAt", *p.ExpiresAt);
      }
      number.ExpiresAt = *t;
    }
  }
  if (p.Comment) {
    // A comment of white space only removes the old one. Otherwise the text is kept as typed,
    // blanks at the ends included, since the trimmed form serves only for this test.
    if (TrimSpaceUnicode(*p.Comment).empty()) {
      number.Comment.reset();
    } else {
      number.Comment = *p.Comment;
    }
  }
  // A changed number keeps the rules of an added one; it is looked at as trimmed, as it is stored.
  if (p.Number) {
    auto normal = NormalNumber(number.Number);
    if (!normal) return normal.error();
    number.Number = std::move(*normal);
  }
  number.ChangeTime = Time::Now();
  Error err = store_->UpdateLPRNumber(ctx, number);
  // The list holds that number already: the caller's mistake, told as such (the store's own
  // error would be answered as a failure of the server).
  if (pg::IsUniqueViolation(err) && pg::ConstraintName(err) == "plate_number_unique_index") {
    // Only this one constraint is translated. A unique violation of another constraint, or any
    // other failure, goes back unchanged.
    return apperror::NewValidationError("error.lpr.number.already.exists", "the list already holds this plate number", err)
        .WithValue("number", number.Number);
  }
  return err;
}

Result<std::vector<model::LPRList>> Service::DeleteExpiredNumbers(model::DBContext& ctx,
                                                                  std::vector<model::LPRNumber>* expired) const {
  auto ids = store_->GetExpiredNumberIDs(ctx);
  if (!ids) return Fail(ids.error());
  // Nothing expired is the ordinary quiet case: success, no lists, and *expired is left untouched.
  if (ids->empty()) return std::vector<model::LPRList>{};
  auto lists = store_->GetLPRListsByNumberIDs(ctx, *ids);
  if (!lists) return Fail(lists.error());
  // Numbers without a list stop the run before anything is marked, so this error leaves the data
  // as it was.
  if (lists->empty()) {
    return Fail(apperror::NewValidationError("error.bad.request", "bad request",
                                             NewError("not found lpt lists for numbers"))
                    .Err());
  }
  // The rows are fetched before the marking, while they are still live. The marking can fail after
  // *expired is filled, so its content counts only when the call succeeds.
  if (expired != nullptr) {
    auto rows = store_->GetLPRNumberByIDs(ctx, *ids);
    if (!rows) return Fail(rows.error());
    *expired = std::move(*rows);
  }
  if (auto err = store_->MarkLPRNumbersAsDeleted(ctx, *ids)) return Fail(err);
  return lists;
}

Result<Service::ListsForMove> Service::GetListsForMove(model::DBContext& ctx, const std::vector<int64_t>& numberIDs,
                                                       int64_t destinationID) const {
  ListsForMove out;
  // With no ids the store isn't asked; the empty result then ends in the error for missing source
  // lists. Both branches are spelled as Result so that the conditional has one type.
  auto sources = numberIDs.empty() ? Result<std::vector<model::LPRList>>(std::vector<model::LPRList>{})
                                   : store_->GetLPRListsByNumberIDs(ctx, numberIDs);
  if (!sources) return Fail(sources.error());
  if (sources->empty()) {
    return Fail(apperror::NewNotFoundError("error.not.found.source.lists", "not found lists by IDs").Err());
  }
  out.Sources = std::move(*sources);
  // The destination's row is written with the numbers moved into it, as an add of numbers writes
  // it: a deletion of the destination then runs wholly before the move (which finds no
  // destination) or after it (and deletes the numbers moved in).
  auto dest = store_->TouchActiveLPRList(ctx, destinationID);
  // Only a missing entry becomes a not-found error for the destination; other store errors keep
  // their own meaning.
  if (!dest) {
    if (Is(dest.error(), store::ErrEntryNotFound())) {
      return Fail(apperror::NewNotFoundError("error.not.found.destination.list", "not found destination list by ID",
                                             dest.error())
                      .Err());
    }
    return Fail(dest.error());
  }
  out.Destination = std::move(*dest);
  return out;
}

Result<std::vector<model::LPRNumber>> Service::MoveNumbers(model::DBContext& ctx,
                                                           const std::vector<int64_t>& numberIDs,
                                                           const model::LPRList& destination,
                                                           const std::vector<int64_t>& listIDs) const {
  auto numbers = numberIDs.empty() ? Result<std::vector<model::LPRNumber>>(std::vector<model::LPRNumber>{})
                                   : store_->GetLPRNumberByIDs(ctx, numberIDs);
  if (!numbers) return Fail(numbers.error());
  if (numbers->empty()) return Fail(apperror::NewNotFoundError("error.not.found.items", "not found items for IDs").Err());
  const Time now = util::TimeMachineTimeNow();
  // Works on a copy: the originals, still with their old list ids, are what the caller gets back.
  auto moved = *numbers;
  for (auto& n : moved) {
    n.LPRListID = destination.ID;
    n.LPRListVmsID = destination.VmsID;
    n.ChangeTime = now;
  }
  // The old rows are marked deleted by id before the copies are written, so a number isn't live in
  // both lists at once within the transaction.
  if (auto err = store_->MarkLPRNumbersAsDeleted(ctx, numberIDs)) return Fail(err);
  if (auto err = store_->UpsertPlateNumbersWithUpdate(ctx, moved)) return Fail(err);
  // Only the lists the caller names are stamped, so listIDs has to include the destination as well
  // as the sources if all are to show the change.
  if (auto err = store_->UpdateLPRListsChangeTime(ctx, listIDs, util::TimeMachineTimeNow())) return Fail(err);
  return numbers;
}

// ---- bindings ------------------------------------------------------------------------------------

Error Service::CreateBindings(model::DBContext& ctx, const std::vector<int64_t>& listIDs,
                              const std::vector<model::LPRListDomainNodeBind>& binds) const {
  // An empty listIDs skips the stamping but not the binding. The two arguments aren't compared, so
  // the caller must name every list that occurs in binds.
  if (!listIDs.empty()) {
    if (auto err = UpdateLPRListsChangeTimeWithNumbers(ctx, listIDs)) {
      return Errorf("failed update changetime for LPR lists with error: {}", err);
    }
  }
  return store_->BulkBindLPRListToDomainNodes(ctx, binds);
}

Error Service::RemoveBindings(model::DBContext& ctx, int64_t listID, const std::vector<int64_t>& nodeIDs) const {
  // The list and its numbers are stamped before the bindings go, even if nodeIDs is empty. A
  // failed stamp leaves the bindings in place.
  if (auto err = UpdateLPRListsChangeTimeWithNumbers(ctx, {listID})) {
    return Errorf("failed update changetime for LPR list ID: {} with error: {}", listID, err);
  }
  return store_->DeleteLPRListBindingsForLprListIDAndDomainNodeIDs(ctx, listID, nodeIDs);
}

}  // namespace zc::services::lpr
