// Clients on the loopback Redis servers that scripts/test starts, for the tests of the Redis forms.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <sstream>
#include <string>
#include <vector>

#include "cloud/util/redis/client.h"
#include "common/xid.h"
#include "support/servers.h"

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

// A TCP socket listening on 127.0.0.1 on a free port (for fake peers): the descriptor and port.
inline std::pair<int, int> ListenLoopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::listen(fd, 16);
  return {fd, ntohs(a.sin_port)};
}

// Runs a raw command and returns the reply; records a failure on error.
inline redis::Reply Cmd(const redis::ClientPtr& c, const std::vector<std::string>& args) {
  auto r = c->Do(Context::Background(), args);
  EXPECT_TRUE(r.has_value()) << args[0] << ": " << (r ? "" : r.error().Message());
  return r ? *r : redis::Reply{};
}

}  // namespace zc::testing
