// A connection around a real one (a loopback socket to a peer) whose writes a test can hold at a
// gate: while the gate is shut every write waits before it reaches the socket, and goes on once
// the gate opens. It plays a link that still carries every byte, only late: the write deadline of
// the connection underneath counts from the gate on, so a session's own write time-out never
// ends it for the time held. Reads pass straight through.
#pragma once

#include <mutex>

#include "common/fiber/fiber.h"
#include "common/netconn/netconn.h"

namespace zc::testing {

class GatedConn final : public netconn::Conn {
 public:
  explicit GatedConn(netconn::ConnPtr inner) : inner_(std::move(inner)) {}

  // Holds every write that comes from now on (and the one under way, if it has not begun).
  void Shut() {
    std::lock_guard lk(mu_);
    shut_ = true;
  }
  void Open() {
    std::lock_guard lk(mu_);
    shut_ = false;
    cv_.notify_all();
  }
  // Writes waiting at the gate now.
  int Held() const {
    std::lock_guard lk(mu_);
    return held_;
  }

  using Conn::Write;
  Result<size_t> Read(char* buf, size_t n) override { return inner_->Read(buf, n); }
  Result<size_t> ReadBuffers(std::span<const iovec> bufs) override { return inner_->ReadBuffers(bufs); }
  Error Write(std::string_view data, size_t* written) override {
    Pass();
    return inner_->Write(data, written);
  }
  Error WriteBuffers(std::span<const iovec> bufs) override {
    Pass();
    return inner_->WriteBuffers(bufs);
  }
  Error Close() override {
    Open();
    return inner_->Close();
  }
  Error CloseWrite() override { return inner_->CloseWrite(); }
  std::optional<netconn::Addr> LocalAddr() const override { return inner_->LocalAddr(); }
  std::optional<netconn::Addr> RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetDeadline(netconn::Deadline t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(netconn::Deadline t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(netconn::Deadline t) override {
    std::lock_guard lk(mu_);
    write_deadline_ = t;
    set_at_ = netconn::Clock::now();
    return {};
  }
  // Its waits block the thread: a session over it runs on threads of its own.
  bool YieldsFibers() const override { return false; }

 private:
  void Pass() {
    std::unique_lock lk(mu_);
    ++held_;
    cv_.wait(lk, [&] { return !shut_; });
    --held_;
    // The deadline set for this write counts from the moment the link takes it.
    const auto limit = write_deadline_ == netconn::kNoDeadline ? netconn::kNoDeadline
                                                               : netconn::Clock::now() + (write_deadline_ - set_at_);
    lk.unlock();
    inner_->SetWriteDeadline(limit);
  }

  netconn::ConnPtr inner_;
  mutable std::mutex mu_;
  fiber::CondVar cv_;
  bool shut_ = false;
  int held_ = 0;
  netconn::Deadline write_deadline_ = netconn::kNoDeadline;
  netconn::Deadline set_at_{};
};

}  // namespace zc::testing
