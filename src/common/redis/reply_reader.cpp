#include "common/redis/reply_reader.h"

#include <hiredis/hiredis.h>
#include <hiredis/read.h>

#include <algorithm>
#include <string>

namespace zc::redis {

struct ReplyReader::Impl {
  redisReader* reader = nullptr;
  bool root_error = false;  // the reply being read is an error reply
  bool failed = false;
  std::string failure;
};

namespace {

// Room made at once for the elements of an array: more only as they come.
constexpr size_t kElementsAtOnce = 64;

ReplyReader::Impl* Owner(const redisReadTask* task) { return static_cast<ReplyReader::Impl*>(task->privdata); }

// The reply object for task: a reply of its own for the outermost, else the next element of its
// array (elements come in order; only the array being filled is ever written to again).
Reply* Place(const redisReadTask* task, Reply::Type type) {
  Reply* out;
  if (task->parent == nullptr) {
    out = new Reply;
  } else {
    auto* parent = static_cast<Reply*>(task->parent->obj);
    parent->elements.emplace_back();
    out = &parent->elements.back();
  }
  out->type = type;
  return out;
}

void* CreateString(const redisReadTask* task, char* str, size_t len) {
  Reply* r = Place(task, task->type == REDIS_REPLY_STRING ? Reply::Type::String : Reply::Type::Status);
  if (task->parent == nullptr) Owner(task)->root_error = task->type == REDIS_REPLY_ERROR;
  r->str.assign(str, len);
  return r;
}

void* CreateArray(const redisReadTask* task, int elements) {
  Reply* r = Place(task, Reply::Type::Array);
  if (task->parent == nullptr) Owner(task)->root_error = false;
  r->elements.reserve(std::min(static_cast<size_t>(std::max(elements, 0)), kElementsAtOnce));
  return r;
}

void* CreateInteger(const redisReadTask* task, long long value) {
  Reply* r = Place(task, Reply::Type::Integer);
  if (task->parent == nullptr) Owner(task)->root_error = false;
  r->integer = value;
  return r;
}

void* CreateNil(const redisReadTask* task) {
  Reply* r = Place(task, Reply::Type::Nil);
  if (task->parent == nullptr) Owner(task)->root_error = false;
  return r;
}

// hiredis frees only the outermost reply (on an error, or with the reader).
void FreeObject(void* obj) { delete static_cast<Reply*>(obj); }

redisReplyObjectFunctions kFunctions = {CreateString, CreateArray, CreateInteger, CreateNil, FreeObject};

}  // namespace

ReplyReader::ReplyReader() : impl_(std::make_unique<Impl>()) {
  impl_->reader = redisReaderCreateWithFunctions(&kFunctions);
  if (impl_->reader) {
    impl_->reader->privdata = impl_.get();
  } else {
    impl_->failed = true;
    impl_->failure = "protocol error: out of memory";
  }
}

ReplyReader::~ReplyReader() {
  if (impl_->reader) redisReaderFree(impl_->reader);
}

void ReplyReader::Feed(const char* data, size_t size) {
  if (impl_->failed || size == 0) return;
  if (redisReaderFeed(impl_->reader, data, size) != REDIS_OK) {
    impl_->failed = true;
    impl_->failure = "protocol error: out of memory";
  }
}

Result<std::optional<Result<Reply>>> ReplyReader::Next() {
  if (impl_->failed) return Fail(NewError(impl_->failure));
  void* raw = nullptr;
  if (redisReaderGetReply(impl_->reader, &raw) != REDIS_OK) {
    impl_->failed = true;
    impl_->failure = std::string("protocol error: ") + impl_->reader->errstr;
    return Fail(NewError(impl_->failure));
  }
  if (!raw) return std::optional<Result<Reply>>();
  std::unique_ptr<Reply> r(static_cast<Reply*>(raw));
  if (impl_->root_error) {
    return std::optional<Result<Reply>>(Fail(Error(std::make_shared<ServerError>(std::move(r->str)))));
  }
  return std::optional<Result<Reply>>(std::move(*r));
}

}  // namespace zc::redis
