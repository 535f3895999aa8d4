// Whether the process's queue connections are up. Every connection the queue library opens is
// registered here for its lifetime, and so is a subscription whose consumer the server lost and
// that cannot have it made again ("<connection> consumer <name>"), for as long as that lasts.
// While one is down, the process is not ready: readiness answers and metrics ask here, and each
// connection that is down writes an error line once a minute until it is back.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"

namespace zc::queue {

struct ConnectionState {
  std::string name;
  bool connected = true;
  std::chrono::steady_clock::time_point since;  // of the current state
};

// Every registered connection, in registration order.
std::vector<ConnectionState> Connections();
// How many of them are down now.
int64_t ConnectionsDown();
// The names of those that are down, joined by ", " (empty when all are up).
std::string DownConnectionNames();

// How often a connection that is down writes its error line (one minute unless a test changes it).
void SetDownReportPeriod(std::chrono::milliseconds period);

namespace detail {

// One connection's entry; unregistered when the last reference goes.
class ConnectionEntry {
 public:
  virtual ~ConnectionEntry() = default;
  virtual void SetConnected(bool up) = 0;
  virtual bool Connected() const = 0;
};

std::shared_ptr<ConnectionEntry> RegisterConnection(std::string name, log::Logger log);

}  // namespace detail
}  // namespace zc::queue
