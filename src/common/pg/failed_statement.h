// Which statement of a pipeline failed. A pipeline's failure (Pipeline::Run, Executor::RunPipeline)
// that belongs to one of its statements carries that statement's place; its text and causes are
// the statement's own error (SqlState and As<ServerError> read through it).
#pragma once

#include <cstddef>
#include <optional>

#include "common/error.h"

namespace zc::pg {

// err as the failure of the statement at index of a pipeline.
Error FailedStatement(size_t index, Error err);
// The place of the failed statement; none when err belongs to no single statement (a lost
// connection, an ended context).
std::optional<size_t> FailedStatementIndex(const Error& err);
// err without the statement's place (itself when it has none).
Error WithoutStatementIndex(const Error& err);

}  // namespace zc::pg
