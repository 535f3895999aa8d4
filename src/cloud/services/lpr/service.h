// The plate-list data service: the rules that belong to the plate-list data itself on top of the
// store (list-name rules and defaults, change-time stamps, the order of the soft deletes, the
// normalisation of an edited number, moving numbers between lists). It checks no rights and opens
// no transaction: every call runs on the transaction its caller's context carries.
//
// The reads and writes that add no rule of their own are the store's and are called there
// (`Store()`); this service does not repeat them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/model/file.h"
#include "cloud/model/watchlists.h"
#include "common/error.h"

namespace zc::model {
class DBContext;
}
namespace zc::store {
class Store;
}
namespace zc::cloud::config {
class Config;
}

namespace zc::services::lpr {

// What makes a list; Score 0.85 when none is given.
struct CreateLPRListParams {
  std::string Description;
  std::string Name;
  std::optional<double> Score;
};
// An absent field stays as it is.
struct UpdateLPRListParams {
  std::optional<std::string> Description;
  std::optional<std::string> Name;
  std::optional<double> Score;
};
// ExpiresAt: RFC 3339, the empty text clears the expiry.
struct UpdateNumberParams {
  std::optional<std::string> Comment;
  std::optional<std::string> Number;
  std::optional<std::string> ExpiresAt;
};

inline constexpr double kDefaultScore = 0.85;
// The text without Unicode white space at either end.
std::string_view TrimSpaceUnicode(std::string_view s);
// The number of Unicode code points of a UTF-8 text (a broken byte counts as one).
size_t CodePointCount(std::string_view s);

// The rules of a number as a user gives it, kept by the add, the import and a change alike: 1 to
// 50 bytes and a comment of at most 255 bytes ("error.lpr.add.number.params.validate").
Error CheckNumberItem(std::string_view number, const std::optional<std::string>& comment);
// The stored form of a number (Latin capitals): refuses the empty text and one over 50 bytes, one of
// wildcards only, refused characters and control characters (C0 and DEL: line breaks, tabs), and a
// stored form over 50 bytes.
Result<std::string> NormalNumber(std::string_view number);

inline constexpr size_t kMaxListNameChars = 100;

class Service {
 public:
  struct Params {
    const cloud::config::Config* Config = nullptr;
    std::shared_ptr<store::Store> Store;
  };
  // "validate error: config is required" / "validate error: store is required".
  static Result<std::shared_ptr<Service>> New(Params p);

  store::Store& Store() const { return *store_; }

  // ---- lists -------------------------------------------------------------------------------------
  // The name trimmed and checked; "error.lpr.list.already.exists" when the owner has a live list of
  // that name. The record with its new id (VmsID empty, ListSize 0).
  Result<model::LPRList> CreateLPRList(model::DBContext& ctx, const CreateLPRListParams& p, int64_t ownerID) const;
  // Changes list in place and writes it, its change time now. A new name must be free among the
  // live lists of the list's owner.
  Error UpdateLPRList(model::DBContext& ctx, model::LPRList& list, UpdateLPRListParams p) const;
  // Its bindings, then its numbers, then the list; the numbers deleted that carry an image.
  Result<std::vector<model::LPRNumber>> DeleteLPRList(model::DBContext& ctx, const model::LPRList& list) const;
  // Every list row of the owner marked deleted with its live numbers; the lists.
  Result<std::vector<model::LPRList>> DeleteUserLPRListsAndNumbers(model::DBContext& ctx, int64_t ownerID) const;
  // The lists and every number row of them stamped with one time, now.
  Error UpdateLPRListsChangeTimeWithNumbers(model::DBContext& ctx, const std::vector<int64_t>& listIDs) const;

  // ---- numbers -----------------------------------------------------------------------------------
  // Changes number in place (trimmed, normalised; comment and expiry rules) and writes it.
  Error UpdateLPRNumber(model::DBContext& ctx, const UpdateNumberParams& p, model::LPRNumber& number) const;
  // The live numbers expired by now marked deleted; the live lists that held them.
  Result<std::vector<model::LPRList>> DeleteExpiredNumbers(model::DBContext& ctx,
                                                           std::vector<model::LPRNumber>* expired = nullptr) const;
  struct ListsForMove {
    std::vector<model::LPRList> Sources;
    model::LPRList Destination;
  };
  Result<ListsForMove> GetListsForMove(model::DBContext& ctx, const std::vector<int64_t>& numberIDs,
                                       int64_t destinationID) const;
  // The numbers become new rows of the destination (without their reference images, which the
  // caller expires); the lists concerned are stamped. The moved rows as they were read.
  Result<std::vector<model::LPRNumber>> MoveNumbers(model::DBContext& ctx, const std::vector<int64_t>& numberIDs,
                                                    const model::LPRList& destination,
                                                    const std::vector<int64_t>& listIDs) const;

  // ---- bindings ----------------------------------------------------------------------------------
  Error CreateBindings(model::DBContext& ctx, const std::vector<int64_t>& listIDs,
                       const std::vector<model::LPRListDomainNodeBind>& binds) const;
  Error RemoveBindings(model::DBContext& ctx, int64_t listID, const std::vector<int64_t>& nodeIDs) const;

 public:
  // The trimmed name or the rule's validation error.
  static Result<std::string> checkName(std::string_view name);
  // nil for a score in [0, 1], the range the store keeps; else a validation error.
  static Error checkScore(double score);

 private:
  explicit Service(std::shared_ptr<store::Store> s) : store_(std::move(s)) {}

  std::shared_ptr<store::Store> store_;
};

}  // namespace zc::services::lpr
