#include "support/muxpeer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/socket.h>

#include <array>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace zc::testing {

std::string MuxPeerPath() { return ZC_MUXPEER_PATH; }

MuxPeer::MuxPeer(std::vector<std::string> args) : child_(MuxPeerPath(), args) {
  for (const auto& a : args) {
    if (a == "-listen") {
      std::string line = ReadLine();
      if (line.rfind("LISTEN ", 0) != 0) throw std::runtime_error("peer did not listen: " + line);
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
    ssize_t n = ::write(raw, bytes.data() + off, bytes.size() - off);
    if (n <= 0) throw std::runtime_error("raw write");
    off += static_cast<size_t>(n);
  }
}

std::string RawPeer::Recv(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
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
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  const auto* p = static_cast<const unsigned char*>(data);
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

std::string ReadLine(netconn::Conn& c) {
  std::string line;
  char ch;
  for (;;) {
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
