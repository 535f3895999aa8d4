// Fibers on a loop of their own whose resumptions are counted: a test that must show that waiting
// fibers are not woken needlessly counts their turns instead of timing them.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/fiber/fiber.h"
#include "common/fiber/loop.h"

namespace zc::testing {

// A fiber's work, how many times its fiber was resumed (the first start included), and the
// outcome it gave.
class CountedTask : public fiber::Task {
 public:
  std::atomic<int> resumed{0};

  std::string Outcome() {
    std::lock_guard lock(mu_);
    return outcome_;
  }

 protected:
  void SetOutcome(std::string out) {
    std::lock_guard lock(mu_);
    outcome_ = std::move(out);
  }

 private:
  std::mutex mu_;
  std::string outcome_;
};

// A fiber loop on a thread of its own that counts the resumptions of the CountedTasks it runs
// (every task started on it must be one). Tasks are started from Post, on the loop's thread, and
// must live until the loop has ended: a fiber's Done runs after Live() has dropped, so a test makes
// its tasks before the loop, and the loop's end comes first.
class CountingLoop {
 public:
  CountingLoop() : thread_([this] { ioc_.run(); }) {}
  ~CountingLoop() {
    work_.reset();
    thread_.join();
  }
  CountingLoop(const CountingLoop&) = delete;
  CountingLoop& operator=(const CountingLoop&) = delete;

  template <class F>
  void Post(F fn) {
    boost::asio::post(ioc_, std::move(fn));
  }
  fiber::Loop& fibers() { return fibers_; }

 private:
  struct Counting final : fiber::Observer {
    void Resumed(fiber::Task* t) override { ++static_cast<CountedTask*>(t)->resumed; }
    void Suspended(fiber::Task*) override {}
  };
  Counting counting_;
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{boost::asio::make_work_guard(ioc_)};
  fiber::Loop fibers_{ioc_, {.observer = &counting_}};
  std::thread thread_;
};

}  // namespace zc::testing
