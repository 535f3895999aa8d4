#include "test_support.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/xid.h"
#include "support/system.h"

namespace zc::queue::testing {

bool WaitUntil(std::chrono::milliseconds limit, const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

RawClient::RawClient(const std::string& url) {
  if (natsConnection_ConnectTo(&nc_, url.c_str()) != NATS_OK) {
    nc_ = nullptr;
    return;
  }
  if (natsConnection_JetStream(&js_, nc_, nullptr) != NATS_OK) js_ = nullptr;
}

RawClient::~RawClient() {
  if (js_ != nullptr) jsCtx_Destroy(js_);
  if (nc_ != nullptr) natsConnection_Destroy(nc_);
}

// ---- AckDroppingRelay ----

struct AckDroppingRelay::State {
  int listen_fd = -1;
  int port = 0;
  int server_port = 0;
  std::atomic<int> to_drop{0};
  std::atomic<int> info_to_drop{0};
  std::atomic<int> dropped{0};
  std::mutex mu;
  std::vector<int> fds;
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};

  static bool SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Client to server: as it comes.
  static void Forward(int from, int to) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0 || !SendAll(to, std::string_view(buf, static_cast<size_t>(n)))) break;
    }
    ::shutdown(to, SHUT_RDWR);
    ::shutdown(from, SHUT_RDWR);
  }

  // Server to client: whole protocol operations, publish acknowledgements dropped on request.
  void FromServer(int from, int to) {
    std::string pending;
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      for (;;) {
        size_t eol = pending.find("\r\n");
        if (eol == std::string::npos) break;
        std::string_view head(pending.data(), eol);
        size_t total = eol + 2;
        std::string_view payload;
        bool is_msg = head.starts_with("MSG ") || head.starts_with("HMSG ");
        if (is_msg) {
          // The last number of the head is the size of what follows (headers and payload).
          size_t sp = head.rfind(' ');
          size_t size = std::stoul(std::string(head.substr(sp + 1)));
          if (pending.size() < total + size + 2) break;
          payload = std::string_view(pending).substr(total, size);
          total += size + 2;
        }
        bool ack = is_msg && head.find(" _INBOX.") != std::string_view::npos &&
                   payload.find("{\"stream\":") != std::string_view::npos;
        auto take = [](std::atomic<int>& count) {
          int left = count.load();
          while (left > 0 && !count.compare_exchange_weak(left, left - 1)) {
          }
          return left > 0;
        };
        bool drop = false;
        if (ack) {
          drop = take(to_drop);
        } else if (is_msg && payload.find("\"io.nats.jetstream.api.v1.stream_info_response\"") != std::string_view::npos) {
          drop = take(info_to_drop);
        }
        if (drop) {
          dropped.fetch_add(1);
        } else if (!SendAll(to, std::string_view(pending).substr(0, total))) {
          return;
        }
        pending.erase(0, total);
      }
    }
    ::shutdown(to, SHUT_RDWR);
    ::shutdown(from, SHUT_RDWR);
  }

  void Accept() {
    for (;;) {
      int client = ::accept(listen_fd, nullptr, nullptr);
      if (client < 0 || stop.load()) {
        if (client >= 0) ::close(client);
        return;
      }
      int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(server_port));
      if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(server);
        ::close(client);
        continue;
      }
      std::lock_guard lock(mu);
      fds.push_back(client);
      fds.push_back(server);
      threads.emplace_back(Forward, client, server);
      threads.emplace_back([this, server, client] { FromServer(server, client); });
    }
  }
};

AckDroppingRelay::AckDroppingRelay(int server_port) : state_(std::make_shared<State>()) {
  state_->server_port = server_port;
  state_->listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(state_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(state_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  state_->port = ntohs(addr.sin_port);
  ::listen(state_->listen_fd, 8);
  std::lock_guard lock(state_->mu);
  state_->threads.emplace_back([s = state_.get()] { s->Accept(); });
}

AckDroppingRelay::~AckDroppingRelay() {
  state_->stop = true;
  ::shutdown(state_->listen_fd, SHUT_RDWR);
  {
    std::lock_guard lock(state_->mu);
    for (int fd : state_->fds) ::shutdown(fd, SHUT_RDWR);
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mu);
    threads.swap(state_->threads);
  }
  for (auto& t : threads) t.join();
  for (int fd : state_->fds) ::close(fd);
  ::close(state_->listen_fd);
}

std::string AckDroppingRelay::URL() const { return "nats://127.0.0.1:" + std::to_string(state_->port); }
void AckDroppingRelay::DropAcks(int n) { state_->to_drop = n; }
void AckDroppingRelay::DropStreamInfo(int n) { state_->info_to_drop = n; }
int AckDroppingRelay::Dropped() const { return state_->dropped.load(); }

std::string UniqueSubject(const std::string& name) { return "test." + RandomID() + "." + name; }

}  // namespace zc::queue::testing
