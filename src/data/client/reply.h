// Reading the cloud's JSON replies as the cloud's own reader does: a member matches its key
// exactly or, failing that, without regard to letter case (the first such member counts).
#pragma once

#include <string_view>

namespace boost::json {
class object;
class value;
}  // namespace boost::json

namespace zc::data::client {

// The member of o under key; null when none matches.
const boost::json::value* ReplyMember(const boost::json::object& o, std::string_view key);

}  // namespace zc::data::client
