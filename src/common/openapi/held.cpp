#include "common/openapi/held.h"

#include <utility>

namespace zc::openapi {

namespace {

// The writer of a held answer: the lease comes to hold the bytes the answer writes.
class HoldingWriter final : public http::ResponseWriter {
 public:
  HoldingWriter(http::ResponseWriter& w, http::AnswerBudget::Lease& lease) : w_(w), lease_(lease) {}
  http::Header& Header() override { return w_.Header(); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  Result<size_t> Write(std::string_view data) override {
    written_ += data.size();
    lease_.Resize(written_);
    return w_.Write(data);
  }

 private:
  http::ResponseWriter& w_;
  http::AnswerBudget::Lease& lease_;
  size_t written_ = 0;
};

// The answer goes first: the bytes are given back once they are free.
class HeldAnswer final : public ResponseObject {
 public:
  HeldAnswer(http::AnswerBudget::Lease lease, Response answer) : lease_(std::move(lease)), answer_(std::move(answer)) {}
  Error WriteResponse(http::ResponseWriter& w) const override {
    HoldingWriter held(w, lease_);
    return answer_->WriteResponse(held);
  }

 private:
  mutable http::AnswerBudget::Lease lease_;
  Response answer_;
};

}  // namespace

Response Held(http::AnswerBudget::Lease lease, Response answer) {
  return std::make_unique<HeldAnswer>(std::move(lease), std::move(answer));
}

}  // namespace zc::openapi
