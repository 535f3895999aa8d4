/*
 * Gives a multiplexer test its far end, either a child process reached over loopback TCP or a raw
 * socket whose bytes the test writes and reads itself. A listening child prints its port first,
 * and the MuxPeer constructor takes that line before Dial can use the number. Filling and
 * comparing the byte pattern share one table built from PeerPattern on first use. Setup and raw
 * writes throw on failure, while reads return whatever arrived.
 */
#include "support/muxpeer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/socket.h>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace zc::testing {

std::string MuxPeerPath() { return ZC_MUXPEER_PATH; }

MuxPeer::MuxPeer(std::vector<std::string> args) : child_(MuxPeerPath(), args) {
  // Without "-listen" no line is consumed here and port_ stays 0, so Dial needs a listening peer.
  for (const auto& a : args) {
    if (a == "-listen") {
      std::string line = ReadLine();
      if (line.rfind("LISTEN ", 0) != 0) throw std::runtime_error("peer did not listen: " + line);
      // The prefix is seven characters long: "LISTEN 40123" gives 40123.
      port_ = std::stoi(line.substr(7));
    }
  }
}

std::shared_ptr<netconn::TCPConn> MuxPeer::Dial() const {
  auto c = netconn::DialTCP("127.0.0.1", port_);
  if (!c) throw std::runtime_error("dial peer: " + c.error().Message());
  return *c;
}

RawPeer::RawPeer() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
  conn = std::make_shared<netconn::TCPConn>(fds[0]);
  raw = fds[1];
}

RawPeer::~RawPeer() { ::close(raw); }

void RawPeer::SendBytes(std::string_view bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // A stream socket may take only part of the bytes, so the loop goes on from off.
    ssize_t n = ::write(raw, bytes.data() + off, bytes.size() - off);
    if (n <= 0) throw std::runtime_error("raw write");
    off += static_cast<size_t>(n);
  }
}

std::string RawPeer::Recv(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  // The limit applies to each read, so a peer that trickles bytes can hold the call for longer
  // than 5 s.
  timeval tv{5, 0};
  ::setsockopt(raw, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  while (got < n) {
    ssize_t r = ::read(raw, out.data() + got, n - got);
    if (r <= 0) return out.substr(0, got);
    got += static_cast<size_t>(r);
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02X} ", c);
  if (!out.empty()) out.pop_back();
  return out;
}

uint32_t Crc32(uint32_t crc, const void* data, size_t n) {
  // zlib's CRC-32 is the IEEE one the peer reports; it takes a length of at most 4 GiB a call.
  const auto* p = static_cast<const Bytef*>(data);
  while (n > 0) {
    // Steps of 1 GiB fit zlib's 32-bit length; 2.5 GiB takes three calls, each continuing from the
    // last crc.
    const auto step = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    crc = static_cast<uint32_t>(::crc32(crc, p, step));
    p += step;
    n -= step;
  }
  return crc;
}

namespace {

// Must equal the modulus in PeerPattern, or the table would not repeat where the code below
// expects it.
constexpr size_t kPatternPeriod = 251;
constexpr size_t kPatternRun = 256 * 1024;

// The pattern from offset 0 for one run and one period more, so any run starts at its phase.
const std::string& PatternRuns() {
  static const std::string runs = [] {
    // The highest phase is 250, and 250 + 262144 stays within the table's 262395 bytes.
    std::string s(kPatternRun + kPatternPeriod, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(PeerPattern(static_cast<int64_t>(i)));
    return s;
  }();
  return runs;
}

}  // namespace

void FillPeerPattern(char* out, size_t n, int64_t at) {
  const auto& runs = PatternRuns();
  while (n > 0) {
    const size_t step = std::min(n, kPatternRun);
    // At offset 1000 the phase is 1000 % 251 = 247. A full run is no multiple of 251, so the next
    // one starts at phase 96.
    std::memcpy(out, runs.data() + static_cast<uint64_t>(at) % kPatternPeriod, step);
    out += step;
    at += static_cast<int64_t>(step);
    n -= step;
  }
}

bool MatchesPeerPattern(const char* data, size_t n, int64_t at) {
  const auto& runs = PatternRuns();
  while (n > 0) {
    const size_t step = std::min(n, kPatternRun);
    if (std::memcmp(data, runs.data() + static_cast<uint64_t>(at) % kPatternPeriod, step) != 0) return false;
    data += step;
    at += static_cast<int64_t>(step);
    n -= step;
  }
  return true;
}

std::string ReadLine(netconn::Conn& c) {
  std::string line;
  char ch;
  for (;;) {
    // Reading single bytes leaves what follows the line feed in the connection for the next
    // reader.
    auto n = c.Read(&ch, 1);
    if (!n || *n == 0 || ch == '\n') break;
    line += ch;
  }
  return line;
}

void EchoAcceptedStreams(const std::function<Result<netconn::ConnPtr>()>& accept) {
  for (;;) {
    auto st = accept();
    if (!st) return;
    // The thread keeps its own copy of the stream pointer, because the outer st ends with this
    // turn of the loop.
    std::thread([st = *st] {
      ReadLine(*st);
      std::vector<char> buf(8192);
      for (;;) {
        auto n = st->Read(buf.data(), buf.size());
        if (!n || *n == 0 || st->Write(std::string_view(buf.data(), *n))) break;
      }
      st->Close();
    }).detach();
  }
}

}  // namespace zc::testing
