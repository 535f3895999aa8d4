// An answer that holds its bytes in an AnswerBudget (common/http/answer_budget.h) until it has
// been written: for handlers whose answers may be large, which take their lease before they read
// what the answer is made of and hand it on with the answer.
#pragma once

#include "common/http/answer_budget.h"
#include "common/openapi/runtime.h"

namespace zc::openapi {

// The answer, written through a writer that makes the lease hold the bytes written once they
// pass what it holds; the lease is given back after the answer, once its bytes are free.
Response Held(http::AnswerBudget::Lease lease, Response answer);

}  // namespace zc::openapi
