#include "common/xid.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace zc {
namespace {

std::array<uint8_t, 3> MachineID() {
  std::string id;
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    if (in && std::getline(in, id) && !id.empty()) break;
  }
  if (id.empty()) {
    char host[256] = {};
    if (gethostname(host, sizeof(host) - 1) == 0) id = host;
  }
  std::array<uint8_t, 3> out{};
  if (id.empty()) {
    RAND_bytes(out.data(), static_cast<int>(out.size()));
    return out;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(id.data(), id.size(), md, &len, EVP_md5(), nullptr);
  std::copy_n(md, 3, out.begin());
  return out;
}

uint32_t RandomCounterStart() {
  uint8_t b[3] = {};
  if (RAND_bytes(b, 3) != 1) {
    std::random_device rd;
    return rd() & 0xFFFFFF;
  }
  return (uint32_t{b[0]} << 16) | (uint32_t{b[1]} << 8) | b[2];
}

// The process id, read once and again in a forked child (not per id: a system call each).
std::atomic<uint16_t> cached_pid{0};

uint16_t ProcessID() {
  static const bool registered = [] {
    cached_pid = static_cast<uint16_t>(::getpid());
    ::pthread_atfork(nullptr, nullptr, [] { cached_pid = static_cast<uint16_t>(::getpid()); });
    return true;
  }();
  (void)registered;
  return cached_pid.load(std::memory_order_relaxed);
}

}  // namespace

XidBytes NewXid() {
  static const std::array<uint8_t, 3> machine = MachineID();
  static std::atomic<uint32_t> counter{RandomCounterStart()};
  XidBytes id{};
  auto secs = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  id[0] = static_cast<uint8_t>(secs >> 24);
  id[1] = static_cast<uint8_t>(secs >> 16);
  id[2] = static_cast<uint8_t>(secs >> 8);
  id[3] = static_cast<uint8_t>(secs);
  id[4] = machine[0];
  id[5] = machine[1];
  id[6] = machine[2];
  uint16_t pid = ProcessID();
  id[7] = static_cast<uint8_t>(pid >> 8);
  id[8] = static_cast<uint8_t>(pid);
  uint32_t c = counter.fetch_add(1, std::memory_order_relaxed);
  id[9] = static_cast<uint8_t>(c >> 16);
  id[10] = static_cast<uint8_t>(c >> 8);
  id[11] = static_cast<uint8_t>(c);
  return id;
}

std::string EncodeXid(const XidBytes& id) {
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuv";
  std::string out;
  out.reserve(20);
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t b : id) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 0x1F]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 0x1F]);
  return out;
}

std::string RandomID() { return EncodeXid(NewXid()); }

}  // namespace zc
