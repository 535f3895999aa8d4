// The addresses no mail goes to (bounces and complaints reported by the mail service), kept in
// memory for the whole process. Both e-mail services of the process share one set: an address
// blocked through either is skipped by both at once. Loaded once from the table blocked_email;
// it only grows while the process runs.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "cloud/model/appcontext/dbcontext.h"
#include "common/error.h"

namespace zc::store {
class Store;
}

namespace zc::services::email {

class BlockedEmails {
 public:
  // Exact, case-sensitive comparison.
  bool Contains(std::string_view address) const;
  // Whether any address a recipient text names (model::SplitRecipients, as the job runner mails
  // them) is in the set: each compared exactly, but for the white space around it.
  bool Catches(std::string_view recipients) const;
  void Add(std::string address);
  size_t Size() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_set<std::string> set_;
};

// Every stored address. "error listing blocked emails from store: %w".
Result<std::shared_ptr<BlockedEmails>> LoadBlockedEmails(model::DBContext& ctx, store::Store& store);

}  // namespace zc::services::email
