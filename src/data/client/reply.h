// Reading the JSON replies of the services zarnexdata's clients ask (the cloud, the VMS hosting
// manager) as those services' own readers do: a member matches its key exactly or, failing that,
// without regard to letter case (the first such member counts); members of another type read as
// absent; an empty body is no answer. For the clients' .cpp files (it includes Boost.JSON).
#pragma once

#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "common/error.h"

namespace zc::data::client {

// The member of o under key; null when none matches.
const boost::json::value* ReplyMember(const boost::json::object& o, std::string_view key);
// The member as text; "" when absent or not text.
std::string ReplyText(const boost::json::object& o, std::string_view key);
// A digest of a user's token (or another secret input) for memo keys: it tells callers apart and
// reveals nothing.
std::string SecretDigest(std::string_view secret);
// The reply's JSON (at most 64 levels deep); an empty body is JSON null. Error: "decode answer: %s".
Result<boost::json::value> ParseReply(std::string_view body);

}  // namespace zc::data::client
