// A stand-in of Apple's push service on loopback: HTTP/2 without TLS (the client speaks it at
// once to an http:// endpoint), one thread per connection, answers from a function of the
// request.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zc::jobrunner::testing {

struct APNSCall {
  std::string path;
  std::map<std::string, std::string> headers;
  std::string body;
};

struct APNSAnswer {
  int status = 200;
  std::string reason;  // written as {"reason": ...} when not empty
};

class FakeAPNs {
 public:
  explicit FakeAPNs(std::function<APNSAnswer(const APNSCall&)> answer);
  ~FakeAPNs();
  FakeAPNs(const FakeAPNs&) = delete;
  FakeAPNs& operator=(const FakeAPNs&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<APNSCall> Calls();

  // Used by the connection threads.
  APNSAnswer Answer(const APNSCall& call);

 private:
  void Serve(int fd);
  std::function<APNSAnswer(const APNSCall&)> answer_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread accept_;
  std::mutex mu_;
  std::vector<APNSCall> calls_;
  std::vector<std::thread> conns_;
  std::vector<int> conn_fds_;
  bool stopping_ = false;
};

}  // namespace zc::jobrunner::testing
