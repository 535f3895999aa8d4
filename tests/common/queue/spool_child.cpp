// A process that keeps messages in its queue's spool while the server is away, for the tests
// that kill it:
//   queue_spool_child URL DIR SUBJECT COUNT
// connects to the nats-server at URL with the spool DIR and prints "connected"; once the
// connection is down it publishes COUNT kept messages {"n":i} (request ids "req-i") on SUBJECT,
// prints "kept" and waits to be killed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/commonutil/requestid.h"
#include "common/queue/queue.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s URL DIR SUBJECT COUNT\n", argv[0]);
    return 2;
  }
  zc::queue::NewQueueParams p;
  p.ServiceName = "spoolChild";
  p.Hostname = "testhost";
  p.JetStreamURLs = {argv[1]};
  p.SpoolDir = argv[2];
  auto q = zc::queue::NewQueueV2(p);
  if (!q) {
    std::printf("failed: %s\n", q.error().Message().c_str());
    return 1;
  }
  std::printf("connected\n");
  std::fflush(stdout);
  while ((*q)->Connected()) std::this_thread::sleep_for(10ms);
  const int count = std::atoi(argv[4]);
  for (int i = 0; i < count; ++i) {
    auto ctx = zc::Context().WithValue(std::string(zc::commonutil::kXRequestIDKey), "req-" + std::to_string(i));
    if (zc::Error err = (*q)->PublishEventKept(ctx, argv[3], R"({"n":)" + std::to_string(i) + "}")) {
      std::printf("failed: %s\n", err.Message().c_str());
      return 1;
    }
  }
  std::printf("kept\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
