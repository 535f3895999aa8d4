// The Go peer of the tunnel multiplexers (tests/support/muxpeer/main.go) as a child process: it
// listens on a loopback port, or dials one, and speaks yamux or smux through the reference Go
// libraries. The process is killed when the object goes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/netconn/netconn.h"
#include "support/system.h"

namespace zc::testing {

class MuxPeer {
 public:
  // Starts the peer with its arguments (see main.go); with "-listen", waits for its port.
  explicit MuxPeer(std::vector<std::string> args);

  int Port() const { return port_; }
  // Dials the listening peer.
  std::shared_ptr<netconn::TCPConn> Dial() const;
  // The peer's next line of standard output ("" at its end).
  std::string ReadLine() { return child_.ReadLine(); }
  // Waits for the peer to end; its exit status.
  int Wait() { return child_.Wait(); }
  // Sends the peer a signal (SIGSTOP freezes it, SIGCONT lets it go on).
  void Signal(int sig) { child_.Signal(sig); }
  pid_t Pid() const { return child_.Pid(); }

 private:
  ChildProcess child_;
  int port_ = 0;
};

// The path of the built peer program.
std::string MuxPeerPath();

// A connection for a session under test and the raw socket at its other end, on which a test
// writes frames by hand and reads what the session sent.
struct RawPeer {
  std::shared_ptr<netconn::TCPConn> conn;
  int raw = -1;
  RawPeer();
  ~RawPeer();
  void SendBytes(std::string_view bytes);
  // The next n bytes (fewer when the session closed or 5 s passed).
  std::string Recv(size_t n);
};

// A raw peer that writes and reads whole frames of a protocol whose header type H has Encode,
// Decode and (optionally) a length field that Send fills from the body.
template <class H, size_t N>
struct RawFramePeer : RawPeer {
  void Send(H h, std::string_view body = {}) {
    if constexpr (requires { h.length = 0; }) {
      if (!body.empty() || h.length == 0) h.length = static_cast<decltype(h.length)>(body.size());
    }
    char b[N];
    h.Encode(b);
    SendBytes(std::string(b, N) + std::string(body));
  }
  std::string Recv(size_t n = N) { return RawPeer::Recv(n); }
  H RecvHeader() {
    auto b = Recv();
    if (b.size() < N) b.resize(N, '\0');
    return H::Decode(b.data());
  }
};

// Bytes as "00 01 0A ..." (upper-case hexadecimal, one blank between).
std::string Hex(std::string_view bytes);
// CRC-32 (IEEE), as the peer's "sink" reports it.
uint32_t Crc32(uint32_t crc, const void* data, size_t n);
// One line read a byte at a time (without its line feed).
std::string ReadLine(netconn::Conn& c);
// Accepts streams until accept fails and serves each on a thread of its own: one command line
// (ignored), then every byte read is written back; the stream is closed at its end.
void EchoAcceptedStreams(const std::function<Result<netconn::ConnPtr>()>& accept);
// The byte at offset i of what the peer's "source" sends.
inline uint8_t PeerPattern(int64_t i) { return static_cast<uint8_t>((i * 31 + 7) % 251); }
// The n bytes of that pattern from offset `at` on, written to out / compared with data. A
// gigabyte checked a byte at a time costs minutes in the checking build; these copy and compare
// whole runs of the pattern (it repeats every 251 bytes).
void FillPeerPattern(char* out, size_t n, int64_t at);
bool MatchesPeerPattern(const char* data, size_t n, int64_t at);

}  // namespace zc::testing
