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

// The form the set keeps an address in, and compares one in: trimmed of white space, its letters
// in lower case. Saving and checking both go through it, so that an address blocked in one case
// is blocked in every other (a user's stored address may keep its capitals).
std::string BlockedForm(std::string_view address);

class BlockedEmails {
 public:
  // Whether the address, in its BlockedForm, is in the set.
  bool Contains(std::string_view address) const;
  // Whether any address a recipient text names (model::SplitRecipients, as the job runner mails
  // them) is in the set, each in its BlockedForm.
  bool Catches(std::string_view recipients) const;
  // Adds the address in its BlockedForm.
  void Add(std::string address);
  size_t Size() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_set<std::string> set_;
};

// Every stored address. "error listing blocked emails from store: %w".
Result<std::shared_ptr<BlockedEmails>> LoadBlockedEmails(model::DBContext& ctx, store::Store& store);

}  // namespace zc::services::email
