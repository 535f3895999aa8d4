// What the sources of the plate-list application service share.
#pragma once

#include <mutex>
#include <condition_variable>

#include "cloud/appservices/lpr/service.h"
#include "cloud/util/msgpack/msgpack.h"

namespace zc::appservices::lpr {

// The import tasks that run: WaitImports waits for the count to fall to zero.
struct AppService::Imports {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  // Held by a start or a removal of a record in the memory form, from its look at the record to
  // its write.
  std::mutex place;
};

// The user's task record as it is kept (MessagePack in Redis).
struct StoredTask {
  std::string Status;
  std::vector<std::string> Errors;
  static constexpr auto MsgpackFields() {
    return zc::Fields(msgpack::Field{"status", &StoredTask::Status}, msgpack::Field{"errors", &StoredTask::Errors});
  }
};

// The first occurrence of each id, in order.
std::vector<int64_t> UniqueIDs(const std::vector<int64_t>& ids);
// The page limit: given, lowered to 1000, 20 when absent; and the offset, 0 when absent.
std::pair<int64_t, int64_t> PageOf(const LprSearchBasicParams& p);

// The rules of a number and its stored form, shared with a change of a number.
using services::lpr::CheckNumberItem;
using services::lpr::NormalNumber;

// The plain refusal of CheckUserHasAccessToList, which each caller turns into its own error.
const Error& ErrNoAccessToList();

}  // namespace zc::appservices::lpr
