// The Go peer of the tunnel multiplexers (tests/support/muxpeer/main.go) as a child process: it
// listens on a loopback port, or dials one, and speaks yamux or smux through the reference Go
// libraries. The process is killed when the object goes.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "common/netconn/netconn.h"

namespace zc::testing {

class MuxPeer {
 public:
  // Starts the peer with its arguments (see main.go); with "-listen", waits for its port.
  explicit MuxPeer(std::vector<std::string> args);
  ~MuxPeer();
  MuxPeer(const MuxPeer&) = delete;
  MuxPeer& operator=(const MuxPeer&) = delete;

  int Port() const { return port_; }
  // Dials the listening peer.
  std::shared_ptr<netconn::TCPConn> Dial() const;
  // The peer's next line of standard output ("" at its end).
  std::string ReadLine();
  // Waits for the peer to end; its exit status.
  int Wait();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
  std::string buffered_;
};

// The path of the built peer program.
std::string MuxPeerPath();

}  // namespace zc::testing
