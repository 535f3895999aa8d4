// Who the database work of a request is done for.
//
// A pool (pool.h) lets one caller hold no more than a share of its connections at once, so that
// the many costly statements one user, domain or device can send together wait for each other
// and leave the rest of the pool to everybody else. The program's frame names the caller once
// it has authenticated a request: WithCaller on the request's context, with a key that tells
// callers apart ("user:42", "domain:7"). Work without a caller (log-ins, public routes, the
// program's own work: jobs, migrations, queue handlers) is shared by nobody's rule and waits
// for the pool alone, as it always did.
//
// Each WithCaller starts a new request of that caller: the pool counts the connections a request
// holds, in any pool, and a request that holds one already never waits for its caller's share
// (its open transaction, or a pipeline beside it, would otherwise wait for itself).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/context.h"

namespace zc::pg {

// One request's mark: its caller's key and the connections it holds.
struct CallerMark;

// ctx for a request done for caller; an empty key gives ctx unchanged.
Context WithCaller(const Context& ctx, std::string caller);
// ctx with the caller and request that from carries, if any: for a second context of the same
// request (one kept beside the request's own).
Context WithCallerOf(const Context& ctx, const Context& from);
// ctx whose database work names no caller, for work bounded by a rule of its own that must not
// hold up its caller's other requests (a streamed export, whose connection is held for as long as
// its client takes to read).
Context WithoutCaller(const Context& ctx);
// The key of the caller ctx carries; empty when none.
std::string_view CallerOf(const Context& ctx);
// The mark ctx carries, or null (for the pool).
const std::shared_ptr<CallerMark>* CallerMarkOf(const Context& ctx);

}  // namespace zc::pg
