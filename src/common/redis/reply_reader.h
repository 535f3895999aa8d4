// The replies of a server, read from the bytes that come from it in chunks of any size (RESP2). hiredis
// finds where each reply begins and ends; the replies are built here as they come, so that a
// reply costs memory for what arrived of it and never for what it only announces (a header for
// two billion elements, thirteen bytes, made hiredis's own form ask for 16 GiB at once).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "common/error.h"
#include "common/redis/client.h"

namespace zc::redis {

class ReplyReader {
 public:
  ReplyReader();
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // Hands over bytes as they came.
  void Feed(const char* data, size_t size);

  // The next whole reply, or nullopt while the bytes so far hold none. The inner error is an error
  // reply of the server (ServerError); the outer one bytes that are no reply ("protocol error:
  // ..."), after which the reader gives nothing more.
  Result<std::optional<Result<Reply>>> Next();

  struct Impl;  // the reader's state, which hiredis hands to the reply builders

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zc::redis
