// What the plate-list handlers of API version 3 expose beside their routes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/appservices/lpr/service.h"
#include "common/http/answer_budget.h"
#include "common/json/codec.h"

namespace zc::v3 {

// The JSON text of the change set a VMS server pulls (the record LprChangeset, byte for byte),
// encoded as the set is read: the lists, then pages of numbers (the changed ones before the
// removed ones), each row freed once it is written; Finish closes the text with the version.
// Begin drops what was encoded (a read that runs again).
class LPRChangeSetEncoder {
 public:
  void Begin();
  Error Lists(std::vector<model::LPRList>&& changed, std::vector<model::LPRList>&& removed);
  Error Numbers(bool removed, std::vector<model::LPRNumber>&& page);
  std::string Finish(Time version);

 private:
  enum class Open { kNone, kChanged, kRemoved };
  std::string text_;
  std::optional<json::Writer> w_;
  Open open_ = Open::kNone;
};

// The same for a set read whole.
std::string EncodeLPRChangeSet(appservices::lpr::LPRSyncStatus&& s);

// What the plate lists' CSV exports hold in hand at once (64 MiB: sixteen slow readers), apart
// from the process's budget of large answers.
const std::shared_ptr<http::AnswerBudget>& CsvExportBudget();

}  // namespace zc::v3
