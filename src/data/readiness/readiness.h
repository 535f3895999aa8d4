// What the process waits for now, besides its queue connections: a service that cannot do its
// work until a neighbour is back (the writer while its events store is away) says so here, and
// the readiness routes answer 503 while anything is waited for.
#pragma once

#include <string>
#include <string_view>

namespace zc::data::readiness {

// Marks what (a short name: "events store") as waited for, or no longer. Each name counts once,
// whoever marks it: a mark made twice is cleared by one Clear.
void Wait(std::string_view what);
void Clear(std::string_view what);
// The names waited for now, in the order they were first marked, joined by ", "; empty when
// nothing is.
std::string Waiting();

}  // namespace zc::data::readiness
