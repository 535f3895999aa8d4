// A bound on how long work done for a request waits on the database.
//
// A server that stops answering (frozen, its host gone quiet) would hold a request's statement,
// and the connections of the pool behind it, for as long as it stays silent. A context made with
// WithAnswerBound bounds each wait of the work done under it: the wait for a pooled connection,
// the making of a new connection, and each wait for the server's next bytes while a statement is
// sent and answered. A wait that reaches its bound ends the statement's session (the server is
// asked to stop the statement, the connection is not used again) with ErrNoAnswer among the
// causes. It bounds silence, not work: an answer of many rows that keeps coming is not cut.
//
// The programs put a request's bound on each request's context; work of their own (migrations,
// jobs, backups, reports) runs under contexts without one and waits as long as it takes.
#pragma once

#include <chrono>
#include <optional>

#include "common/context.h"
#include "common/error.h"

namespace zc::pg {

// ctx with the bound on each wait of its database work; zero or less gives ctx unchanged.
Context WithAnswerBound(const Context& ctx, std::chrono::milliseconds bound);
// The bound ctx carries, if any.
std::optional<std::chrono::milliseconds> AnswerBound(const Context& ctx);
// When a wait that begins now under ctx must end, if ctx carries a bound.
std::optional<SteadyTime> AnswerDeadline(const Context& ctx);

// "pg: the server did not answer in time": the cause of a failure of a wait that reached its
// bound.
const Error& ErrNoAnswer();

}  // namespace zc::pg
