// Clients on the loopback Redis servers that scripts/test starts, for the tests of the Redis forms.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/redis/client.h"
#include "common/xid.h"
#include "support/servers.h"
#include "support/system.h"

namespace zc::testing {

// A client on the plain Redis; fails the test when the server is missing.
inline redis::ClientPtr RedisClient(int pool_size = 5) {
  redis::InitParams p;
  p.Addr = RedisAddr();
  p.PoolSize = pool_size;
  auto c = redis::InitRedisClient(Context::Background(), p);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
  return c ? *c : nullptr;
}

// A name no other test (or earlier run) uses.
inline std::string UniqueName(const std::string& base) { return base + "_" + RandomID(); }

inline std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, ',')) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// Runs a raw command and returns the reply; records a failure on error.
inline redis::Reply Cmd(const redis::ClientPtr& c, const std::vector<std::string>& args) {
  auto r = c->Do(Context::Background(), args);
  EXPECT_TRUE(r.has_value()) << args[0] << ": " << (r ? "" : r.error().Message());
  return r ? *r : redis::Reply{};
}

}  // namespace zc::testing
