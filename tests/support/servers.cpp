#include "support/servers.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace zc::testing {

std::string RequiredEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    ADD_FAILURE() << name << " is not set: run the tests through scripts/test, which starts the servers";
    return {};
  }
  return v;
}

namespace {

// scripts/servers.d/20-redis.sh starts the test Redis with this many databases; 0 stays the shared
// key space (the counter that hands the others out lives there).
constexpr long kRedisDatabases = 4096;

// One command to the test Redis and its reply line, or "" on any failure.
std::string RedisCommand(int fd, std::initializer_list<std::string_view> args) {
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (auto a : args) out += "$" + std::to_string(a.size()) + "\r\n" + std::string(a) + "\r\n";
  for (size_t sent = 0; sent < out.size();) {
    ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return {};
    sent += static_cast<size_t>(n);
  }
  std::string line;
  char c = 0;
  while (::recv(fd, &c, 1, 0) == 1) {
    if (c == '\n') return line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
    line += c;
  }
  return {};
}

std::string OwnRedisDatabase() {
  const std::string hostport = RedisHostPort();
  if (hostport.empty()) return {};
  const auto colon = hostport.rfind(':');
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (colon == std::string::npos ||
      ::getaddrinfo(hostport.substr(0, colon).c_str(), hostport.substr(colon + 1).c_str(), &hints, &found) != 0) {
    ADD_FAILURE() << "ZC_TEST_REDIS_ADDR is not host:port: " << hostport;
    return {};
  }
  int fd = ::socket(found->ai_family, SOCK_STREAM, 0);
  const bool connected = fd >= 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) == 0;
  ::freeaddrinfo(found);
  std::string url;
  if (connected) {
    // The counter only grows, so databases are handed out in turn: one is handed out again only
    // after 4,095 others, long after the program that had it ended; it is emptied all the same.
    const std::string n = RedisCommand(fd, {"INCR", "zc:test:redis-databases"});
    if (n.size() > 1 && n[0] == ':') {
      const long db = 1 + (std::strtol(n.c_str() + 1, nullptr, 10) - 1) % (kRedisDatabases - 1);
      const std::string dbs = std::to_string(db);
      if (RedisCommand(fd, {"SELECT", dbs}) == "+OK" && RedisCommand(fd, {"FLUSHDB"}) == "+OK") {
        url = "redis://" + hostport + "/" + dbs;
      }
    }
  }
  if (fd >= 0) ::close(fd);
  if (url.empty()) ADD_FAILURE() << "the test Redis at " << hostport << " handed out no database of this program's own";
  return url;
}

}  // namespace

std::string RedisAddr() {
  static const std::string url = OwnRedisDatabase();
  return url;
}

}  // namespace zc::testing
